// Rows are written with designated initializers naming only the cells that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/sources/nta_bulk.h"
#include "support/nta_site_standin.h"
#include "platform/csv.h"
#include "platform/encoding.h"
#include "platform/text.h"
#include "platform/zip.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::providers;
using voramo::testing::NtaRow;
using voramo::testing::NtaSiteStandIn;
using voramo::testing::nta_line;
using voramo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Logs of the provider go to a folder of this test program, not the source tree.
class QuietEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests; the TempDir member keeps the folders for the whole run.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("KELVARO_DATA_DIR", (dir_->path() / "data").c_str(), 1);
    ::setenv("KELVARO_LOG_DIR", (dir_->path() / "logs").c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  }

 private:
  std::unique_ptr<TempDir> dir_;
};
const auto* const quiet_env = ::testing::AddGlobalTestEnvironment(new QuietEnvironment);

// Collects every message, but keeps as last only counts whose scanned is set, so messages sent
// without scan figures do not wipe them. fn captures this, so the Progress must outlive the stream
// that reports to it.
struct Progress {
  std::vector<std::string> messages;
  ProgressCounts last;
  ProgressFn fn() {
    return [this](const std::string& m, const ProgressCounts& c) {
      messages.push_back(m);
      if (c.scanned) last = c;
    };
  }
};

// Binary mode keeps CP932 bytes and CRLF line ends exactly as given, here and in read_file.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory order is unspecified; dot-named download files are listed too.
std::vector<std::string> cache_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the modification time back by whole days, which is what cache freshness and cleanup are
// judged by.
void age(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// The provider gets the site's address, a cache folder inside the temporary folder and a user
// agent; site is declared first so its address exists.
struct Fixture {
  TempDir dir;
  NtaSiteStandIn site;
  NtaBulkProvider provider{{site.base_url(), dir.path() / "nta", "VoramoTest/1.0"}};
  fs::path cache() const { return provider.cache_dir(); }
};

std::vector<CompanyRecord> collect(RecordStream s) {
  std::vector<CompanyRecord> out;
  for (auto& r : s) out.push_back(r);
  return out;
}

std::vector<std::string> names_of(const std::vector<CompanyRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.name);
  return out;
}

}  // namespace

// ---- download path ---------------------------------------------------------------------------

TEST(NtaDownload, PageTokenCookieAndFileNumberGiveTheCsvUnderItsBaseName) {
  // The saved file is the data/ entry under its base name alone; the other entries are not kept,
  // and a .CSV ending in capitals is accepted.
  Fixture f;
  const std::string csv = nta_line({.name = "株式会社アルファ"}) + nta_line({.name = "髙橋商事株式会社"});
  f.site.set_file(NtaSiteStandIn::number_of("東京都"),
                  zip::build({{"readme.txt", "x"}, {"data/13_tokyo_all_20240329.CSV", csv}, {"other.csv", "y"}}));
  Progress p;
  const fs::path path = f.provider.ensure_prefecture_csv("東京都", p.fn());
  EXPECT_EQ(path, f.cache() / "13_tokyo_all_20240329.CSV");
  EXPECT_EQ(read_file(path), csv);
  // The nationwide entry before the first prefecture and the later number of the same
  // prefecture are ignored; the form carried the page's token and the session cookie.
  EXPECT_EQ(f.site.requested_numbers(), std::vector<std::string>{"113"});
  EXPECT_EQ(p.messages, std::vector<std::string>{"東京都の法人番号データをダウンロード中…"});
  EXPECT_EQ(cache_names(f.cache()), std::vector<std::string>{"13_tokyo_all_20240329.CSV"});
  // The saved file is the cache from now on, whatever the case of its ending.
  EXPECT_EQ(f.provider.ensure_prefecture_csv("東京都", p.fn()), path);
  // No second request: the cached file answered.
  EXPECT_EQ(f.site.requested_numbers(), std::vector<std::string>{"113"});
}

