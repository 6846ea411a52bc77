/*
 * Checks the gBizINFO provider. _params turns a query and page number into request parameters, and
 * _to_record maps one JSON item to a CompanyRecord. Availability follows the token in the
 * environment or the credential store, and search pages through a local HTTP service as a lazy
 * RecordStream. Before the first test, a global environment sends data and logs to a temporary
 * folder, removes any token from the environment and installs an in-memory credential store. A
 * search ends at the limit, a short page, a 404, a stop signal or a failure; a failure is thrown
 * as ProviderUnavailable with its own message.
 */
#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/sources/gbizinfo.h"
#include "support/gbiz_standin.h"
#include "platform/keyring.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::providers;
using voramo::testing::GbizStandIn;
using voramo::testing::ScopedEnv;
using voramo::testing::TempDir;

namespace {

// Credential store kept in a map keyed by name alone; the first argument is ignored, an unknown
// name reads as an empty string, and set always succeeds.
class MemoryStore : public keyring::Store {
 public:
  std::string get(const std::string&, const std::string& name) override {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
  bool set(const std::string&, const std::string& name, const std::string& value) override {
    values[name] = value;
    return true;
  }
  std::map<std::string, std::string> values;
};

// Logs and data in a folder of this program; the credential store in memory.
class QuietEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests; the TempDir lives in the member so the folders exist for the whole
  // run.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("KELVARO_DATA_DIR", (dir_->path() / "data").c_str(), 1);
    ::setenv("KELVARO_LOG_DIR", (dir_->path() / "logs").c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
    ::unsetenv("GBIZINFO_API_TOKEN");
    keyring::install(std::make_shared<MemoryStore>());
  }

 private:
  std::unique_ptr<TempDir> dir_;
};
// Registered during static initialization so gtest runs it first; gtest owns the object, and the
// pointer only forces the call.
const auto* const quiet_env = ::testing::AddGlobalTestEnvironment(new QuietEnvironment);

using EnvMap = std::map<std::string, std::optional<std::string>>;
using Params = std::vector<std::pair<std::string, std::string>>;

// A minimal item with name, location and corporate number; members of extra are added or override
// these.
Json item(const std::string& name, Json extra = Json::object()) {
  Json o = {{"name", name}, {"location", "東京都港区芝公園4-2-8"}, {"corporate_number", "1010401000001"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
  return o;
}

std::vector<Json> numbered_items(int n) {
  std::vector<Json> out;
  for (int i = 1; i <= n; ++i) out.push_back(item("株式会社テスト" + std::to_string(i)));
  return out;
}

// Members are built in order, so the service's token and base_url exist before the environment
// variable and the provider are set up; ScopedEnv puts the variable back when the fixture ends.
struct Fixture {
  GbizStandIn service;
  ScopedEnv token{EnvMap{{"GBIZINFO_API_TOKEN", service.token()}}};
  GbizinfoProvider provider{GbizinfoProvider::Options{service.base_url()}};
};

// Iterating pulls records one at a time, so an error the stream throws surfaces here.
std::vector<CompanyRecord> collect(RecordStream s) {
  std::vector<CompanyRecord> out;
  for (auto& r : s) out.push_back(r);
  return out;
}

// Gives the message of a ProviderUnavailable; any other exception passes through, and no exception
// gives a text that no expected message equals.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ProviderUnavailable& e) {
    return e.what();
  }
  return "(no ProviderUnavailable)";
}

}  // namespace

