/*
 * Checks CSV import and export and the provider registry. parse_csv turns CSV text into
 * CompanyRecord values plus an ordered list of row notices. to_csv writes Company models in the
 * export layout, and its output is parsed back to prove a round trip. The registry tests register
 * fake providers, read the JSON listing, where availability is asked anew at every call, and look
 * providers up by key. They clear the registry before and after, so no registration leaks into
 * other tests.
 */
#include <gtest/gtest.h>

#include "app/sources/csv_import.h"
#include "app/sources/provider.h"

using namespace voramo;
using namespace voramo::providers;

using Strings = std::vector<std::string>;

namespace {

// Holds both results of parse_csv under names; parse unpacks the pair that parse_csv returns and
// moves its members in.
struct Parsed {
  std::vector<CompanyRecord> records;
  Strings messages;
};
Parsed parse(std::string_view text) {
  auto [r, m] = parse_csv(text);
  return {std::move(r), std::move(m)};
}

}  // namespace

// Each case fixes the record count and the exact notices in order. Rows are numbered by CSV
// record, with the header as row 1. In the counted-rows case the quoted memo spanning two lines is
// still row 2, the nameless row ,x is row 3 and the blank line is row 4, which leaves A and B as
// the 2 records. A quote never closed swallows the rest of the input into row 2, so only A
// remains, with no notice.
TEST(CsvImport, WholeFileOutcomes) {
  struct Case {
    std::string what;
    std::string text;
    size_t records;
    Strings messages;
  };
  // Exact notice for a header without the required name column; the header 会社名称 merely contains
  // the wanted name and so gets it.
  const std::string missing = "必須列『会社名』が見つかりません。ヘッダー行を確認してください。";
  const std::vector<Case> cases = {
      {"empty", "", 0, {"CSV が空です"}},
      {"only a byte-order mark", "\xEF\xBB\xBF", 0, {"CSV が空です"}},
      {"header only", "会社名,メール\r\n", 0, {}},
      {"containment is not a match", "会社名称,メール\nA,a@example.jp\n", 0, {missing}},
      {"english aliases in any case", "\xEF\xBB\xBF Company_Name ,EMAIL,URL\nA社,a@x.jp,https://a.jp\n", 1, {}},
      {"rows counted by records", "会社名,メモ\n\"A\",\"two\nlines\"\n,x\n\nB\n", 2,
       {"3行目: 会社名が空のためスキップしました", "4行目: 会社名が空のためスキップしました"}},
      {"bad method and unknown prefecture kept",
       "会社名,送信方法,都道府県\nA,FAX,東京\nB,EMAIL,東京都\nC,,\n", 3,
       {"2行目: 送信方法『fax』は不正なため undecided にしました", "2行目: 都道府県『東京』は一覧にありません（そのまま保持）"}},
      {"quote left open at the end", "会社名,メモ\nA,\"never closed\nB,x", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.records.size(), c.records);
    EXPECT_EQ(p.messages, c.messages);
  }
}