TEST(NtaDownload, FailuresGiveTheirMessagesAndLeaveNothingInTheCache) {
  struct Case {
    std::string what;
    std::string page;  // empty: the default page
    std::string body;  // answer to the form; empty: not registered (HTML refusal)
    std::string pref;
    std::string message;
  };
  const std::string good_zip = zip::build({{"13_a.csv", nta_line({.name = "A"})}});
  // Each case starts from a fresh fixture. A truncated archive's message is only checked to
  // mention zip, and default_page takes the prefectures to leave off the page.
  const std::vector<Case> cases = {
      {"html instead of zip", "", "", "東京都", "法人番号データのダウンロードに失敗しました（zip以外の応答）。"},
      {"zip without csv", "", zip::build({{"13_a.txt", "x"}}), "東京都", "ダウンロードした zip に CSV が含まれていません。"},
      {"truncated zip", "", good_zip.substr(0, good_zip.size() / 2), "東京都", ""},
      {"markup changed", "<html><input name=\"token\" value=\"x\"></html>", good_zip, "東京都",
       "法人番号公表サイトのダウンロードページ構造が変更されました。手動更新が必要です。"},
      {"no file numbers",
       std::string("<input name=\"") + TOKEN_FIELD + "\" value=\"t\"><div id=\"csv-sjis\">東京都</div>", good_zip,
       "東京都", "都道府県別ファイルの一覧を取得できませんでした。"},
      {"prefecture missing", NtaSiteStandIn::default_page({"沖縄県"}), good_zip, "沖縄県",
       "沖縄県のダウンロードファイルが見つかりませんでした。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (!c.page.empty()) f.site.set_page(c.page);
    if (!c.body.empty()) f.site.set_file(NtaSiteStandIn::number_of(c.pref), c.body);
    try {
      f.provider.ensure_prefecture_csv(c.pref);
      ADD_FAILURE() << "no error";
    } catch (const ProviderUnavailable& e) {
      if (!c.message.empty())
        EXPECT_EQ(std::string(e.what()), c.message);
      else
        EXPECT_NE(std::string(e.what()).find("zip"), std::string::npos) << e.what();
    }
    // Whatever the failure, nothing stays in the cache, not even a partial download.
    EXPECT_TRUE(cache_names(f.cache()).empty());
  }
  Fixture f;
  // A name not in the prefecture list is refused with InvalidArgument before the site is
  // contacted.
  EXPECT_THROW(f.provider.ensure_prefecture_csv("東京"), InvalidArgument);
  EXPECT_EQ(f.site.page_hits.load(), 0);
}

// The port of a site that was shut down has no listener; the connection failure surfaces as
// ProviderUnavailable.
TEST(NtaDownload, UnreachableSiteIsAProviderUnavailable) {
  TempDir dir;
  int port;
  {
    NtaSiteStandIn gone;
    port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
  }
  NtaBulkProvider provider({"http://127.0.0.1:" + std::to_string(port), dir.path(), "t"});
  EXPECT_THROW(provider.ensure_prefecture_csv("北海道"), ProviderUnavailable);
}

// A search over files none of which could be read has found nothing: it fails, once, with the
// cause and what to do, instead of ending as an empty success.
TEST(NtaScan, NoPrefectureReadableFailsTheSearchWithOneSentence) {
  TempDir dir;
  int port;
  {
    NtaSiteStandIn gone;
    port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
  }
  NtaBulkProvider provider({"http://127.0.0.1:" + std::to_string(port), dir.path(), "t"});
  // An empty list means all 47 prefectures and is checked alongside a single prefecture. The scope
  // in the message follows the query, and only the start is compared because the cause goes on
  // after the newline.
  for (const std::vector<std::string>& prefs : {std::vector<std::string>{}, std::vector<std::string>{"北海道"}}) {
    SearchQuery q;
    q.prefectures = prefs;
    Progress p;
    try {
      collect(provider.search(q, p.fn()));
      ADD_FAILURE() << "a search that read nothing must fail";
    } catch (const ProviderUnavailable& e) {
      const std::string scope = prefs.empty() ? "47都道府県すべて" : "北海道";
      EXPECT_TRUE(text::starts_with(e.what(), "国税庁の法人番号データを取得できなかったため、検索できませんでした（" + scope +
                                                  "）。インターネット接続を確認し、時間をおいてもう一度検索してください。\n原因: 法人番号公表サイトに接続できませんでした"))
          << e.what();
    }
  }
}

// Two threads force a download of the same prefecture, and each posts its own request, so posts is
// 2. Both must return the same path holding the full 20000-row content, and the cache must end
// with that one file.
TEST(NtaDownload, TwoConcurrentDownloadsOfOnePrefectureBothSucceed) {
  Fixture f;
  std::string csv;
  for (int i = 0; i < 20000; ++i) csv += nta_line({.name = "株式会社テスト" + std::to_string(i)}, i);
  f.site.set_file(NtaSiteStandIn::number_of("大阪府"), zip::build({{"27_osaka_all.csv", csv}}));
  fs::path a, b;
  std::string err;
  std::thread t1([&] {
    try {
      a = f.provider.ensure_prefecture_csv("大阪府", {}, nullptr, true);
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  b = f.provider.ensure_prefecture_csv("大阪府", {}, nullptr, true);
  t1.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(a, b);
  EXPECT_EQ(read_file(b), csv);
  EXPECT_EQ(cache_names(f.cache()), std::vector<std::string>{"27_osaka_all.csv"});
  EXPECT_EQ(f.site.posts.load(), 2);
}

// The response announces the full archive size but sends only half. When stalled, the callback
// then waits up to 200 × 50 ms = 10 s or until released. When cut off, it returns false and the
// connection closes. With stall_seconds = 1 the provider gives up long before 10 s.
TEST(NtaDownload, StalledOrCutOffTransfersFailAndLeaveNoFileBehind) {
  const std::string archive = zip::build({{"13_a.csv", nta_line({.name = "株式会社途中"})}});
  const std::string half = archive.substr(0, archive.size() / 2);
  struct Case {
    std::string what;
    bool stall;  // else the connection closes after half the announced bytes
  };
  for (const Case& c : {Case{"stalled", true}, Case{"cut off", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    NtaSiteStandIn site;
    // Shared with the callback so the flag stays alive for as long as the server thread may call
    // it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    site.set_answer([&, release](httplib::Response& res) {
      res.set_content_provider(archive.size(), "application/zip",
                               [&, release](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(half.data(), half.size());
                                 if (!c.stall) return false;
                                 // Sends nothing more until the test ends (bounded, so the
                                 // stand-in can always shut down).
                                 for (int i = 0; i < 200 && !release->load(); ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return false;
                               });
    });
    NtaBulkProvider provider({site.base_url(), dir.path() / "nta", "VoramoTest/1.0", /*stall_seconds=*/1});
    EXPECT_THROW(provider.ensure_prefecture_csv("東京都"), ProviderUnavailable);
    // Lets a stalled callback return so the site can shut down promptly.
    release->store(true);
    EXPECT_TRUE(cache_names(provider.cache_dir()).empty()) << "neither the CSV nor a partial download stays";
    EXPECT_FALSE(provider._cached_csv("東京都"));
  }
}

// Cleanup happens when the provider is constructed: download leftovers older than a day are
// removed.
TEST(NtaDownload, LeftOverDownloadsOlderThanADayAreRemovedAtStart) {
  TempDir dir;
  const fs::path cache = dir.path() / "nta";
  fs::create_directories(cache);
  for (const char* name : {".download-old1.zip", ".download-old2", ".download-fresh.zip", "13_old_all.csv"})
    write_file(cache / name, "x");
  age(cache / ".download-old1.zip", 2);
  age(cache / ".download-old2", 2);
  age(cache / "13_old_all.csv", 40);
  NtaBulkProvider provider({"http://127.0.0.1:9", cache, "t"});
  // A download of another process may still be writing the fresh one; the stale cache is data.
  EXPECT_EQ(cache_names(cache), (std::vector<std::string>{".download-fresh.zip", "13_old_all.csv"}));
}

// Only nonempty files with the prefecture's 13_ prefix and a .csv ending count. The first file of
// at most 30 days in name order wins; if none is that fresh, the last in name order is used. With
// no file, or with force, one POST downloads 13_new.csv. So a 30-day-old 13_a.csv still beats a
// fresher 13_b.csv.
TEST(NtaCache, LookupRulesAndForce) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, int>> files;  // name, age in days
    bool force;
    std::string expect;  // file used; empty: downloaded
  };
  const std::vector<Case> cases = {
      {"none cached downloads", {}, false, ""},
      {"fresh file used", {{"13_a.csv", 1}}, false, "13_a.csv"},
      {"40-day-old file still used", {{"13_a.csv", 40}}, false, "13_a.csv"},
      {"first fresh in name order", {{"13_a.csv", 40}, {"13_b.csv", 2}, {"13_c.csv", 0}}, false, "13_b.csv"},
      {"all stale: last in name order", {{"13_a.csv", 50}, {"13_b.csv", 45}}, false, "13_b.csv"},
      {"30 days is still fresh", {{"13_a.csv", 30}, {"13_b.csv", 1}}, false, "13_a.csv"},
      {"other prefectures and names ignored", {{"14_a.csv", 0}, {"tokyo.csv", 0}, {"13_x.txt", 0}}, false, ""},
      {"empty file ignored", {{"13_empty.csv", -1}}, false, ""},
      {"force downloads", {{"13_a.csv", 0}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.site.set_file(NtaSiteStandIn::number_of("東京都"), zip::build({{"13_new.csv", nta_line({.name = "新"})}}));
    for (const auto& [name, days] : c.files) {
      // An age of -1 writes an empty file, aged as if new.
      write_file(f.cache() / name, days < 0 ? "" : nta_line({.name = name}));
      age(f.cache() / name, std::max(days, 0));
    }
    const fs::path got = f.provider.ensure_prefecture_csv("東京都", {}, nullptr, c.force);
    EXPECT_EQ(got.filename().string(), c.expect.empty() ? "13_new.csv" : c.expect);
    EXPECT_EQ(f.site.posts.load(), c.expect.empty() ? 1 : 0);
  }
}

// ---- scan ------------------------------------------------------------------------------------

namespace {

// A small Tokyo file covering every filter.
std::string tokyo_file() {
  // Twelve rows in all. Seven appear in an unfiltered listing: five business rows plus kinds 101
  // and 401. Five are skipped by every search: hidden, not latest, closed, a three-cell row and a
  // name of one full-width space. Among the business rows, one has an empty prefecture and postal
  // code, and one writes 髙 in the other byte form.
  std::string s;
  s += nta_line({.number = "1000000000001", .name = "株式会社アルファシステム", .city = "千代田区", .kana = "アルファシステム"});
  s += nta_line({.name = "非表示株式会社", .hidden = "1"});
  s += nta_line({.name = "旧商号株式会社", .latest = "0"});
  s += nta_line({.name = "閉鎖株式会社", .closed = "2020-01-01"});
  s += nta_line({.name = "財務省", .kind = "101"});
  s += nta_line({.number = "1000000000006", .name = "株式会社ABCホールディングス", .city = "港区"});
  s += nta_line({.number = "1000000000007", .name = " 山田不動産株式会社 ", .kind = "302", .city = "新宿区"});
  s += encoding::utf8_to_cp932("1,2,3\r\n");  // short row
  s += nta_line({.name = "　"});                   // blank name
  s += nta_line({.number = "1000000000010", .name = "有限会社ベータ建設", .kind = "302", .pref = "", .city = "港区",
                 .zip = ""});
  // 髙 has two byte forms in code page 932; the file uses the one our encoder does not pick.
  std::string taka = nta_line({.number = "1000000000011", .name = "髙島屋商事株式会社", .kind = "399", .city = "中央区"});
  const std::string enc = encoding::utf8_to_cp932("髙");
  // Picks whichever of the two byte forms the encoder did not produce and swaps it into the name.
  const std::string other = enc == "\xFB\xFC" ? "\xEE\xE0" : "\xFB\xFC";
  taka.replace(taka.find(enc), enc.size(), other);
  s += taka;
  s += nta_line({.number = "1000000000012", .name = "外国会社", .kind = "401"});
  return s;
}

struct ScanCase {
  std::string what;
  SearchQuery q;
  std::vector<std::string> names;
  long long excluded;
};

}  // namespace

TEST(NtaScan, FiltersAsATable) {
  const std::vector<std::string> business = {"301", "302", "303", "304", "305", "399"};
  std::vector<ScanCase> cases;
  // Every case searches Tokyo with limit 100, and set then applies the case's own settings on top.
  auto add = [&](std::string what, auto set, std::vector<std::string> names, long long excluded) {
    SearchQuery q;
    q.prefectures = {"東京都"};
    q.limit = 100;
    set(q);
    cases.push_back({std::move(what), q, std::move(names), excluded});
  };
  const std::vector<std::string> all_business = {"株式会社アルファシステム", "株式会社ABCホールディングス",
                                                 "山田不動産株式会社", "有限会社ベータ建設", "髙島屋商事株式会社"};
  // With no filters the five skipped rows are dropped, while the government and foreign kinds
  // stay.
  add("hidden, not latest, closed skipped; every kind", [](SearchQuery&) {},
      {"株式会社アルファシステム", "財務省", "株式会社ABCホールディングス", "山田不動産株式会社", "有限会社ベータ建設",
       "髙島屋商事株式会社", "外国会社"},
      0);
  add("business kinds", [&](SearchQuery& q) { q.corp_types = business; }, all_business, 0);
  // The keyword is trimmed before matching.
  add("keyword", [](SearchQuery& q) { q.keyword = " 株式会社 "; },
      {"株式会社アルファシステム", "株式会社ABCホールディングス", "山田不動産株式会社", "髙島屋商事株式会社"}, 0);
  add("keyword with a character of two byte forms", [](SearchQuery& q) { q.keyword = "髙島屋"; },
      {"髙島屋商事株式会社"}, 0);
  add("keyword matching nothing", [](SearchQuery& q) { q.keyword = "存在しない"; }, {}, 0);
  // The keyword is tested on the decoded name alone, so a match in the city or in the raw line
  // does not count.
  add("keyword found only outside the name", [](SearchQuery& q) { q.keyword = "千代田"; }, {}, 0);
  add("keyword with a quote, tested on the name alone", [](SearchQuery& q) { q.keyword = "\"アルファ"; }, {}, 0);
  // Empty exclusion words are ignored; the two rows dropped by the other words are counted as
  // excluded.
  add("exclusions counted", [&](SearchQuery& q) {
        q.corp_types = business;
        q.exclude_keywords = {"", "株式会社ABC", "不動産"};
      },
      {"株式会社アルファシステム", "有限会社ベータ建設", "髙島屋商事株式会社"}, 2);
  // City words match part of the city, so 港 finds 港区; the empty word is ignored.
  add("cities", [&](SearchQuery& q) {
        q.corp_types = business;
        q.cities = {"港", "", "新宿"};
      },
      {"株式会社ABCホールディングス", "山田不動産株式会社", "有限会社ベータ建設"}, 0);
  // Rows whose industry is unknown are kept while include_unknown_info is on, so all five business
  // rows stay.
  add("industries with unknown info kept", [&](SearchQuery& q) {
        q.corp_types = business;
        q.industries = {"建設"};
      },
      all_business, 0);
  // With unknown info refused, only rows whose estimated industry matches stay, and the three
  // dropped rows count as excluded.
  add("industries without unknown info", [&](SearchQuery& q) {
        q.corp_types = business;
        q.industries = {"建設", "商社"};
        q.include_unknown_info = false;
      },
      {"有限会社ベータ建設", "髙島屋商事株式会社"}, 3);

  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  write_file(dir.path() / "13_tokyo.csv", tokyo_file());
  // scanned counts all 12 rows, skipped ones included, and the closing message gives the number
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Progress p;
    const auto recs = collect(provider.search(c.q, p.fn()));
    EXPECT_EQ(names_of(recs), c.names);
    EXPECT_EQ(p.last.excluded.value_or(-1), c.excluded);
    EXPECT_EQ(p.messages.back(), "検索完了: " + std::to_string(c.names.size()) + "件");
    EXPECT_EQ(p.last.scanned.value_or(-1), 12);
  }
}

// A keyword scan passes most rows over without splitting them; it must find exactly what a
// plain row-by-row reading finds, and count the same rows, over a file larger than one read
// window with odd rows scattered through it.
TEST(NtaScan, KeywordScanMatchesARowByRowReading) {
  // 4000 filler rows, with the keyword where i % 997 == 5 (rows 5, 1002, 1999, 2996 and 3993) and
  // an odd form chosen by i % 500. Records with quoted line breaks, quotes and the two-form 髙 are
  // slipped in at fixed rows.
  std::string file;
  for (int i = 0; i < 4000; ++i) {
    std::string line = nta_line({.name = (i % 997 == 5 ? "株式会社キーワード" : "株式会社フィラー") + std::to_string(i)}, i);
    switch (i % 500) {
      case 17: line.replace(line.size() - 2, 2, "\n"); break;            // LF alone
      case 18: line.replace(line.size() - 2, 2, "\r"); break;            // CR alone
      case 19: line += "\r\n\n"; break;                                    // empty lines
      case 20: line += encoding::utf8_to_cp932("1,キーワード\r\n"); break;  // short row
      case 21: line.insert(1, "\""); break;                               // quote inside an unquoted field
      case 22: line.replace(line.find("\",", line.find(encoding::utf8_to_cp932("フィラー"))), 1, "\"X"); break;  // text after a closing quote
      default: break;
    }
    file += line;
    if (i == 1500) file += nta_line({.name = "株式会社\r\n改行,キーワード"}, i);
    // 2021 % 500 == 21, so the row just before this one got the stray quote.
    if (i == 2021) file += nta_line({.name = "株式会社\n改行\n二つ"}, i);  // right after a quote inside a field
    if (i == 2500) file += nta_line({.name = "株式会社\"引用\"キーワード"}, i);
    if (i == 3000) file += nta_line({.name = "髙橋キーワード"}, i);
  }
  file += nta_line({.name = "最後のキーワード"});
  file.resize(file.size() - 2);  // no line end at the very end

  // The reference: every record read one by one, the keyword tested on the decoded name.
  const auto rows = csv::parse_all(file);
  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  write_file(dir.path() / "13_tricky.csv", file);
  for (const std::string keyword : {"キーワード", "改行", "引用", "髙橋", "丸の内", "存在しない"}) {
    SCOPED_TRACE(keyword);
    std::vector<std::string> want;
    // Rows with fewer than MIN_COLUMNS cells never match, but they still count toward scanned.
    for (const auto& row : rows) {
      if (row.size() < MIN_COLUMNS) continue;
      const std::string name = text::trim(encoding::cp932_to_utf8(row[C_NAME]));
      if (text::contains(name, keyword)) want.push_back(name);
    }
    SearchQuery q;
    q.prefectures = {"東京都"};
    q.keyword = keyword;
    q.limit = 100000;
    Progress p;
    EXPECT_EQ(names_of(collect(provider.search(q, p.fn()))), want);
    EXPECT_EQ(p.last.scanned.value_or(-1), static_cast<long long>(rows.size()));
  }
  // 512 << 10 is 524288 bytes.
  EXPECT_GT(file.size(), size_t{512} << 10);
}

// The keyword 株式会社 with kinds 301 and 302 leaves three rows. The type comes from the kind code,
// not the name, so the 302 row named 株式会社 maps to 有限会社. The address joins the prefecture, city and
// street cells. The industry is only estimated from the name, employees stay unknown, and the
// source URL is the site's download page.
TEST(NtaScan, RowMappingAndReasons) {
  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  write_file(dir.path() / "13_tokyo.csv", tokyo_file());
  SearchQuery q;
  q.prefectures = {"東京都"};
  q.keyword = "株式会社";
  q.corp_types = {"301", "302"};
  const auto recs = collect(provider.search(q));
  ASSERT_EQ(recs.size(), 3u);
  const CompanyRecord& a = recs[0];
  EXPECT_EQ(a.name, "株式会社アルファシステム");
  EXPECT_EQ(a.corporate_number, "1000000000001");
  EXPECT_EQ(a.corp_type, "株式会社");
  EXPECT_EQ(a.prefecture, "東京都");
  EXPECT_EQ(a.city, "千代田区");
  EXPECT_EQ(a.address, "東京都千代田区丸の内１丁目１－１");
  EXPECT_EQ(a.postal_code, "1000005");
  EXPECT_EQ(a.name_kana, "アルファシステム");
  EXPECT_EQ(a.industry, "IT・ソフトウェア");
  EXPECT_EQ(a.industry_certainty, "推定");
  EXPECT_EQ(a.employees, std::nullopt);
  EXPECT_EQ(a.employees_certainty, "不明");
  EXPECT_EQ(a.source, "nta_bulk");
  EXPECT_EQ(a.source_url, "http://127.0.0.1:9/download/");
  EXPECT_TRUE(a.fetched_at.has_value());
  EXPECT_EQ(a.confidence, "中（公的データ・商号/所在地は確定、業種等は不明）");
  // Measured in code points, not bytes.
  EXPECT_EQ(text::utf8_length(a.confidence), 25u);
  EXPECT_EQ(a.match_reason,
            "所在地: 東京都千代田区 / キーワード「株式会社」が商号に一致 / 商号から業種を推定: IT・ソフトウェア（推定）");
  EXPECT_EQ(recs[1].name, "株式会社ABCホールディングス");
  EXPECT_EQ(recs[1].industry, std::nullopt);
  EXPECT_EQ(recs[1].industry_certainty, "不明");
  EXPECT_EQ(recs[1].match_reason,
            "所在地: 東京都港区 / キーワード「株式会社」が商号に一致 / 業種情報なし（公的データに業種は含まれません）");
  EXPECT_EQ(recs[2].name, "山田不動産株式会社");
  EXPECT_EQ(recs[2].corp_type, "有限会社");
  EXPECT_EQ(recs[0].fetched_at, recs[2].fetched_at);

  // An empty prefecture cell takes the searched prefecture; an empty postal code is absent.
  q.keyword = "ベータ";
  const auto beta = collect(provider.search(q));
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].prefecture, "東京都");
  // The address is built from the cells, so the empty prefecture cell is missing from it even
  // though the record's prefecture is filled.
  EXPECT_EQ(beta[0].address, "港区丸の内１丁目１－１");
  EXPECT_EQ(beta[0].postal_code, std::nullopt);
  EXPECT_EQ(beta[0].match_reason.substr(0, std::string("所在地: 港区 /").size()), "所在地: 港区 /");
}

// A byte pair that is not CP932 becomes two replacement characters. The empty line and the
// unclosed quote yield no record, so the two good rows come out and the scan completes normally.
TEST(NtaScan, InvalidBytesAndOddRowsNeverFailTheScan) {
  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  std::string s = nta_line({.name = "株式会社正常"});
  std::string bad = nta_line({.name = "XX株式会社"});
  bad.replace(bad.find("XX"), 2, "\x81\xFF");  // not a CP932 character
  s += bad;
  s += "\r\n\"unterminated,1,2\r\n";  // an empty line, then a quote never closed
  write_file(dir.path() / "13_t.csv", s);
  SearchQuery q;
  q.prefectures = {"東京都"};
  Progress p;
  const auto recs = collect(provider.search(q, p.fn()));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].name, "\xEF\xBF\xBD\xEF\xBF\xBD株式会社");
  EXPECT_EQ(p.messages.back(), "検索完了: 2件");
}

