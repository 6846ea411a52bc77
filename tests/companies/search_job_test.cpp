// The company merge, the enrichment copy and the search job's run, in-process over a fresh
// database, with a scripted provider standing in for a real source.
#include <gtest/gtest.h>

#include "app/companies/merge.h"
#include "app/base/models.h"
#include "app/sources/provider.h"
#include "app/companies/search_job.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/search_scripted.h"

using namespace voramo;
using providers::CompanyRecord;
using voramo::testing::TestDatabase;
using namespace voramo::testing::scripted;

namespace {

// Logs of this program go to its own folder, not the user's.
class QuietEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test: points the program's data and log folders into a fresh temporary
  // folder and turns console logging off, all through environment variables, so whatever the code
  // under test writes stays in that folder.
  void SetUp() override {
    // Held in a member so the folder lives as long as the environment object rather than ending
    // with SetUp.
    dir_ = std::make_unique<voramo::testing::TempDir>();
    ::setenv("KELVARO_DATA_DIR", (dir_->path() / "data").c_str(), 1);
    ::setenv("KELVARO_LOG_DIR", (dir_->path() / "logs").c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  }

 private:
  std::unique_ptr<voramo::testing::TempDir> dir_;
};
// Registered during static initialization, before the tests run; gtest takes ownership of the
// object and calls its SetUp first.
const auto* const quiet_env = ::testing::AddGlobalTestEnvironment(new QuietEnvironment);

}  // namespace

// ---- company merge ----------------------------------------------------------------------------

TEST(CompanyMerge, MatchesByNumberThenByNameAndPrefectureAndKeepsStoredValues) {
  // Each test opens its own TestDatabase, so counts such as the two companies at the end start
  // from an empty table.
  TestDatabase db;
  auto s = models::session_scope();

  // No corporate number, and the database is empty, so this first merge can only create a new
  // company.
  CompanyRecord first = rec("株式会社アルファ", std::nullopt, "東京都");
  first.industry = "製造";
  first.industry_certainty = "確定";
  first.website = "https://www.alpha.example.jp/";
  first.employees = 0;
  first.employees_certainty = "確定";
  // The underscored fields come through onto the company as send_method and memo, checked below.
  first._send_method = "form";
  first._memo = "展示会で名刺交換";
  const auto a = search::upsert_company(s, first);
  ASSERT_TRUE(a.id);
  EXPECT_EQ(a.size_bucket, "individual");  // 0 employees is a count, not an absence
  EXPECT_EQ(a.domain, "alpha.example.jp");
  EXPECT_EQ(a.send_method, "form");

  // Same name and prefecture, now with a number and without industry: the stored company gets
  // the number, keeps its industry, website and memo, and its name follows the record.
  CompanyRecord second = rec("株式会社アルファ", "1234567890123", "東京都");
  // The city is set to empty text on purpose; the stored company still has no city afterwards.
  second.city = "";
  const auto b = search::upsert_company(s, second);
  // Matched by name and prefecture, since the stored company had no number to match on yet.
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.corporate_number, "1234567890123");
  EXPECT_EQ(b.industry, "製造");
  EXPECT_EQ(b.industry_certainty, "確定");
  EXPECT_EQ(b.memo, "展示会で名刺交換");
  EXPECT_FALSE(b.city) << "empty text never replaces a value";

  // By number, whatever the name: an estimate replaces the industry and its certainty.
  CompanyRecord third = rec("株式会社アルファ製作所", "1234567890123", "大阪府");
  third.industry = "機械";
  third.industry_certainty = "推定";
  const auto c = search::upsert_company(s, third);
  EXPECT_EQ(c.id, a.id);
  EXPECT_EQ(c.name, "株式会社アルファ製作所");
  EXPECT_EQ(c.industry, "機械");
  EXPECT_EQ(c.industry_certainty, "推定");
  // Unchanged because this record says nothing about employees.
  EXPECT_EQ(c.employees_certainty, "確定");

  // An absent prefecture matches only a company without one.
  const auto d = search::upsert_company(s, rec("株式会社アルファ製作所", std::nullopt, std::nullopt));
  EXPECT_NE(d.id, a.id);
  // The same prefecture-less record now finds the company just created, so repeating a merge does
  // not add rows.
  const auto e = search::upsert_company(s, rec("株式会社アルファ製作所", std::nullopt, std::nullopt));
  EXPECT_EQ(e.id, d.id);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM companies"), 2);
  EXPECT_EQ(e.safety_status, "未判定");
}