// One row fills every column and a second row has only a name. The name is trimmed, Form is
// lowercased to form, and the quoted "1,200" is one cell whose thousands separator is dropped to
// give 1200. A filled industry or count is marked 確定. The contact name is not kept as a memo of
// its own: it is appended to the memo cell after " / " with a label.
TEST(CsvImport, ValuesOfARecord) {
  const Parsed p = parse(
      "会社名,担当者名,メール,企業URL,プレスリリースURL,問い合わせフォームURL,送信方法,業種,都道府県,メモ,法人番号,所在地,電話,従業員数\r\n"
      " 株式会社A ,山田,info@a.jp,https://a.jp,https://a.jp/news,https://a.jp/form,Form,製造,大阪府,展示会,"
      "1234567890123,大阪市北区,06-0000-0000,\"1,200\"\r\n"
      "B社\r\n");
  ASSERT_EQ(p.records.size(), 2u);
  const CompanyRecord& a = p.records[0];
  EXPECT_EQ(a.name, "株式会社A");
  EXPECT_EQ(a.email, "info@a.jp");
  EXPECT_EQ(a.website, "https://a.jp");
  EXPECT_EQ(a.press_url, "https://a.jp/news");
  EXPECT_EQ(a.contact_form_url, "https://a.jp/form");
  EXPECT_EQ(a._send_method, "form");
  EXPECT_EQ(a.industry, "製造");
  EXPECT_EQ(a.industry_certainty, "確定");
  EXPECT_EQ(a.prefecture, "大阪府");
  EXPECT_EQ(a.corporate_number, "1234567890123");
  EXPECT_EQ(a.address, "大阪市北区");
  EXPECT_EQ(a.phone, "06-0000-0000");
  EXPECT_EQ(a.employees, 1200);
  EXPECT_EQ(a.employees_certainty, "確定");
  EXPECT_EQ(a._memo, "展示会 / 担当者名: 山田");
  EXPECT_EQ(a.source, "csv_import");
  EXPECT_EQ(a.source_url, "ユーザー取込CSV");
  EXPECT_EQ(a.confidence, "利用者提供");
  EXPECT_EQ(a.match_reason, "利用者が読み込んだCSV");
  EXPECT_FALSE(a.description || a.services);

  // A row with nothing but a name: the method falls back to undecided, both certainties to 不明, and
  // absent cells stay empty optionals, not empty strings.
  const CompanyRecord& b = p.records[1];
  EXPECT_EQ(b._send_method, "undecided");
  EXPECT_EQ(b.industry_certainty, "不明");
  EXPECT_EQ(b.employees_certainty, "不明");
  EXPECT_EQ(b._memo, std::nullopt);
  EXPECT_EQ(b.email, std::nullopt);
  // One timestamp serves the whole parse.
  EXPECT_EQ(a.fetched_at, b.fetched_at);
}

TEST(CsvImport, HeaderAliasPrecedenceAndEmployeeCounts) {
  // メール comes before email in the alias list, wherever it stands; a repeated header text
  // takes its first cell.
  Parsed p = parse("email,会社名,メール,会社名\nlate@x.jp,A,first@x.jp,ignored\n");
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0].email, "first@x.jp");
  EXPECT_EQ(p.records[0].name, "A");

  // Full-width digits and surrounding spaces are accepted. A sign, a prefix or unit word, a
  // decimal point and a 20-digit value too large for long long are all rejected, which leaves the
  // count empty and its certainty 不明.
  struct Count {
    std::string cell;
    std::optional<long long> want;
  };
  const std::vector<Count> counts = {
      {"\"1,200\"", 1200}, {"１２００", 1200}, {" 35 ", 35}, {"-3", std::nullopt}, {"約100", std::nullopt},
      {"100人", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.cell);
    // The header 従業員 is read as the employee count column, as the notice names it 従業員数.
    p = parse("会社名,従業員\nA," + c.cell + "\n");
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].employees, c.want);
    EXPECT_EQ(p.records[0].employees_certainty, c.want ? "確定" : "不明");
    // A dropped count is named among the row notices; the row itself stays.
    EXPECT_EQ(p.messages.size(), c.want ? 0u : 1u);
    if (!c.want && !p.messages.empty()) EXPECT_NE(p.messages[0].find("2行目: 従業員数"), std::string::npos) << p.messages[0];
  }
  // Something that is not an address is dropped from its row with a notice; the rest of the row stays.
  p = parse("会社名,メール,企業URL\nA,info(at)a.jp,https://a.jp\nB,b@b.co.jp,\n");
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0].email, std::nullopt);
  EXPECT_EQ(p.records[0].website, "https://a.jp");
  EXPECT_EQ(p.records[1].email, "b@b.co.jp");
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0], "2行目: メール『info(at)a.jp』はメールアドレスの形ではないため空にしました");
  // With the header 担当者 and no memo cell, the memo is only the labelled contact name, while
  // _contact_name keeps the bare value.
  p = parse("会社名,担当者\nA,佐藤\n");
  EXPECT_EQ(p.records[0]._memo, "担当者名: 佐藤");
  EXPECT_EQ(p.records[0]._contact_name, "佐藤");
}

