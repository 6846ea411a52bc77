// Reason codes where they are stored and read: the start-up migration of a database made by the
// previous version, the history filter and the dashboard's count of the day.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/records/records.h"
#include "platform/sqlite.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kLegacyDb = voramo::testing::tests_dir() / "fixtures" / "legacy" / "voramo_before_reason_codes.db";

std::set<std::string> columns(const std::string& db, const std::string& table) {
  sqlite::Connection c(db);
  auto st = c.prepare("PRAGMA table_info(" + table + ")");
  std::set<std::string> out;
  while (st.step()) out.insert(st.get_text(1));
  return out;
}

models::SendResult skip_row(const std::string& code, const std::string& sent_at) {
  models::SendResult r;
  r.company_name = "テスト株式会社";
  r.method = "email";
  r.result = "skipped";
  r.dry_run = false;
  r.reason_code = code;
  r.sent_at = sent_at;
  return r;
}

}  // namespace

TEST(Migration, ADatabaseOfThePreviousVersionKeepsItsDataAndGainsTheCodes) {
  TempDir dir;
  const std::string db = (dir.path() / "voramo.db").string();
  fs::copy_file(kLegacyDb, db);
  ASSERT_FALSE(columns(db, "send_results").count("reason_code"));

  models::reset_engine();
  {
    ScopedEnv env({{"DATABASE_URL", "sqlite:///" + db}});
    config::reload_settings();
    models::init_db();
    models::init_db();  // the next start finds nothing to add
    for (const char* table : {"send_results", "campaign_targets", "runs"})
      EXPECT_TRUE(columns(db, table).count("reason_code")) << table;

    auto s = models::session_scope();
    EXPECT_EQ(s.count("SELECT count(*) FROM companies"), 4);
    EXPECT_EQ(s.count("SELECT count(*) FROM campaigns"), 1);
    EXPECT_EQ(s.count("SELECT count(*) FROM suppression"), 1);
    const auto old_rows = models::select<models::SendResult>(s, "ORDER BY id");
    ASSERT_FALSE(old_rows.empty());
    for (const auto& r : old_rows) EXPECT_FALSE(r.reason_code.has_value()) << *r.id;
    const auto real = models::first<models::SendResult>(s, "WHERE dry_run = 0 AND result = 'success'");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->message_id, "<fixture-1@voramo-sample.jp>");
    EXPECT_EQ(s.count("SELECT count(*) FROM sqlite_master WHERE name = 'ix_send_results_reason_code'"), 1);

    // New rows carry codes beside the old ones, and the history finds them by code.
    auto row = skip_row("suppressed.email", clock::utcnow_text());
    models::insert(s, row);
    s.commit();
    records::HistoryFilter f;
    f.reason_code = "suppressed.email";
    const auto page = records::history(s, f);
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(records::send_result_dict(page.results[0])["reason_code"], "suppressed.email");
    EXPECT_EQ(records::send_result_dict(old_rows[0])["reason_code"], nullptr);
    s.close();
    models::reset_engine();
  }
  config::reload_settings();
}

TEST(ReasonsToday, CountsTheDayInTheSettingsZone) {
  TestDatabase db;
  auto s = models::session_scope();
  // Now is 12:00 in Japan on 2026-12-16; the Japanese day began at 15:00 UTC the day before.
  const auto now = *clock::parse_db_time("2026-12-16 03:00:00");
  for (auto [code, at] : std::vector<std::pair<const char*, const char*>>{
           {"limit.per_domain", "2026-12-15 15:30:00.000000"},  // 00:30 in Japan: today
           {"limit.per_domain", "2026-12-16 02:00:00.000000"},
           {"suppressed.email", "2026-12-16 02:10:00.000000"},
           {"suppressed.email", "2026-12-15 14:30:00.000000"},  // 23:30 in Japan the day before
       }) {
    auto r = skip_row(code, at);
    models::insert(s, r);
  }
  models::Run stopped;
  stopped.status = "stopped";
  stopped.reason_code = "calendar.holiday";
  stopped.started_at = "2026-12-16 01:00:00.000000";
  models::insert(s, stopped);
  models::Run earlier = stopped;
  earlier.id.reset();
  earlier.started_at = "2026-12-14 01:00:00.000000";
  models::insert(s, earlier);
  s.commit();

  EXPECT_EQ(records::reasons_today(s, app_settings::AppSettings::from_document(Json::object()), now), Json::parse(R"([
      {"code": "limit.per_domain", "label": "同一ドメインへの1日の送信上限", "count": 2},
      {"code": "calendar.holiday", "label": "祝日", "count": 1},
      {"code": "suppressed.email", "label": "配信停止リスト（メールアドレス）", "count": 1}])"));
  // In UTC the day began at 00:00 UTC: the 15:30 row belongs to yesterday.
  EXPECT_EQ(records::reasons_today(s, app_settings::AppSettings::from_document(Json{{"timezone", "UTC"}}), now)[0]["count"], 1);
  EXPECT_EQ(records::dashboard(s, app_settings::AppSettings::from_document(Json::object()), false).contains("reasons_today"), true);
}