// Works on in-memory Company objects only; no database is opened.
TEST(CompanyMerge, EnrichmentFillsOnlyGapsAndARefusalBlocks) {
  models::Company c;
  c.name = "株式会社ベータ";
  c.website = "https://www.beta.localhost/";
  c.phone = "03-1111-2222";
  enrich::EnrichResult found;
  found.email = "info@beta.localhost";
  found.contact_form_url = "https://www.beta.localhost/contact";
  found.phone = "06-9999-0000";
  found.description = "ベータの公式サイト";
  // Gaps are filled (email, form URL, description) while the phone already held is kept and the
  // found one is dropped.
  search::apply_enrichment(c, found);
  EXPECT_EQ(c.email, "info@beta.localhost");
  EXPECT_EQ(c.contact_form_url, "https://www.beta.localhost/contact");
  EXPECT_EQ(c.phone, "03-1111-2222");
  EXPECT_EQ(c.description, "ベータの公式サイト");
  // No refusal text was found, so no safety status is set.
  EXPECT_FALSE(c.safety_status);

  models::Company mailonly;
  mailonly.name = "株式会社ガンマ";
  found = {};
  found.email = "info@gamma.localhost";
  found.no_solicitation = "営業目的のお問い合わせはご遠慮";
  search::apply_enrichment(mailonly, found);
  // With no website, the domain is taken from the part of the mail address after the @.
  EXPECT_EQ(mailonly.domain, "gamma.localhost");
  EXPECT_EQ(mailonly.safety_status, "送信不可");
  EXPECT_EQ(mailonly.safety_reason, "公式サイトに営業お断りの記載があります（営業目的のお問い合わせはご遠慮）");
}

// ---- the job's run ----------------------------------------------------------------------------

TEST(SearchJobRun, RanksCountsAndDuplicatesWithAndWithoutExclusion) {
  TestDatabase db;
  const std::vector<CompanyRecord> records = {
      rec("株式会社イチ", "1000000000001"), rec("株式会社ニ", "1000000000002"),
      rec("株式会社イチ", "1000000000001"),  // the same company again
      rec("株式会社サン", std::nullopt)};

  // Duplicates are excluded by default: the second イチ counts as scanned and excluded, leaving
  // three results out of four records.
  auto excl = run_job(std::make_shared<ScriptedProvider>("scripted", records), query());
  EXPECT_EQ(excl.run.status, "done");
  EXPECT_EQ(excl.run.phase, "完了");
  EXPECT_EQ(excl.run.scanned, 4);
  EXPECT_EQ(excl.run.fetched, 3);
  EXPECT_EQ(excl.run.excluded, 1);
  EXPECT_TRUE(excl.run.finished_at);
  ASSERT_EQ(excl.results.size(), 3u);
  // Ranks start at 1 and follow the order of the results.
  EXPECT_EQ(excl.results[0].first, 1);
  EXPECT_EQ(excl.results[2].first, 3);

  auto q = query();
  q.exclude_duplicates = false;
  // Without exclusion, the repeated record becomes a fourth result that points at the same company
  // as the first.
  auto all = run_job(std::make_shared<ScriptedProvider>("scripted", records), q);
  EXPECT_EQ(all.run.fetched, 4);
  EXPECT_EQ(all.run.excluded, 0);
  ASSERT_EQ(all.results.size(), 4u);
  EXPECT_EQ(all.results[2].second, all.results[0].second) << "merged again, second result with the next rank";
  EXPECT_EQ(all.results[2].first, 3);
  // Both runs share one database: the second run merged into the rows from the first, so the table
  // still holds three companies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 3);

  auto s = models::session_scope();
  // The newest search.finish entry belongs to the second run; its detail repeats that run's id and
  // counters.
  const auto finish = models::first<models::AuditLog>(s, "WHERE action = 'search.finish' ORDER BY id DESC");
  ASSERT_TRUE(finish);
  EXPECT_EQ(json::loads(*finish->detail),
            json::loads(R"({"search_run_id": )" + std::to_string(*all.run.id) +
                        R"(, "scanned": 4, "fetched": 4, "excluded": 0})"));
}