// Only web pages are kept as the addresses of a website, a press page or a form: a script, a
// file or a bare host name is dropped from its row with a notice, and the row stays.
TEST(CsvImport, OnlyWebAddressesAreKeptForPages) {
  const Parsed p = parse(
      "会社名,公式サイト,プレスリリースURL,問い合わせフォームURL\n"
      "A,javascript:window.x=2,file:///etc/passwd,https://a.jp/form\n"
      "B,https://b.jp/,HTTP://B.JP/news,www.b.jp/contact\n");
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0].website, std::nullopt);
  EXPECT_EQ(p.records[0].press_url, std::nullopt);
  EXPECT_EQ(p.records[0].contact_form_url, "https://a.jp/form");
  EXPECT_EQ(p.records[1].website, "https://b.jp/");
  EXPECT_EQ(p.records[1].press_url, "HTTP://B.JP/news");
  EXPECT_EQ(p.records[1].contact_form_url, std::nullopt);
  EXPECT_EQ(p.messages, (std::vector<std::string>{
                            "2行目: 企業URL『javascript:window.x=2』は http:// または https:// で始まるアドレスではないため空にしました",
                            "2行目: プレスリリースURL『file:///etc/passwd』は http:// または https:// で始まるアドレスではないため空にしました",
                            "3行目: 問い合わせフォームURL『www.b.jp/contact』は http:// または https:// で始まるアドレスではないため空にしました",
                        }));
}

// The export has a byte-order mark, CRLF line ends and 14 fixed columns, which are written even
// when empty. Cells with a comma, quote or line break are quoted, with inner quotes doubled, and
// an empty send method becomes undecided. The four source columns come from legal_basis_json:
// page_url, fetched_at rewritten from its space-separated form to ISO 8601 with T and +00:00,
// excerpt and page_sha256. Its email member is not written.
TEST(CsvImport, ExportFormatAndRoundTrip) {
  models::Company a;
  a.name = "株式会社A, Inc.";
  a.email = "a@a.jp";
  a.website = "https://a.jp";
  a.send_method = "email";
  a.industry = "製造";
  a.prefecture = "東京都";
  a.memo = "言った \"はい\"\n次の行";
  a.legal_basis_json = R"({"email": "A@a.jp", "page_url": "https://a.jp/contact", "fetched_at": "2026-01-02 03:04:05.000000", )"
                       R"("excerpt": "窓口 a@a.jp まで", "page_sha256": "ab12"})";
  models::Company b;
  b.name = "B社";
  b.send_method = "";
  const std::string out = to_csv({a, b});
  EXPECT_EQ(out,
            "\xEF\xBB\xBF"
            "会社名,担当者名,メール,企業URL,プレスリリースURL,問い合わせフォームURL,送信方法,業種,都道府県,メモ,"
            "メール出典URL,メール出典取得日時,メール出典抜粋,メール出典SHA-256\r\n"
            "\"株式会社A, Inc.\",,a@a.jp,https://a.jp,,,email,製造,東京都,\"言った \"\"はい\"\"\n次の行\","
            "https://a.jp/contact,2026-01-02T03:04:05.000000+00:00,窓口 a@a.jp まで,ab12\r\n"
            "B社,,,,,,undecided,,,,,,,\r\n");
  // The quoted name with its comma and the memo with doubled quotes and a line break come back as
  // they went in.
  const Parsed back = parse(out);
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[0].name, a.name);
  EXPECT_EQ(back.records[0]._memo, a.memo);
  EXPECT_EQ(back.records[1]._send_method, "undecided");
}