// Parameters come in a fixed order: page, then limit, which is always 100 whatever the query
// limit, then name, prefecture, employees, capital, founding year and industry. Prefectures become
// codes joined by commas in query order, and names without a code are dropped. So 東京都, 大阪府, 架空県,
// 北海道 gives 13,27,01, and 架空県 alone gives no prefecture parameter. A zero employee minimum is sent
// but a zero founding year is not, and founded_year carries founded_from.
TEST(Gbizinfo, ParamsInOrderUnderTheirConditions) {
  SearchQuery full;
  full.keyword = "テック";
  full.prefectures = {"東京都", "大阪府", "架空県", "北海道"};
  full.employees_min = 0;
  full.founded_from = 0;
  full.industries = {"情報通信業", "製造業"};

  SearchQuery ranges;
  ranges.employees_min = 10;
  ranges.employees_max = 300;
  ranges.capital_min = 0;
  ranges.capital_max = 50'000'000;
  ranges.founded_from = 1990;
  ranges.founded_to = 2020;  // carried, never sent

  SearchQuery unknown_prefs;
  unknown_prefs.prefectures = {"架空県"};

  const struct {
    const char* what;
    SearchQuery query;
    int page;
    Params expected;
  } cases[] = {
      {"empty query", SearchQuery{}, 1, {{"page", "1"}, {"limit", "100"}}},
      {"keyword, prefectures, zero employees, zero founding year, industries",
       full,
       3,
       {{"page", "3"},
        {"limit", "100"},
        {"name", "テック"},
        {"prefecture", "13,27,01"},
        {"employee_number_from", "0"},
        {"business_item", "情報通信業,製造業"}}},
      {"ranges",
       ranges,
       1,
       {{"page", "1"},
        {"limit", "100"},
        {"employee_number_from", "10"},
        {"employee_number_to", "300"},
        {"capital_stock_from", "0"},
        {"capital_stock_to", "50000000"},
        {"founded_year", "1990"}}},
      {"only names without a code", unknown_prefs, 1, {{"page", "1"}, {"limit", "100"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(GbizinfoProvider::_params(c.query, c.page), c.expected) << c.what;
}

// The name is trimmed. A location starting with a known prefecture splits into prefecture and
// city, with the separating space dropped, and the whole location is the address. A capital of
// 10000000.9 truncates to 10000000 and -2.7 to -2. Business items join with 、, a numeric corporate
// number becomes text and names the source page, and without one the source is the API docs page.
// match_reason always names the location, and adds industry and employees only when known.
TEST(Gbizinfo, ItemMapping) {
  GbizinfoProvider p{GbizinfoProvider::Options{"http://gbiz.example"}};
  const std::string at = "2026-01-02 03:04:05.000000";

  // A complete item.
  auto full = p._to_record(Json::parse(R"({
      "name": "  株式会社サンプル  ", "location": "東京都千代田区丸の内1-1-1", "employee_number": "120",
      "capital_stock": 10000000.9, "business_items": ["ソフトウェア開発", "情報処理"],
      "date_of_establishment": "2001-04-01T00:00:00+09:00", "corporate_number": 1234567890123,
      "postal_code": "1000005", "company_url": "https://www.sample.localhost/", "business_summary": "業務システム"})"),
                           at);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "株式会社サンプル");
  EXPECT_EQ(full->prefecture, "東京都");
  EXPECT_EQ(full->city, "千代田区丸の内1-1-1");
  EXPECT_EQ(full->address, "東京都千代田区丸の内1-1-1");
  EXPECT_EQ(full->employees, 120);
  EXPECT_EQ(full->employees_certainty, "確定");
  EXPECT_EQ(full->capital, 10000000);
  EXPECT_EQ(full->industry, "ソフトウェア開発、情報処理");
  EXPECT_EQ(full->industry_certainty, "確定");
  EXPECT_EQ(full->founded_year, 2001);
  EXPECT_EQ(full->corporate_number, "1234567890123");
  EXPECT_EQ(full->postal_code, "1000005");
  EXPECT_EQ(full->website, "https://www.sample.localhost/");
  EXPECT_EQ(full->description, "業務システム");
  EXPECT_EQ(full->source, "gbizinfo");
  EXPECT_EQ(full->source_url, "http://gbiz.example/hojin/ichiran?hojinBangou=1234567890123");
  EXPECT_EQ(full->fetched_at, at);
  EXPECT_EQ(full->confidence, "高（gBizINFO 登録情報）");
  EXPECT_EQ(full->match_reason,
            "gBizINFO 登録情報（所在地: 東京都千代田区丸の内1-1-1） / 業種: ソフトウェア開発、情報処理（gBizINFO 登録値） / "
            "従業員数: 120人（gBizINFO 登録値）");

  // Single members varied from a bare item; members of unexpected types read as absent.
  const struct {
    const char* json;
    std::optional<std::string> prefecture, city, address;
    std::optional<long long> employees, capital, founded_year;
    std::optional<std::string> industry, source_url;
    const char* match_reason;
  } cases[] = {
      {R"({"name":"A","location":"大阪府 大阪市北区梅田1"})", "大阪府", "大阪市北区梅田1", "大阪府 大阪市北区梅田1",
       {}, {}, {}, {}, "http://gbiz.example/api/index.html", "gBizINFO 登録情報（所在地: 大阪府 大阪市北区梅田1）"},
      {R"({"name":"A","location":"京都府京都市"})", "京都府", "京都市", "京都府京都市", {}, {}, {}, {}, {},
       "gBizINFO 登録情報（所在地: 京都府京都市）"},
      {R"({"name":"A","location":"シンガポール 1 Raffles Place"})", {}, {}, "シンガポール 1 Raffles Place", {}, {}, {},
       {}, {}, "gBizINFO 登録情報（所在地: シンガポール 1 Raffles Place）"},
      {R"({"name":"A","location":"東京都"})", "東京都", {}, "東京都", {}, {}, {}, {}, {},
       "gBizINFO 登録情報（所在地: 東京都）"},
      {R"({"name":"A","location":"  "})", {}, {}, {}, {}, {}, {}, {}, {}, "gBizINFO 登録情報（所在地: 不明）"},
      {R"({"name":"A","employee_number":35})", {}, {}, {}, 35, {}, {}, {}, {},
       "gBizINFO 登録情報（所在地: 不明） / 従業員数: 35人（gBizINFO 登録値）"},
      {R"({"name":"A","employee_number":12.5})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","employee_number":12.0})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","employee_number":-3})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","employee_number":"1,200"})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","employee_number":"99999999999999999999"})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","capital_stock":"10000000"})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","capital_stock":-2.7})", {}, {}, {}, {}, -2, {}, {}, {}, nullptr},
      {R"({"name":"A","capital_stock":1e300})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","date_of_establishment":""})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","date_of_establishment":"H13-04-01"})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","date_of_establishment":1999})", {}, {}, {}, {}, {}, 1999, {}, {}, nullptr},
      {R"({"name":"A","business_items":"卸売業"})", {}, {}, {}, {}, {}, {}, "卸売業", {},
       "gBizINFO 登録情報（所在地: 不明） / 業種: 卸売業（gBizINFO 登録値）"},
      {R"({"name":"A","business_items":[]})", {}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {R"({"name":"A","business_items":["", null, {"x":1}, 7]})", {}, {}, {}, {}, {}, {}, "7", {}, nullptr},
      {R"({"name":"A","business_items":{"a":"b"},"location":["東京都"],"employee_number":{"n":1},
           "capital_stock":[1],"date_of_establishment":{"y":2000},"corporate_number":null,
           "postal_code":true,"company_url":{},"business_summary":[]})",
       {}, {}, {}, {}, {}, {}, {}, "http://gbiz.example/api/index.html", "gBizINFO 登録情報（所在地: 不明）"},
      {R"({"name":"A","corporate_number":""})", {}, {}, {}, {}, {}, {}, {}, "http://gbiz.example/api/index.html",
       nullptr},
  };
  // employee_number counts only as a non-negative whole integer or digit string, so 12.5, 12.0,
  // -3, "1,200" and a 20-digit string are absent. capital must be an in-range number, so a string
  // or 1e300 is absent. A year comes from a date string or a bare number such as 1999, not from an
  // empty or era-style date. In an array of business items only non-empty strings and numbers
  // count, so the mixed array gives 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = p._to_record(Json::parse(c.json), at);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prefecture, c.prefecture);
    EXPECT_EQ(r->city, c.city);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->employees, c.employees);
    EXPECT_EQ(r->employees_certainty, c.employees ? "確定" : "不明");
    EXPECT_EQ(r->capital, c.capital);
    EXPECT_EQ(r->founded_year, c.founded_year);
    EXPECT_EQ(r->industry, c.industry);
    EXPECT_EQ(r->industry_certainty, c.industry ? "確定" : "不明");
    // Cases with no source_url or match_reason leave those members unchecked.
    if (c.source_url) {
      EXPECT_EQ(r->source_url, c.source_url);
    }
    if (c.match_reason) {
      EXPECT_EQ(r->match_reason, c.match_reason);
    }
  }

  // No name, no record.
  for (const char* json : {R"({"location":"東京都"})", R"({"name":"  "})", R"({"name":null})", R"({"name":["A"]})",
                           R"("株式会社A")", "null", "[]"})
    EXPECT_FALSE(p._to_record(Json::parse(json), at)) << json;
}