TEST(SearchJobRun, RequirementsSkipButKeepTheMergeAndTheLimitCountsResults) {
  TestDatabase db;
  std::vector<CompanyRecord> records;
  for (int i = 1; i <= 12; ++i) {
    // Twelve distinct numbers; only records 4, 8 and 12 get a mail address, so three of them meet
    // require_email.
    CompanyRecord r = rec("株式会社テスト" + std::to_string(i), std::to_string(2000000000000LL + i));
    if (i % 4 == 0) r.email = "info@test" + std::to_string(i) + ".localhost";
    records.push_back(r);
  }
  // The limit of 10 counts results, not records, so all twelve are read to find only three
  // results.
  auto q = query(10);
  q.require_email = true;
  auto none = run_job(std::make_shared<ScriptedProvider>("scripted", records), q);
  EXPECT_EQ(none.run.status, "done");
  EXPECT_EQ(none.run.fetched, 3);
  EXPECT_EQ(none.run.excluded, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 12) << "skipped companies stay merged";
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE safety_status = '未判定'"), 0) << "and evaluated";

  // A provider that stops after `limit` records of which some are skipped: fewer results.
  std::vector<CompanyRecord> ten(records.begin(), records.begin() + 10);
  q = query(10);
  q.require_website = true;
  // Only indices 0, 4 and 8 get a website, so three of the ten records pass.
  for (int i : {0, 4, 8}) ten[i].website = "https://www.t" + std::to_string(i) + ".localhost/";
  auto some = run_job(std::make_shared<ScriptedProvider>("scripted", ten), q);
  EXPECT_EQ(some.run.fetched, 3);
  EXPECT_EQ(some.results.size(), 3u);

  // The limit ends the loop at the job's own count.
  auto limited = run_job(std::make_shared<ScriptedProvider>("scripted", records), query(5));
  EXPECT_EQ(limited.run.fetched, 5);
  EXPECT_EQ(limited.run.scanned, 5);
}

TEST(SearchJobRun, FailuresEndTheRunKeepingWhatWasStored) {
  TestDatabase db;
  const std::vector<CompanyRecord> records = {rec("株式会社甲", "3000000000001"), rec("株式会社乙", "3000000000002"),
                                              rec("株式会社丙", "3000000000003")};
  // The scripted provider fails after two records; the two companies already merged and ranked
  // remain.
  auto failing = run_job(std::make_shared<ScriptedProvider>("scripted", records, 2), query());
  EXPECT_EQ(failing.run.status, "failed");
  EXPECT_EQ(failing.run.phase, "失敗");
  EXPECT_EQ(failing.run.error, "台本の提供元が応答しません");
  EXPECT_TRUE(failing.run.finished_at);
  EXPECT_EQ(failing.results.size(), 2u) << "results committed before the failure stay";

  // An unavailable provider fails the run before any record, with its reason as the run's error.
  auto off = run_job(std::make_shared<Unavailable>(), query());
  EXPECT_EQ(off.run.status, "failed");
  EXPECT_EQ(off.run.error, "トークンが未設定です");

  // The error names this key as an unknown data source.
  const long long id = new_run("csv_import");
  search::SearchJob(id, "csv_import", query(), false).run();
  EXPECT_EQ(load_run(id).error, "未知のデータ提供元: csv_import");

  // A long failure text is cut to 1000 characters.
  std::string long_message;
  for (int i = 0; i < 1200; ++i) long_message += "長";
  // A provider that is never available and whose reason is the 1200-character text.
  class Long : public providers::Provider {
   public:
    explicit Long(std::string m) : Provider(info_for("scripted_long")), m_(std::move(m)) {}
    bool available() const override { return false; }
    std::string unavailable_reason() const override { return m_; }
    std::string m_;
  };
  auto cut = run_job(std::make_shared<Long>(long_message), query());
  // Measured in characters: each 長 takes three bytes in UTF-8, so a cut at 1000 bytes would fail
  // this check.
  EXPECT_EQ(text::utf8_length(cut.run.error.value_or("")), 1000u);
  // None of the failed runs in this test wrote a search.finish entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'search.finish'"), 0);
}

TEST(SearchJobRun, AStopBetweenRecordsEndsStoppedWithTheResultsSoFar) {
  TestDatabase db;
  std::vector<CompanyRecord> records;
  for (int i = 1; i <= 6; ++i) records.push_back(rec("株式会社停止" + std::to_string(i), std::to_string(4000000000000LL + i)));
  auto p = std::make_shared<ScriptedProvider>("scripted_stop", records);
  // Registered under its key so that SearchJob can find the provider by that key.
  providers::register_provider(p);
  const long long id = new_run(p->key());
  auto job = std::make_shared<search::SearchJob>(id, p->key(), query(), false);
  // Once registered, the job can be reached by its run id; an id with no job gives nullptr.
  search::register_job(job);
  EXPECT_EQ(search::get_job(id), job);
  EXPECT_EQ(search::get_job(id + 1000), nullptr);
  // The stop is requested while the record at index 3 is handed over; that record is not stored,
  // leaving the three results from indices 0 to 2.
  p->on_record = [&](size_t i) {
    if (i == 3) search::get_job(id)->stop();
  };
  job->run();
  const auto run = load_run(id);
  EXPECT_EQ(run.status, "stopped");
  EXPECT_EQ(run.phase, "停止しました");
  EXPECT_EQ(results_of(id).size(), 3u);
}