// Only Hokkaido is cached, holding the Tokyo rows. The limit of 2 is reached at row 5, since rows
// 2 to 4 are skipped, so scanned is 5. The closing message reports the fetched count in place of
// the completion message, and no other prefecture is downloaded.
TEST(NtaScan, LimitReachedMidFileEndsWithTheLimitMessageAndDownloadsNothingElse) {
  Fixture f;
  write_file(f.cache() / "01_hokkaido.csv", tokyo_file());
  SearchQuery q;  // all 47 prefectures
  q.limit = 2;
  Progress p;
  RecordStream s = f.provider.search(q, p.fn());
  EXPECT_TRUE(p.messages.empty());  // nothing happens before the first pull
  const auto recs = collect(std::move(s));
  EXPECT_EQ(names_of(recs), (std::vector<std::string>{"株式会社アルファシステム", "財務省"}));
  EXPECT_EQ(p.messages.back(), "2件を取得しました");
  EXPECT_EQ(p.last.fetched, 2);
  EXPECT_EQ(p.last.scanned, 5);
  EXPECT_EQ(std::count(p.messages.begin(), p.messages.end(), "検索完了: 2件"), 0);
  EXPECT_EQ(f.site.page_hits.load(), 0);
}

// Prefectures run in code order: the two cached files are read, Iwate is downloaded, and Miyagi,
// absent from the page, reports its failure and the scan moves on. Only Iwate's download posts the
// form, so posts is 1.
TEST(NtaScan, AllPrefecturesInCodeOrderWithFailuresReportedAndSkipped) {
  Fixture f;
  // Only Hokkaido and Aomori are cached; Iwate downloads; the rest are missing from the page.
  write_file(f.cache() / "01_a.csv", nta_line({.name = "北の会社", .pref = "北海道"}));
  write_file(f.cache() / "02_a.csv", nta_line({.name = "青森の会社", .pref = "青森県"}));
  std::vector<std::string> omit(refdata::PREFECTURES.begin() + 3, refdata::PREFECTURES.end());
  f.site.set_page(NtaSiteStandIn::default_page(omit));
  f.site.set_file(NtaSiteStandIn::number_of("岩手県"), zip::build({{"03_iwate.csv", nta_line({.name = "岩手の会社", .pref = "岩手県"})}}));
  SearchQuery q;
  Progress p;
  const auto recs = collect(f.provider.search(q, p.fn()));
  EXPECT_EQ(names_of(recs), (std::vector<std::string>{"北の会社", "青森の会社", "岩手の会社"}));
  ASSERT_GE(p.messages.size(), 6u);
  EXPECT_EQ(p.messages[0], "北海道のデータを検索中…");
  EXPECT_EQ(p.messages[1], "青森県のデータを検索中…");
  EXPECT_EQ(p.messages[2], "岩手県の法人番号データをダウンロード中…");
  EXPECT_EQ(p.messages[3], "岩手県のデータを検索中…");
  EXPECT_EQ(p.messages[4], "宮城県の法人番号データをダウンロード中…");
  EXPECT_EQ(p.messages[5], "宮城県のデータ取得に失敗: 宮城県のダウンロードファイルが見つかりませんでした。");
  EXPECT_EQ(p.messages.back(), "検索完了: 3件");
  EXPECT_EQ(f.site.posts.load(), 1);
}