// The docs URL is built from the base without its trailing slash, and the unavailable reason
// embeds it. search throws that reason at once, before any record is pulled. Availability is read
// anew at each call: from the environment variable, which ScopedEnv sets only inside the block,
// and from the gbizinfo_token credential, where an empty value counts as unset.
TEST(Gbizinfo, AvailabilityFollowsTheTokenWithoutRestart) {
  GbizinfoProvider p{GbizinfoProvider::Options{"http://gbiz.example/"}};
  EXPECT_EQ(p.info().docs_url, "http://gbiz.example/api/index.html");
  const std::string reason =
      "gBizINFO の API トークンが未設定です。http://gbiz.example/api/index.html で無料のトークンを取得し、.env の "
      "GBIZINFO_API_TOKEN に設定してください。";
  EXPECT_FALSE(p.available());
  EXPECT_EQ(p.unavailable_reason(), reason);
  EXPECT_EQ(failure_of([&] { p.search(SearchQuery{}); }), reason);
  {
    ScopedEnv env(EnvMap{{"GBIZINFO_API_TOKEN", "abc"}});
    EXPECT_TRUE(p.available());
    EXPECT_EQ(p.unavailable_reason(), "");
  }
  EXPECT_FALSE(p.available());
  config::credential_set("gbizinfo_token", "from-store");  // the credential store counts too
  EXPECT_TRUE(p.available());
  config::credential_set("gbizinfo_token", "");
  EXPECT_FALSE(p.available());
}