// The same failure in many places is one line naming the places and their count.
TEST(SearchJobRun, IdenticalWarningsFoldIntoOneLineWithTheirCount) {
  TestDatabase db;
  auto p = std::make_shared<ScriptedProvider>("scripted_fold", std::vector<CompanyRecord>{rec("株式会社一件", "5000000000001")});
  // At the first record, five prefectures report the same warning and one reports a different one.
  p->on_progress = [&](size_t i, const providers::ProgressFn& progress) {
    if (i != 0) return;
    for (const char* pref : {"北海道", "青森県", "岩手県", "宮城県", "秋田県"}) {
      providers::ProgressCounts c;
      c.warning = "接続できません";
      c.warning_about = pref;
      progress(std::string(pref) + "のデータ取得に失敗: 接続できません", c);
    }
    providers::ProgressCounts other;
    other.warning = "zip が壊れています";
    other.warning_about = "山形県";
    progress("山形県のデータ取得に失敗: zip が壊れています", other);
  };
  providers::register_provider(p);
  const long long id = new_run(p->key());
  std::make_shared<search::SearchJob>(id, p->key(), query(25), false)->run();
  const auto run = load_run(id);
  EXPECT_EQ(run.status, "done");
  // The five places sharing a warning fold into one line that names the first three, adds "ほか2件"
  // for the other two and gives the total of 5 in parentheses; the single Yamagata warning keeps
  // its own line.
  EXPECT_EQ(run.error, "北海道・青森県・岩手県ほか2件のデータ取得に失敗（5件）: 接続できません\n"
                       "山形県のデータ取得に失敗: zip が壊れています");
}

TEST(SearchJobRun, CountersAddUpAndUnreadPrefecturesStayAsWarnings) {
  TestDatabase db;
  std::vector<CompanyRecord> records;
  for (int i = 1; i <= 6; ++i) {
    CompanyRecord r = rec("株式会社計数" + std::to_string(i), std::to_string(4000000000000LL + i));
    // Only records 2, 4 and 6 get a mail address, so three records pass require_email.
    if (i % 2 == 0) r.email = "info@count" + std::to_string(i) + ".localhost";
    records.push_back(r);
  }
  auto p = std::make_shared<ScriptedProvider>("scripted_counts", records);
  const std::string warning = "北海道のデータ取得に失敗: 接続できません";
  std::string phase_mid;
  // Captured by reference because it is assigned after the callback is built but before the run
  // starts.
  long long run_id = 0;
  p->on_progress = [&](size_t i, const providers::ProgressFn& progress) {
    if (i == 0) {
      providers::ProgressCounts c;
      c.warning = warning;
      progress(warning, c);
    }
    // The provider has read 1,000 rows and passed over 7 of them; it handed over 4 records, of
    // which the job kept 2 (the others lack a mail address).
    if (i == 4) {
      progress("東京都: 1,000件走査 / 4件抽出", {1000, 4, 7, std::nullopt});
      // Read from the database mid-run: the job replaces the provider's extracted count with its
      // own result count, which is 2 here (companies 2 and 4).
      phase_mid = load_run(run_id).phase.value_or("");
    }
  };
  providers::register_provider(p);
  run_id = new_run(p->key());
  auto q = query(25);
  q.require_email = true;
  std::make_shared<search::SearchJob>(run_id, p->key(), q, false)->run();
  const auto run = load_run(run_id);

  EXPECT_EQ(phase_mid, "東京都: 1,000件走査 / 結果 2件");
  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(run.phase, "完了");
  // Scanned takes the 1000 rows the source reported instead of the six records it handed over.
  EXPECT_EQ(run.scanned, 1000) << "rows read, not records kept";
  EXPECT_EQ(run.fetched, 3);
  // 7 rows passed over by the source plus the 3 records (1, 3 and 5) the job skipped for lacking a
  // mail address.
  EXPECT_EQ(run.excluded, 7 + 3);
  // The run ends done, but the prefecture warning stays in the error field.
  EXPECT_EQ(run.error, warning) << "a skipped prefecture is not lost behind 完了";
  EXPECT_EQ(results_of(run_id).size(), 3u);
}