// A default query asks for 25 results, with exclusions and unknown info on, no requirements and no
// filter lists.
TEST(Providers, RecordAndQueryDefaults) {
  const CompanyRecord r{.name = "A"};
  EXPECT_FALSE(r.corporate_number || r.prefecture || r.industry || r.employees || r.website || r.fetched_at ||
               r._send_method || r._memo);
  EXPECT_EQ(r.industry_certainty, "不明");
  EXPECT_EQ(r.employees_certainty, "不明");
  EXPECT_EQ(r.confidence, "低");
  EXPECT_EQ(r.source, "");
  EXPECT_EQ(r.match_reason, "");
  const SearchQuery q;
  EXPECT_EQ(q.limit, 25);
  EXPECT_TRUE(q.exclude_sent && q.exclude_duplicates && q.include_unknown_info);
  EXPECT_FALSE(q.require_website || q.require_email || q.require_form || q.require_contact);
  EXPECT_TRUE(q.prefectures.empty() && q.industries.empty() && q.corp_types.empty() && q.cities.empty());
}

namespace {
// Reads availability through a pointer to a bool owned by the test, so flipping that bool changes
// available() and unavailable_reason() without registering again; the bool must outlive the
// registry entry.
class FakeProvider : public Provider {
 public:
  FakeProvider(std::string key, std::string label, bool* available)
      : Provider(ProviderInfo{key, label, true, "FAKE_TOKEN", {"商号"}, "https://x", "free"}), available_(available) {}
  bool available() const override { return *available_; }
  std::string unavailable_reason() const override { return *available_ ? "" : "トークン未設定"; }

 private:
  bool* available_;
};
}  // namespace

// Entries keep the order of first registration, and registering a key again replaces that entry in
// place. The listing ends with a csv_import entry that was never registered here, yet get_provider
// refuses csv_import just like an unknown key.
TEST(Providers, RegistryOrderReplacementAndListing) {
  clear_registry_for_tests();
  bool a_ok = true, b_ok = false;
  register_provider(std::make_shared<FakeProvider>("first", "一", &a_ok));
  register_provider(std::make_shared<FakeProvider>("second", "二", &b_ok));
  register_provider(std::make_shared<FakeProvider>("first", "一改", &a_ok));  // replaces, keeps its place

  Json list = list_providers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["label"], "一改");
  EXPECT_EQ(list[1]["key"], "second");
  EXPECT_EQ(list[1]["available"], false);
  EXPECT_EQ(list[1]["unavailable_reason"], "トークン未設定");
  Strings keys;
  for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"key", "label", "available", "requires_credentials", "credential_env", "provides",
                           "docs_url", "cost_note", "unavailable_reason"}));
  EXPECT_EQ(json::dumps(list[2]),
            R"({"key":"csv_import","label":"CSV 取込（利用者が用意したデータ）","available":true,)"
            R"("requires_credentials":false,"credential_env":"","provides":["会社名","メール","URL","問い合わせフォーム","業種","都道府県"],)"
            R"("docs_url":"","cost_note":"無料。利用者が保有する正当なリストのみ取り込んでください。","unavailable_reason":""})");

  b_ok = true;  // availability is read at every listing
  list = list_providers();
  EXPECT_EQ(list[1]["available"], true);
  EXPECT_EQ(list[1]["unavailable_reason"], "");

  EXPECT_EQ(get_provider("second")->info().label, "二");
  for (const std::string key : {"csv_import", "nope"}) {
    try {
      get_provider(key);
      ADD_FAILURE();
    } catch (const ProviderUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), "未知のデータ提供元: " + key);
    }
  }
  // A bare Provider has no search of its own and throws logic_error.
  EXPECT_THROW(Provider().search(SearchQuery{}), std::logic_error);
  clear_registry_for_tests();
}