// With limit 150 the page size stays 100: page 1 brings 100 items and page 2 only 37, and a page
// shorter than 100 ends the search without a third request. A progress message precedes each
// request with the count so far against the limit, and this provider leaves the counts empty.
// Requests carry the token, Accept and the configured user agent.
TEST(Gbizinfo, PagesUntilAShortPageWithHeadersAndProgress) {
  Fixture f;
  f.service.set_items(numbered_items(137));
  SearchQuery q;
  q.limit = 150;
  std::vector<std::string> progress;
  auto records = collect(f.provider.search(q, [&](const std::string& m, const ProgressCounts& c) {
    EXPECT_FALSE(c.scanned || c.fetched || c.excluded);
    progress.push_back(m);
  }));

  ASSERT_EQ(records.size(), 137u);
  EXPECT_EQ(records.front().name, "株式会社テスト1");
  EXPECT_EQ(records.back().name, "株式会社テスト137");
  for (const auto& r : records) EXPECT_EQ(r.fetched_at, records.front().fetched_at);
  EXPECT_EQ(progress, (std::vector<std::string>{"gBizINFO を検索中… (0/150件)", "gBizINFO を検索中… (100/150件)"}));

  const auto seen = f.service.seen();
  ASSERT_EQ(seen.size(), 2u);  // the page of 37 was the last: no third request
  EXPECT_EQ(seen[0].target, "/hojin/v1/hojin?page=1&limit=100");
  EXPECT_EQ(seen[1].target, "/hojin/v1/hojin?page=2&limit=100");
  EXPECT_EQ(seen[0].token, f.service.token());
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, config::get_settings()->http_user_agent);
}

// items[0] falls to the exclude keyword, the empty keyword being ignored, and items[2] has no
// name, so the first records are テスト2 and テスト4. seen() accumulates over the blocks: 1 request for
// the first block, then the three pages of 250 items (100, 100, 50) bring it to 4.
TEST(Gbizinfo, LimitFiltersStopAndTheEndOfResults) {
  Fixture f;
  auto items = numbered_items(250);
  items[0]["name"] = "株式会社除外対象";
  items[1]["company_url"] = "https://www.two.localhost/";
  items[2].erase("name");
  f.service.set_items(items);

  {  // the limit is reached inside page 1: page 2 is never asked for
    SearchQuery q;
    q.limit = 30;
    q.exclude_keywords = {"", "除外"};
    auto records = collect(f.provider.search(q));
    ASSERT_EQ(records.size(), 30u);
    EXPECT_EQ(records[0].name, "株式会社テスト2");
    EXPECT_EQ(records[1].name, "株式会社テスト4");  // the nameless item is skipped
    EXPECT_EQ(f.service.seen().size(), 1u);
  }
  {  // websites required: only the one item with a site, after all three pages
    SearchQuery q;
    q.limit = 10;
    q.require_website = true;
    auto records = collect(f.provider.search(q));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].website, "https://www.two.localhost/");
    EXPECT_EQ(f.service.seen().size(), 4u);
  }
  {  // lazy: one page per record asked beyond it; a stop ends between items without error
    StopSignal stop{false};
    SearchQuery q;
    q.limit = 500;
    // search itself sends nothing; the first next() fetches page 1, and after the stop next()
    // returns empty with no further request.
    auto stream = f.provider.search(q, {}, &stop);
    EXPECT_EQ(f.service.seen().size(), 4u);
    ASSERT_TRUE(stream.next());
    EXPECT_EQ(f.service.seen().size(), 5u);
    stop = true;
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(f.service.seen().size(), 5u);
  }
  {  // nothing found: the service answers 404 on page 1
    // A 404 on page 1 reads as no results, not as a failure.
    f.service.set_items({});
    EXPECT_TRUE(collect(f.provider.search(SearchQuery{})).empty());
  }
}