// Progress is reported every 20000 scanned rows, counted across prefectures. Hokkaido's 15000 rows
// plus 5000 of Aomori reach 20000 inside Aomori, so the message names Aomori. The names 青1,
// 青10–19, 青100–199 and 青1000–1999 match 青1: 1 + 10 + 100 + 1000 = 1111, all found by then.
TEST(NtaScan, ScanMessageEvery20000RowsAcrossPrefectures) {
  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  std::string a, b;
  for (int i = 0; i < 15000; ++i) a += nta_line({.name = "株式会社北" + std::to_string(i)}, i);
  for (int i = 0; i < 10000; ++i) b += nta_line({.name = "株式会社青" + std::to_string(i)}, i);
  write_file(dir.path() / "01_h.csv", a);
  write_file(dir.path() / "02_a.csv", b);
  SearchQuery q;
  q.prefectures = {"北海道", "青森県"};
  q.keyword = "青1";
  q.limit = 100000;
  Progress p;
  const auto recs = collect(provider.search(q, p.fn()));
  EXPECT_EQ(p.messages, (std::vector<std::string>{"北海道のデータを検索中…", "青森県のデータを検索中…",
                                                  "青森県: 20,000件走査 / 1111件抽出", "検索完了: 1111件"}));
  EXPECT_EQ(recs.size(), 1111u);
}

TEST(NtaScan, StopSignalAndEarlyEndRelease) {
  TempDir dir;
  NtaBulkProvider provider({"http://127.0.0.1:9", dir.path(), "t"});
  write_file(dir.path() / "13_t.csv", tokyo_file());
  SearchQuery q;
  q.prefectures = {"東京都", "神奈川県"};
  StopSignal stop{false};
  Progress p;
  RecordStream s = provider.search(q, p.fn(), &stop);
  ASSERT_TRUE(s.next().has_value());
  stop = true;
  EXPECT_FALSE(s.next().has_value());
  // After the stop the stream ends without a closing message, and Kanagawa is never read.
  EXPECT_EQ(p.messages, std::vector<std::string>{"東京都のデータを検索中…"});  // no closing message

  // Dropping a stream mid-file closes the file: the cache can be removed under Linux anyway,
  // so check the open descriptors instead.
  auto open_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = open_fds();
  {
    RecordStream t = provider.search(q);
    ASSERT_TRUE(t.next().has_value());
    // A stream paused inside a file holds one descriptor, which is released when the stream is
    // destroyed.
    EXPECT_EQ(open_fds(), before + 1);
  }
  EXPECT_EQ(open_fds(), before);
}