TEST(Gbizinfo, RefusalsAndFailuresEndTheSearch) {
  Fixture f;
  f.service.set_items(numbered_items(150));
  const struct {
    int status;
    std::string message;
  } cases[] = {
      {401, "gBizINFO の API トークンが拒否されました（401）。トークンを確認してください。"},
      {403, "gBizINFO の利用が拒否されました（403）。"},
      {429, "gBizINFO のレート制限に達しました。時間をおいて再実行してください。"},
      {500, "gBizINFO の検索でエラーが返されました（HTTP 500）。"},
      {400, "gBizINFO の検索でエラーが返されました（HTTP 400）。"},
  };
  // Each status gets its own service that fails the second request, so page 1's 100 records reach
  // the consumer before next() throws that status's message.
  for (const auto& c : cases) {
    GbizStandIn service;
    service.set_items(numbered_items(150));
    service.fail_with(c.status, 2);
    ScopedEnv env(EnvMap{{"GBIZINFO_API_TOKEN", service.token()}});
    GbizinfoProvider p{GbizinfoProvider::Options{service.base_url()}};
    SearchQuery q;
    q.limit = 150;
    auto stream = p.search(q);
    int produced = 0;  // what came before the failure stays with the consumer
    EXPECT_EQ(failure_of([&] {
                while (stream.next()) ++produced;
              }),
              c.message)
        << c.status;
    EXPECT_EQ(produced, 100) << c.status;
  }

  {  // a token the service does not know
    // Overrides the fixture's token with one the service rejects.
    ScopedEnv env(EnvMap{{"GBIZINFO_API_TOKEN", "wrong"}});
    EXPECT_EQ(failure_of([&] { collect(f.provider.search(SearchQuery{})); }),
              "gBizINFO の API トークンが拒否されました（401）。トークンを確認してください。");
  }
  {  // nobody listening
    // The service is destroyed at the end of the block, so nothing listens at its address. The
    // fixture's token keeps the provider available, so the request is tried and fails with the
    // connection message.
    std::string base;
    {
      GbizStandIn gone;
      base = gone.base_url();
    }
    GbizinfoProvider p{GbizinfoProvider::Options{base}};
    EXPECT_TRUE(failure_of([&] { collect(p.search(SearchQuery{})); }).starts_with("gBizINFO への接続に失敗しました: "));
  }
  {  // a body that is not JSON fails; answers of unexpected shapes are no results
    GbizStandIn service;
    ScopedEnv env(EnvMap{{"GBIZINFO_API_TOKEN", service.token()}});
    GbizinfoProvider p{GbizinfoProvider::Options{service.base_url()}};
    // A body that is not JSON fails and names the status. The other bodies give nothing, except
    // the array entry {"name":7}: its non-object neighbours are skipped and the numeric name
    // becomes the text 7.
    service.raw_page(1, "<html>maintenance</html>");
    EXPECT_EQ(failure_of([&] { collect(p.search(SearchQuery{})); }), "gBizINFO の応答を読み取れませんでした（HTTP 200）。");
    for (const char* body : {R"({"hojin-infos":null})", R"({"hojin-infos":{"name":"A"}})", R"({"message":"ok"})",
                             R"([1,2])", R"({"hojin-infos":[1,"x",null,[],{"name":7}]})"}) {
      service.raw_page(1, body);
      auto records = collect(p.search(SearchQuery{}));
      if (std::string(body).find("\"name\":7") != std::string::npos) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, "7");
      } else {
        EXPECT_TRUE(records.empty()) << body;
      }
    }
  }
}

// The defaults register nta_bulk, gbizinfo and csv_import in that order. gbizinfo starts
// unavailable because the environment removed the token, and the listing reflects a token set
// later.
TEST(Gbizinfo, RegisteredSecondAfterTheNtaProvider) {
  clear_registry_for_tests();
  register_default_providers();
  Json list = list_providers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["key"], "nta_bulk");
  EXPECT_EQ(list[1]["key"], "gbizinfo");
  EXPECT_EQ(list[1]["label"], "gBizINFO（経済産業省 法人インフォ）");
  EXPECT_EQ(list[1]["requires_credentials"], true);
  EXPECT_EQ(list[1]["credential_env"], "GBIZINFO_API_TOKEN");
  EXPECT_EQ(list[1]["available"], false);
  EXPECT_EQ(list[2]["key"], "csv_import");
  {
    ScopedEnv env(EnvMap{{"GBIZINFO_API_TOKEN", "t"}});
    EXPECT_EQ(list_providers()[1]["available"], true);
    EXPECT_EQ(list_providers()[1]["unavailable_reason"], "");
  }
  clear_registry_for_tests();
}
