// Records and status endpoints against a real server process: health, runs, history and its
// CSV, dashboard and daily figures, suppression list, audit trail, backup and evidence files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/base/desktop_user.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/zip.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;
namespace fs = std::filesystem;

namespace {

// Percent-encodes text for a query string, keeping ASCII letters, digits and - _ . ~ unchanged.
// Every other byte becomes % and two upper-case hex digits, and that includes '/', '@' and each
// byte of a multi-byte UTF-8 character. For '%' (0x25), c >> 4 is 2 and c & 15 is 5, giving "%25";
// '@' gives "%40".
std::string enc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F non-negative, which std::isalnum needs and
  // which keeps c >> 4 inside the 16-entry table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes rows straight into the server's database (committed, so the server sees them).
class Db {
 public:
  explicit Db(const ServerProcess& server) : db_(server) {}
  // Inserts a finished run with no campaign and fixed start and heartbeat times, then returns the
  // new row id. dry_run is stored as 0 or 1. Counters are stored as given, so a test can store
  // text that is not valid JSON.
  long long run(const std::string& mode = "manual", bool dry_run = false, const std::string& counters = "{}") {
    return db_.insert(
        "INSERT INTO runs (campaign_id, mode, status, dry_run, counters_json, started_at, heartbeat_at) "
        "VALUES (NULL, ?, 'done', ?, ?, '2025-03-01 00:00:00.000000', '2025-03-01 00:00:00.000000')",
        {mode, static_cast<long long>(dry_run), counters});
  }
  // Defaults for one send result, so a test sets only the fields it checks. Designated
  // initializers must follow this declaration order: {.company, .result, .sent_at} is valid, but
  // .sent_at written before .result does not compile.
  struct Row {
    // Left unset, the row belongs to no run and run_id is stored as NULL.
    std::optional<long long> run_id = std::nullopt;
    std::string company, method = "email", result = "success";
    bool dry_run = false;
    std::string sent_at = "2025-03-10 10:00:00.000000";
    std::string subject = "ご挨拶";
    std::optional<std::string> error_ja = std::nullopt;
    // An empty string means no evidence and is stored as NULL rather than as empty text.
    std::string evidence_json = "";
  };
  // Inserts one send result with a fixed destination, body and retry count of zero, and returns
  // the new row id. Unset optional fields go in as an empty db::Value, that is NULL.
  long long result(const Row& r) {
    return db_.insert(
        "INSERT INTO send_results (run_id, company_name, method, destination, subject, body, result, error_ja, "
        "retry_count, dry_run, sent_at, evidence_json) VALUES (?, ?, ?, 'info@alpha.localhost', ?, '本文', ?, ?, 0, ?, ?, ?)",
        {r.run_id ? db::Value(*r.run_id) : db::Value(), r.company, r.method, r.subject, r.result,
         r.error_ja ? db::Value(*r.error_ja) : db::Value(), static_cast<long long>(r.dry_run), r.sent_at,
         r.evidence_json.empty() ? db::Value() : db::Value(r.evidence_json)});
  }
  void exec(const std::string& sql) { db_.exec(sql); }
  std::vector<std::string> column(const std::string& sql) { return db_.column(sql); }

 private:
  ServerDatabase db_;
};

// Keeps the ids in the order the server returned them, so each comparison checks ordering as well
// as membership.
std::vector<long long> ids_of(const Json& results) {
  std::vector<long long> out;
  for (const auto& r : results) out.push_back(r["id"].get<long long>());
  return out;
}

}  // namespace

TEST(RecordsApi, HealthAndDashboardCountWhatIsStored) {
  ServerProcess server;
  Db db(server);
  // These two companies plus the ten added below give the dashboard's company count of 12.
  db.exec("INSERT INTO companies (name) VALUES ('株式会社アルファ'), ('株式会社ベータ')");
  db.exec("INSERT INTO campaigns (name, mode, status) VALUES ('春', 'approval', 'draft')");
  // One target per status: only pending, generated and approved are still planned.
  const char* statuses[] = {"pending", "generated", "approved", "sending", "sent", "skipped", "rejected",
                            "failed",  "review",    "unknown"};
  // On a fresh database C1..C10 receive ids 3..12, which is why the targets below use company id i
  // + 3.
  for (int i = 1; i <= 10; ++i) db.exec("INSERT INTO companies (name) VALUES ('C" + std::to_string(i) + "')");
  // Each status gets exactly one target, so the dashboard's planned count of 3 can come only from
  // pending, generated and approved.
  for (int i = 0; i < 10; ++i)
    db.exec(text::format("INSERT INTO campaign_targets (campaign_id, company_id, status) VALUES (1, %d, '%s')", i + 3,
                         statuses[i]));
  // Rows stamped with this time fall inside the current hour and day. Rows left with Row's default
  // sent_at do not.
  const std::string now = clock::utcnow_text();
  db.result({.company = "A", .result = "success", .sent_at = now});
  db.result({.company = "A", .method = "form", .result = "unknown", .sent_at = now});
  // Only the success and unknown rows are real sends stamped now. The dry run is excluded, and the
  // failed and skipped rows keep the default time, so today's real count is 2 and 50 - 2 = 48
  // remain.
  db.result({.company = "B", .result = "dry_run", .dry_run = true, .sent_at = now});
  db.result({.company = "B", .method = "form", .result = "failed"});
  db.result({.company = "B", .method = "none", .result = "skipped"});
  db.exec("INSERT INTO suppression (kind, value, source) VALUES ('domain', 'x.jp', 'manual')");

  auto r = server.get("/health");
  ASSERT_EQ(r.status, 200) << r.body;
  Json h = r.json();
  std::vector<std::string> keys;
  // Keys are collected as iteration yields them, so the comparison also fixes the order in which
  // the health object lists them.
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "time", "mode", "default_dry_run", "emergency_stop",
                                            "configured", "smtp", "remaining_today"}));
  EXPECT_EQ(h["status"], "ok");
  // The time must carry an explicit UTC offset rather than a bare local time.
  EXPECT_TRUE(text::ends_with(h["time"].get<std::string>(), "+00:00"));
  EXPECT_EQ(h["mode"], "dry_run");
  EXPECT_EQ(h["emergency_stop"], false);
  EXPECT_EQ(h["remaining_today"], 48) << "two real sends of the 50 a day";

  r = server.get("/api/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = r.json();
  // Whether the calendar pauses sending depends on the hour the test runs: its shape only.
  ASSERT_TRUE(d.contains("sending_pause"));
  if (!d["sending_pause"].is_null()) EXPECT_TRUE(d["sending_pause"]["text"].is_string()) << d.dump();
  // Removing the hour-dependent key lets the rest of the object be compared exactly.
  d.erase("sending_pause");
  // Worked figures: companies 2 + 10 = 12. Planned is 3, from pending, generated and approved.
  // email 2 and form 2 count rows by method, and the "none" row counts in neither. success,
  // failed, unknown and dry_run are one each across all rows, not only today's. sent_counts 2 are
  // the two real sends stamped now.
  const Json expected = Json::parse(R"({"companies": 12, "planned": 3, "success": 1, "failed": 1, "review": 0,
      "unknown": 1, "dry_run": 1, "email": 2, "form": 2, "suppression": 1, "remaining_today": 48,
      "sent_counts": {"day": 2, "hour": 2}, "mode": "dry_run", "auto_send_enabled": false, "emergency_stop": false,
      "reasons_today": [],
      "bounces": {"window_days": 7, "sends": 1, "hard_bounces": 0, "rate": 0.0, "rate_text": "0.0%", "threshold": 0.03,
                  "above": false, "paused": false, "reason_code": null, "message": null, "confirmed_at": null}})");
  EXPECT_EQ(d, expected);

  // A stored rate replaces the default limit.
  ASSERT_EQ(server.put_json("/api/settings", {{"settings", {{"rate", {{"daily_limit", 5}}}}}}).status, 200);
  // With a limit of 5 and the same two real sends, 5 - 2 = 3, and /health must report the same
  // figure.
  EXPECT_EQ(server.get("/api/dashboard").json()["remaining_today"], 3);
  EXPECT_EQ(server.get("/health").json()["remaining_today"], 3);
}

TEST(RecordsApi, HistoryFiltersPagesAndRefusals) {
  ServerProcess server;
  Db db(server);
  // Two runs, so the run_id filter can tell their rows apart.
  const long long run1 = db.run(), run2 = db.run();
  // a, b, c and d are inserted in that order and get ascending ids, so the unfiltered history,
  // newest id first, reads d, c, b, a.
  const long long a = db.result({.run_id = run1, .company = "株式会社アルファ", .sent_at = "2025-03-31 23:59:00.000000"});
  const long long b = db.result({.run_id = run1, .company = "株式会社ベータ", .method = "form", .result = "review",
                                 .sent_at = "2025-04-01 00:00:01.000000"});
  const long long c = db.result({.run_id = run2, .company = "アルファ商事", .result = "dry_run", .dry_run = true,
                                 .sent_at = "2025-03-01 00:00:00.000000"});
  // This row has no run, and its name holds both LIKE wildcards, % and _, to show they are matched
  // as plain characters.
  const long long d = db.result({.company = "100%_Co", .result = "failed", .sent_at = "2025-02-28 12:00:00.000000"});
  // Dates are days of the settings' zone: first UTC, where stored and shown times agree.
  ASSERT_EQ(server.put_json("/api/settings", {{"settings", {{"timezone", "UTC"}}}}).status, 200);

  struct Case {
    std::string query;
    std::vector<long long> ids;
  };
  // Each case gives the expected ids in response order. With UTC set, bounds compare directly with
  // stored times: a from-bound of 23:59:00 admits a, stored at exactly 23:59:00, while 23:59:01
  // admits only b.
  const std::vector<Case> cases = {
      {"", {d, c, b, a}},
      {"company=" + enc("アルファ"), {c, a}},
      {"company=" + enc("100%_"), {d}},  // LIKE wildcards are matched literally
      {"company=" + enc("%"), {d}},
      {"company=" + enc("ルフ"), {c, a}},        // shorter than the name index reads
      {"company=" + enc("100%_co"), {d}},        // ASCII letters in either case
      {"company=" + enc("ファ\"商"), {}},        // a quote is a character like any other
      {"company=" + enc("アルファ商事株式"), {}},  // the whole text, not some of its parts
      {"date_to=2025-03-31", {d, c, a}},  // the whole last day, 23:59 included
      {"date_from=2025-03-01", {c, b, a}},
      {"date_from=2025-03-01&date_to=2025-03-01", {c}},
      {"date_from=" + enc("2025-03-31T23:59:00"), {b, a}},
      {"date_from=" + enc("2025-03-31 23:59:01"), {b}},
      {"date_to=" + enc("2025-03-30T23:59:00Z"), {d, c, a}},  // a time also reaches one day further
      {"method=form", {b}},
      {"result=failed", {d}},
      {"run_id=" + std::to_string(run1), {b, a}},
      {"dry_run=true", {c}},
      {"dry_run=false", {d, b, a}},
      {"dry_run=", {d, c, b, a}},
      {"limit=2", {d, c}},
      {"limit=2&offset=2", {b, a}},
      {"offset=4", {}},
      {"offset=100", {}},
  };
  // SCOPED_TRACE labels any failure with the query that caused it, since every case shares the
  // same assertions.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const auto r = server.get("/api/history?" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(r.json()["results"]), tc.ids);
  }
  // In Japan the same rows fall on other days (a: 4/1 08:59, c: 3/1 09:00, d: 2/28 21:00), and
  // the date may be written as the table writes it.
  ASSERT_EQ(server.put_json("/api/settings", {{"settings", {{"timezone", "Asia/Tokyo"}}}}).status, 200);
  // Tokyo is UTC+9. b at 00:00:01 UTC is 09:00:01 local, so the local wall-clock bound 09:00
  // (00:00 UTC) admits b but not a, stored at 23:59 UTC the day before. The Z and +09:00 bounds
  // both name 23:59 UTC and admit a and b.
  const std::vector<Case> japan = {
      {"date_from=2025-04-01&date_to=2025-04-01", {b, a}},
      {"date_from=" + enc("2025/4/1") + "&date_to=" + enc("2025/04/01"), {b, a}},
      {"date_to=" + enc("2025/03/31"), {d, c}},
      {"date_from=" + enc("2025-04-01T09:00:00"), {b}},               // a wall-clock time of the zone
      {"date_from=" + enc("2025-03-31T23:59:00Z"), {b, a}},           // its own offset wins
      {"date_from=" + enc("2025-04-01T08:59:00+09:00"), {b, a}},
  };
  for (const auto& tc : japan) {
    SCOPED_TRACE(tc.query);
    const auto r = server.get("/api/history?" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(r.json()["results"]), tc.ids);
  }
  // total counts every matching row whatever the paging. The offset is echoed back even when it
  // lies past the last row.
  auto page = server.get("/api/history?offset=100&limit=5").json();
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["offset"], 100);

  // The send result object, keys in their order; the history adds where the address came from
  // and the answer the send got.
  const Json first = server.get("/api/history?result=review").json()["results"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "run_id", "company_id", "company_name", "method", "destination",
                                            "subject", "body", "message_id", "result", "error", "error_ja",
                                            "retry_count", "account", "evidence_dir", "evidence", "dry_run", "sent_at",
                                            "reason_code", "desktop_user", "legal_basis", "reply"}));
  // b is stored as "... 00:00:01.000000" but shown with a T and without the zero fraction. With no
  // stored evidence JSON, evidence reads as an empty object rather than null.
  EXPECT_EQ(first["reply"], nullptr);
  EXPECT_EQ(first["sent_at"], "2025-04-01T00:00:01");
  EXPECT_EQ(first["evidence"], Json::object());

  struct Refusal {
    std::string query;
    int status;
    std::string detail;  // the text for 400 answers; the parameter name for 422 answers
  };
  // Two kinds of refusal. Dates that fail to parse, including a day that does not exist in
  // February and an hour of 25, get 400 with one Japanese sentence. Parameters out of range or of
  // the wrong type get 422, with a list of errors whose loc names the query parameter.
  const std::vector<Refusal> refusals = {
      {"date_from=" + enc("2025/02/30"), 400, "date_from の形式が不正です（例: 2025-03-31 または 2025/03/31）"},
      {"date_from=2025-02-30", 400, "date_from の形式が不正です（例: 2025-03-31 または 2025/03/31）"},
      {"date_to=yesterday", 400, "date_to の形式が不正です（例: 2025-03-31 または 2025/03/31）"},
      {"date_to=" + enc("2025-03-01T25:00"), 400, "date_to の形式が不正です（例: 2025-03-31 または 2025/03/31）"},
      {"limit=1001", 422, "limit"},
      {"limit=0", 422, "limit"},
      {"limit=-5", 422, "limit"},
      {"offset=-1", 422, "offset"},
      {"run_id=abc", 422, "run_id"},
      {"dry_run=maybe", 422, "dry_run"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.query);
    const auto r = server.get("/api/history?" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    // The shape of detail differs by status: a plain string for 400, an array of error objects for
    // 422.
    if (tc.status == 400) {
      EXPECT_EQ(r.json()["detail"], tc.detail);
    } else {
      EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", tc.detail}));
      // Japanese, so the screen can show it as it is.
      EXPECT_NE(r.json()["detail"][0]["msg"].get<std::string>().find("指定してください"), std::string::npos);
    }
  }
}

TEST(RecordsApi, RunsListAndDetail) {
  ServerProcess server;
  Db db(server);
  // r1 is a dry run with valid counters. r2 stores counters that are not valid JSON, which the
  // list must tolerate.
  const long long r1 = db.run("manual", true, R"({"sent": 1})");
  const long long r2 = db.run("approval", false, "damaged{");
  const long long x = db.result({.run_id = r1, .company = "A"});
  const long long y = db.result({.run_id = r1, .company = "B"});
  db.result({.run_id = r2, .company = "C"});

  // Runs are listed newest first, so r2 comes before r1.
  auto runs = server.get("/api/runs").json()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], r2);
  EXPECT_EQ(runs[0]["counters"], Json::object()) << "damaged counters read as empty";
  EXPECT_EQ(runs[1]["counters"], Json::parse(R"({"sent": 1})"));
  EXPECT_EQ(runs[1]["dry_run"], true);
  EXPECT_EQ(server.get("/api/runs?limit=1").json()["runs"].size(), 1u);

  const auto detail = server.get("/api/runs/" + std::to_string(r1)).json();
  EXPECT_EQ(detail["run"]["mode"], "manual");
  // Within a run's detail the results come in ascending id order, the opposite of the history
  // listing.
  EXPECT_EQ(ids_of(detail["results"]), (std::vector<long long>{x, y}));

  // 404 for an id that is not stored, and 422 for an id that is not a number or a limit outside
  // the accepted range (0 and 501 are both refused).
  const std::vector<std::pair<std::string, int>> refusals = {
      {"/api/runs/999", 404}, {"/api/runs/abc", 422}, {"/api/runs?limit=501", 422}, {"/api/runs?limit=0", 422}};
  for (const auto& [path, status] : refusals) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server.get(path).status, status);
  }
  EXPECT_EQ(server.get("/api/runs/999").json()["detail"], "実行が見つかりません");
}

TEST(RecordsApi, HistoryCsvBytes) {
  ServerProcess server;
  Db db(server);
  // The five rows get ids 1..5 in this order. This subject holds a comma, so its field must be
  // wrapped in quotes.
  db.result({.company = "株式会社アルファ", .result = "dry_run", .dry_run = true, .sent_at = "2025-03-10 10:00:00.000000",
             .subject = "ご挨拶, 新サービス"});
  // The name starts with '=' and contains quotes. The expected line prefixes an apostrophe, wraps
  // the field in quotes and doubles each inner quote.
  db.result({.company = "=HYPERLINK(\"http://evil\")", .result = "failed", .subject = "引用 \"符\"",
             .error_ja = "宛先が存在しません"});
  // '+', '-', '@', a leading tab and a leading CR are each expected to gain a leading apostrophe
  // in the export, in both the company and subject columns.
  db.result({.company = "+81", .subject = "-1"});
  db.result({.company = "@SUM(A1)", .subject = "\tタブ"});
  db.result({.company = "\rCR", .subject = "複数\n行"});

  const auto r = server.get("/api/history/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.at("Content-Disposition"), "attachment; filename=\"history.csv\"");
  // Words beside the codes, the time in the settings' zone and in UTC.
  const std::string head =
      "\xEF\xBB\xBFID,実行ID,企業名,送信方法,送信方法コード,宛先,件名,結果,結果コード,テスト送信,失敗理由,理由,理由コード,"
      "再試行回数,送信アカウント,Message-ID,証跡,送信日時（Asia/Tokyo）,送信日時（UTC）,"
      "メール出典URL,メール出典取得日時,メール出典抜粋,メール出典SHA-256\r\n";
  // The failure reason fills its column. 10:00 UTC shows as 19:00 in Tokyo (+9 hours). The run id
  // column is empty because the row has no run.
  const std::string failed =
      "2,,\"'=HYPERLINK(\"\"http://evil\"\")\",メール,email,info@alpha.localhost,\"引用 \"\"符\"\"\",失敗,failed,いいえ,"
      "宛先が存在しません,,,0,,,,2025/03/10 19:00:00,2025-03-10T10:00:00,出典なし,,,\r\n";
  // Row 5 is quoted because it contains CR and a newline, and its apostrophe goes inside the
  // quotes. Every row ends with the no-source label followed by three empty source columns.
  const std::string expected =
      head +
      "1,,株式会社アルファ,メール,email,info@alpha.localhost,\"ご挨拶, 新サービス\",テスト（dry_run）,dry_run,はい,,,,0,,,,"
      "2025/03/10 19:00:00,2025-03-10T10:00:00,出典なし,,,\r\n" +
      failed +
      "3,,'+81,メール,email,info@alpha.localhost,'-1,送信成功,success,いいえ,,,,0,,,,2025/03/10 19:00:00,2025-03-10T10:00:00,出典なし,,,\r\n"
      "4,,'@SUM(A1),メール,email,info@alpha.localhost,'\tタブ,送信成功,success,いいえ,,,,0,,,,2025/03/10 19:00:00,2025-03-10T10:00:00,出典なし,,,\r\n"
      "5,,\"'\rCR\",メール,email,info@alpha.localhost,\"複数\n行\",送信成功,success,いいえ,,,,0,,,,2025/03/10 19:00:00,2025-03-10T10:00:00,出典なし,,,\r\n";
  EXPECT_EQ(r.body, expected);
  // The file follows the screen's filters (and ignores its paging).
  EXPECT_EQ(server.get("/api/history/export?result=failed&limit=1&offset=3").body, head + failed);

  // The company export neutralises formulas the same way.
  db.exec("INSERT INTO companies (name, email, memo) VALUES ('=1+2', 'info@a.localhost', '-メモ')");
  const auto companies = server.get("/api/companies/export").body;
  EXPECT_NE(companies.find("\r\n'=1+2,,info@a.localhost,"), std::string::npos) << companies;
  // An address that the website reading did not supply has no published source.
  EXPECT_NE(companies.find(",'-メモ,出典なし,,,\r\n"), std::string::npos) << companies;
}

TEST(RecordsApi, DailyCountsFollowTheJapaneseCalendarDay) {
  using namespace std::chrono;
  ServerProcess server;
  Db db(server);
  const auto now = clock::utcnow();
  // The current UTC time is shifted by nine hours and floored to a day, giving the current Tokyo
  // date.
  const auto today_jst = floor<days>(now + hours(9));
  // Tokyo midnight expressed in UTC. If now is 16:00 UTC, +9 hours is 01:00 the next day, and the
  // floor gives that day; subtracting 9 hours gives 15:00 UTC today as the start.
  const auto start_utc = time_point_cast<microseconds>(sys_time<microseconds>(today_jst) - hours(9));
  // Formats a day as zero-padded YYYY-MM-DD, the form the response uses for its date field.
  const auto day_text = [](sys_days d) {
    const year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return std::string(buf);
  };
  // A lands exactly on Tokyo midnight and must count as today; B, five minutes later, is also
  // today.
  db.result({.company = "A", .method = "email", .result = "success", .sent_at = clock::db_time(start_utc)});
  db.result({.company = "B", .method = "form", .result = "dry_run", .dry_run = true,
             .sent_at = clock::db_time(start_utc + minutes(5))});
  // One second before Tokyo midnight, so C belongs to yesterday even though its UTC date may be
  // the same as A's.
  db.result({.company = "C", .method = "form", .result = "failed", .sent_at = clock::db_time(start_utc - seconds(1))});
  // Forty days back is outside the default 30-day window.
  db.result({.company = "D", .result = "success", .sent_at = clock::db_time(start_utc - days(40))});

  auto r = server.get("/api/dashboard/daily");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["timezone"], "Asia/Tokyo");
  // The default window is 30 days, oldest first, so today is at index 29 and yesterday at 28.
  ASSERT_EQ(j["days"].size(), 30u);
  const Json today = j["days"][29], yesterday = j["days"][28];
  EXPECT_EQ(today["date"], day_text(today_jst));
  EXPECT_EQ(yesterday["date"], day_text(today_jst - days(1)));
  EXPECT_EQ(today["success"], 1);
  EXPECT_EQ(today["dry_run"], 1);
  EXPECT_EQ(today["email"], 1);
  EXPECT_EQ(today["form"], 1);
  // total counts the dry run too: A's success plus B's dry run make 2.
  EXPECT_EQ(today["total"], 2);
  EXPECT_EQ(yesterday["failed"], 1);
  EXPECT_EQ(yesterday["total"], 1);
  long long total = 0;
  for (const auto& day : j["days"]) total += day["total"].get<long long>();
  EXPECT_EQ(total, 3) << "the send 40 days ago is outside the window";

  // The accepted range for days is 1 to 366. Zero, 367, a negative number and a non-number are
  // each refused with 422.
  EXPECT_EQ(server.get("/api/dashboard/daily?days=1").json()["days"].size(), 1u);
  EXPECT_EQ(server.get("/api/dashboard/daily?days=366").json()["days"].size(), 366u);
  for (const char* bad : {"0", "367", "-1", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(server.get(std::string("/api/dashboard/daily?days=") + bad).status, 422);
  }

  // The zone of the settings decides the calendar day.
  ASSERT_EQ(server.put_json("/api/settings", {{"settings", {{"timezone", "UTC"}}}}).status, 200);
  // After switching to UTC only the reported zone is checked, not which day each row falls on.
  j = server.get("/api/dashboard/daily?days=2").json();
  EXPECT_EQ(j["timezone"], "UTC");
}

TEST(RecordsApi, SuppressionListAddDeleteImportExport) {
  ServerProcess server;
  // Blanks around the value are removed before storing, but its letter case is kept.
  auto r = server.post_json("/api/suppression-list", {{"kind", "email"}, {"value", " Info@Alpha.localhost "}, {"reason", "依頼"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const long long id = r.json()["id"].get<long long>();
  EXPECT_EQ(r.json()["value"], "Info@Alpha.localhost");

  // Case and surrounding blanks fold onto the stored entry.
  for (const char* v : {"info@alpha.localhost", "  INFO@ALPHA.LOCALHOST\u3000"}) {
    SCOPED_TRACE(v);
    r = server.post_json("/api/suppression-list", {{"kind", "email"}, {"value", v}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["id"], id);
  }
  // A value that is only blanks is refused with 400. An unknown kind fails validation with 422
  // before the value is looked at.
  r = server.post_json("/api/suppression-list", {{"kind", "email"}, {"value", "   "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "値が空です");
  EXPECT_EQ(server.post_json("/api/suppression-list", {{"kind", "phone"}, {"value", "x"}}).status, 422);

  // Three adds left a single entry.
  auto list = server.get("/api/suppression-list").json()["entries"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["source"], "manual");
  EXPECT_EQ(list[0]["reason"], "依頼");

  // Import: a header, Japanese kind labels, refusals per row with their line numbers.
  const std::string csv =
      "\xEF\xBB\xBF種別,値,理由\r\n"
      "domain,beta.localhost,取引先\r\n"
      "キーワード,テスト株式会社,\r\n"
      "email,INFO@alpha.localhost,重複\r\n"
      "phone,03-0000-0000,\r\n"
      "company,   \r\n"
      "onlyone\r\n"
      "\r\n";
  r = server.post_json("/api/suppression-list/import", {{"csv_text", csv}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"added": 2, "existing": 1, "refused": 3,
      "errors": ["5 行目: 未知の種別: phone", "6 行目: 値が空です", "7 行目: 種別と値の 2 列が必要です（例: email,info@example.co.jp）"],
      "notes": [], "rejudged": 0})"));
  // When no row at all can be imported, the whole request fails with 400, and the message carries
  // the row error.
  r = server.post_json("/api/suppression-list/import", {{"csv_text", "phone,1\r\n"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "取り込める行がありません: 1 行目: 未知の種別: phone");

  const auto exported = server.get("/api/suppression-list/export");
  EXPECT_EQ(exported.headers.at("Content-Disposition"), "attachment; filename=\"suppression_list.csv\"");
  // The export starts with a header and then the manual entry, with its source manual and the time
  // it was added.
  EXPECT_TRUE(text::starts_with(exported.body, "\xEF\xBB\xBF種別,値,理由,登録元,登録日時\r\nemail,Info@Alpha.localhost,依頼,manual,"));
  EXPECT_NE(exported.body.find("\r\nkeyword,テスト株式会社,,csv_import,"), std::string::npos);
  // What was exported imports again as already present.
  r = server.post_json("/api/suppression-list/import", {{"csv_text", exported.body}});
  EXPECT_EQ(r.json()["existing"], 3);
  EXPECT_EQ(r.json()["added"], 0);

  // Deleting answers with the deleted id. A second delete of the same id finds nothing and gets
  // 404.
  r = server.send("DELETE", "/api/suppression-list/" + std::to_string(id), "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"deleted", id}}));
  r = server.send("DELETE", "/api/suppression-list/" + std::to_string(id), "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "登録が見つかりません");

  // The audit trail: newest first, the detail as stored text.
  const auto logs = server.get("/api/audit-logs?limit=3").json();
  ASSERT_EQ(logs["logs"].size(), 3u);
  EXPECT_EQ(logs["logs"][0]["action"], "suppression.delete");
  // detail comes back exactly as the stored JSON text, including the space after each colon, not
  // as a parsed object.
  EXPECT_EQ(logs["logs"][0]["detail"], text::format(R"({"id": %d, "kind": "email"})", id));
  EXPECT_EQ(logs["logs"][1]["action"], "suppression.import");
  EXPECT_TRUE(clock::parse_db_time(logs["logs"][0]["at"].get<std::string>()));
  // A newer entry has a larger id, which is what newest-first ordering is checked against.
  EXPECT_GT(logs["logs"][0]["id"].get<long long>(), logs["logs"][1]["id"].get<long long>());
  // An offset of 1 skips the delete entry and lands on the import.
  EXPECT_EQ(server.get("/api/audit-logs?limit=1&offset=1").json()["logs"][0]["action"], "suppression.import");
  for (const char* q : {"limit=0", "limit=1001", "offset=-1"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(server.get(std::string("/api/audit-logs?") + q).status, 422);
  }
}

// Each record says whose desktop did it, and the history and the audit trail filter by it.
TEST(RecordsApi, RecordsSayWhichDesktopUserDidWhat) {
  ServerProcess server;
  // The current desktop user is expected to contain '@', the same form as the colleague's user
  // below.
  const std::string me = desktop::user();
  ASSERT_NE(me.find('@'), std::string::npos) << me;
  auto r = server.post_json("/api/suppression-list", {{"kind", "email"}, {"value", "stop@alpha.localhost"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A suppression entry records the desktop user who added it.
  EXPECT_EQ(server.get("/api/suppression-list").json()["entries"][0]["desktop_user"], me);

  // Rows of a colleague's desktop and one from before the desktop user was kept.
  Db db(server);
  // Three rows; only the first two are given a desktop user below, and the third keeps none.
  const long long mine = db.result({.company = "株式会社アルファ"});
  const long long theirs = db.result({.company = "株式会社ベータ"});
  const long long old = db.result({.company = "株式会社ガンマ"});
  // me is placed straight into the SQL text, so this assumes it contains no quote.
  db.exec("UPDATE send_results SET desktop_user = '" + me + "' WHERE id = " + std::to_string(mine));
  db.exec("UPDATE send_results SET desktop_user = 'sato@pc-02' WHERE id = " + std::to_string(theirs));
  // An audit entry by the colleague, written directly with a fixed time.
  db.exec("INSERT INTO audit_logs (at, actor, action) VALUES ('2025-03-01 00:00:00.000000', 'sato@pc-02', 'campaign.execute')");

  // %40 is the encoded '@', so the filter sees the colleague's exact user string.
  EXPECT_EQ(ids_of(server.get("/api/history?desktop_user=sato%40pc-02").json()["results"]), std::vector<long long>{theirs});
  EXPECT_EQ(ids_of(server.get("/api/history?desktop_user=" + enc(me)).json()["results"]), std::vector<long long>{mine});
  // Without a filter, all three rows come back newest first, including the one with no desktop
  // user.
  EXPECT_EQ(ids_of(server.get("/api/history").json()["results"]), (std::vector<long long>{old, theirs, mine}));
  EXPECT_EQ(server.get("/api/history?desktop_user=sato%40pc-02").json()["results"][0]["desktop_user"], "sato@pc-02");

  // The user list must hold both the colleague taken from stored rows and the current desktop
  // user.
  const Json users = server.get("/api/desktop-users").json();
  EXPECT_EQ(users["current"], me);
  EXPECT_NE(std::find(users["users"].begin(), users["users"].end(), Json("sato@pc-02")), users["users"].end());
  EXPECT_NE(std::find(users["users"].begin(), users["users"].end(), Json(me)), users["users"].end());

  // The actor filter matches only the one audit entry inserted for the colleague.
  const Json theirs_log = server.get("/api/audit-logs?actor=sato%40pc-02").json();
  ASSERT_EQ(theirs_log["total"], 1);
  EXPECT_EQ(theirs_log["logs"][0]["action"], "campaign.execute");
  bool added_by_me = false;
  const Json my_log = server.get("/api/audit-logs?actor=" + enc(me)).json();
  // Every entry of this desktop's log must name it as actor, and one of them is the
  // suppression.add made at the start.
  for (const auto& l : my_log["logs"]) {
    EXPECT_EQ(l["actor"], me);
    added_by_me = added_by_me || l["action"] == "suppression.add";
  }
  EXPECT_TRUE(added_by_me);

  // A display name chosen in the sender profile names this desktop's records; a colleague's
  // name comes from their own profile (here written as their desktop would).
  EXPECT_EQ(users["names"], Json::object());
  // The colleague's name is written straight into the table, standing in for a save from their own
  // desktop.
  db.exec("INSERT INTO desktop_user_names (desktop_user, display_name) VALUES ('sato@pc-02', '佐藤 花子')");
  // The saved name is trimmed of surrounding blanks, including the double space before it.
  r = server.put_json("/api/settings", {{"settings", {{"sender_profile", {{"display_name", "  山田 太郎 "}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["app"]["sender_profile"]["display_name"], "山田 太郎");
  EXPECT_EQ(server.get("/api/desktop-users").json()["names"], (Json{{me, "山田 太郎"}, {"sato@pc-02", "佐藤 花子"}}));
  // Three refused values: text with a line break, 195 characters of 'x', and a number. Each gets
  // 422 with a message that mentions the display name.
  for (const Json& bad : {Json("一行目\n二行目"), Json(std::string(65 * 3, 'x')), Json(3)}) {
    r = server.put_json("/api/settings", {{"settings", {{"sender_profile", {{"display_name", bad}}}}}});
    EXPECT_EQ(r.status, 422) << bad.dump() << r.body;
    EXPECT_NE(r.body.find("表示名"), std::string::npos) << r.body;
  }
  // Saving an empty name removes this desktop's entry from names and leaves the colleague's name
  // in place.
  r = server.put_json("/api/settings", {{"settings", {{"sender_profile", {{"display_name", ""}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server.get("/api/desktop-users").json()["names"], (Json{{"sato@pc-02", "佐藤 花子"}}));
}

TEST(RecordsApi, BackupCopiesTheDatabaseBesideIt) {
  ServerProcess server;
  Db db(server);
  db.result({.company = "バックアップ確認"});
  const auto r = server.post_json("/api/backup", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path path = r.json()["path"].get<std::string>();
  // The backup is written into the data folder under the server root.
  EXPECT_EQ(path.parent_path(), server.root() / "data");
  EXPECT_TRUE(text::starts_with(path.filename().string(), "backup_"));
  EXPECT_TRUE(text::ends_with(path.filename().string(), "_voramo.db"));
  // The name is compared by length with a sample name, so the part between "backup_" and
  // "_voramo.db" must have that same fixed width.
  EXPECT_EQ(path.filename().string().size(), std::string("backup_20250314-091502_voramo.db").size());
  // The reported size must equal the size of the file on disk.
  EXPECT_EQ(r.json()["size"].get<long long>(), static_cast<long long>(fs::file_size(path)));
  // Opening the copy directly shows that the row written before the backup is in it.
  sqlite::Connection copy(path.string());
  auto st = copy.prepare("SELECT company_name FROM send_results");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "バックアップ確認");
  // The backup action is logged once, with the path of the copy as its detail.
  EXPECT_EQ(db.column("SELECT detail FROM audit_logs WHERE action = 'app.backup'"),
            std::vector<std::string>{"{\"path\": \"" + path.string() + "\"}"});
}

TEST(RecordsApi, EvidenceIsServedOnlyFromInsideTheEvidenceFolder) {
  ServerProcess server;
  const fs::path ev = server.root() / "evidence";
  // The sibling's name starts with the text "evidence", so it shares that prefix with the evidence
  // folder yet lies outside it.
  const fs::path sibling = server.root() / "evidence_old";
  fs::create_directories(ev / "20250310_alpha");
  fs::create_directories(sibling);
  std::ofstream(ev / "20250310_alpha" / "01_filled.png", std::ios::binary) << "\x89PNG\r\n";
  std::ofstream(ev / "20250310_alpha" / "meta.json") << R"({"result": "dry_run"})";
  std::ofstream(ev / "page.html") << "<script>alert(1)</script>";
  std::ofstream(sibling / "secret.png") << "secret";
  std::ofstream(server.root() / "outside.txt") << "outside";
  // Three links: a file link inside the folder pointing outside, a directory link to the sibling,
  // and a file link pointing back inside.
  fs::create_symlink(server.root() / "outside.txt", ev / "link_out.txt");
  fs::create_symlink(sibling, ev / "dir_link");
  fs::create_symlink(ev / "20250310_alpha" / "meta.json", ev / "link_in.json");

  struct Case {
    std::string path;
    int status;
    std::string body_or_detail;
  };
  const std::string out403 = "証跡ディレクトリ外のファイルにはアクセスできません";
  const std::string nf404 = "ファイルが見つかりません";
  // A path that climbs with ".." and comes back stays inside and is served. link_in resolves
  // inside and is served. Links and ".." paths that lead out get 403. Folders, a missing file and
  // an empty path get 404.
  const std::vector<Case> cases = {
      {(ev / "20250310_alpha" / "01_filled.png").string(), 200, "\x89PNG\r\n"},
      {(ev / "20250310_alpha" / "meta.json").string(), 200, R"({"result": "dry_run"})"},
      {(ev / "20250310_alpha" / ".." / "20250310_alpha" / "meta.json").string(), 200, R"({"result": "dry_run"})"},
      {(ev / "link_in.json").string(), 200, R"({"result": "dry_run"})"},
      {(sibling / "secret.png").string(), 403, out403},
      {(ev / ".." / "outside.txt").string(), 403, out403},
      {(ev / ".." / "evidence_old" / "secret.png").string(), 403, out403},
      {(ev / "link_out.txt").string(), 403, out403},
      {(ev / "dir_link" / "secret.png").string(), 403, out403},
      {"/etc/passwd", 403, out403},
      {(ev / "20250310_alpha").string(), 404, nf404},
      {ev.string(), 404, nf404},
      {(ev / "missing.png").string(), 404, nf404},
      {"", 404, nf404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // enc turns '/' into %2F, so the whole path travels as one query value.
    const auto r = server.get("/api/evidence?path=" + enc(tc.path));
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 200) EXPECT_EQ(r.body, tc.body_or_detail);
    else EXPECT_EQ(r.json()["detail"], tc.body_or_detail);
  }
  auto r = server.get("/api/evidence?path=" + enc((ev / "20250310_alpha" / "01_filled.png").string()));
  // The content type follows the file's extension: .png as image/png, .json as application/json.
  EXPECT_EQ(r.headers.at("Content-Type"), "image/png");
  r = server.get("/api/evidence?path=" + enc((ev / "20250310_alpha" / "meta.json").string()));
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  // A saved page is handed over as bytes, never rendered in the application's own origin.
  r = server.get("/api/evidence?path=" + enc((ev / "page.html").string()));
  EXPECT_EQ(r.headers.at("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.at("X-Content-Type-Options"), "nosniff");
  // Omitting the path parameter is a validation failure (422), unlike an empty path, which gets
  // 404.
  EXPECT_EQ(server.get("/api/evidence").status, 422);
}

TEST(RecordsApi, EvidencePackManifestHoldsEveryFileWithItsDigest) {
  ServerProcess server;
  Db db(server);
  const fs::path ev = server.root() / "evidence";
  fs::create_directories(ev / "20250310_alpha");
  // The explicit length of 10 keeps the embedded zero byte and the byte after it; without it the
  // string would stop at the first zero byte.
  std::ofstream(ev / "20250310_alpha" / "01_filled.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\1", 10);
  std::ofstream(ev / "20250310_alpha" / "meta.json") << R"({"result": "success"})";
  // A folder recorded outside the evidence directory is never packed.
  fs::create_directories(server.root() / "elsewhere");
  std::ofstream(server.root() / "elsewhere" / "secret.txt") << "secret";

  // Company 1 has a stored source for its address; company 12 is another company whose rows must
  // stay out of the pack.
  db.exec(R"(INSERT INTO companies (id, name, email, legal_basis_json) VALUES (1, '株式会社アルファ', 'info@alpha.localhost', )"
          R"('{"email": "info@alpha.localhost", "page_url": "https://alpha.localhost/contact", )"
          R"("fetched_at": "2025-03-01 09:00:00.000000", "excerpt": "窓口 info@alpha.localhost", "page_sha256": "00ff"}'))");
  db.exec("INSERT INTO companies (id, name) VALUES (12, '別会社')");
  // These four rows get ids 1..4: an email success, a form success, a failed form attempt, and
  // another company's email.
  db.exec("INSERT INTO send_results (company_id, company_name, method, destination, subject, body, result, dry_run) VALUES "
          "(1, '株式会社アルファ', 'email', 'info@alpha.localhost', 'ご挨拶', '本文です', 'success', 0), "
          "(1, '株式会社アルファ', 'form', 'https://alpha.localhost/contact', '', 'フォーム本文', 'success', 0), "
          "(1, '株式会社アルファ', 'form', 'https://alpha.localhost/contact', '', '別の試み', 'failed', 0), "
          "(12, '別会社', 'email', 'x@other.localhost', '他社', '他社の本文', 'success', 0)");
  // Row 2's folder is inside the evidence directory and is packed under forms/2. Row 3's folder
  // lies elsewhere, so no forms/3 member may appear.
  db.exec("UPDATE send_results SET evidence_dir = '" + (ev / "20250310_alpha").string() + "' WHERE id = 2");
  db.exec("UPDATE send_results SET evidence_dir = '" + (server.root() / "elsewhere").string() + "' WHERE id = 3");
  // Three audit lines; the first and third name company 1, the second names company 12.
  db.exec(R"(INSERT INTO audit_logs (action, detail) VALUES ('send.email', '{"company_id": 1, "result": "success"}'), )"
          R"(('send.email', '{"company_id": 12, "result": "success"}'), ('send.form', '{"company_id": 1}'))");

  const auto r = server.get("/api/companies/1/evidence-pack");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.at("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.at("Content-Disposition"), "attachment; filename=\"evidence-company-1.zip\"");

  const zip::Archive archive = zip::Archive::open_memory(r.body);
  const auto names = archive.names();
  ASSERT_FALSE(names.empty());
  // The manifest must be the first member of the archive.
  ASSERT_EQ(names[0], "manifest.json");
  std::map<std::string, std::string> members;
  // Members are read by index into a map keyed by name, so each manifest entry can be checked
  // against the bytes actually packed.
  for (size_t i = 0; i < names.size(); ++i) members[names[i]] = archive.read(i);
  // The header seals the manifest; the manifest seals every other member, re-hashed here.
  EXPECT_EQ(r.headers.at("X-Evidence-Manifest-SHA256"), hash::sha256_hex(members["manifest.json"]));
  const Json manifest = json::parse(members["manifest.json"]);
  EXPECT_EQ(manifest["company_id"], 1);
  std::vector<std::string> listed;
  // Each listed file must exist in the archive, with the same SHA-256 digest and size as its
  // packed bytes.
  for (const auto& f : manifest["files"]) {
    const std::string path = f["path"];
    listed.push_back(path);
    ASSERT_TRUE(members.count(path)) << path;
    EXPECT_EQ(f["sha256"], hash::sha256_hex(members[path])) << path;
    EXPECT_EQ(f["size"], members[path].size()) << path;
  }
  // The manifest lists every other member, exactly in archive order, with none missing or extra.
  EXPECT_EQ(listed, std::vector<std::string>(names.begin() + 1, names.end()));
  // Order: company, source, then for each of rows 1–3 its JSON and message text, with row 2's form
  // files right after it, and audit last. Row 4 belongs to company 12 and is absent.
  EXPECT_EQ(listed, (std::vector<std::string>{"company.json", "legal_basis.json", "send_results/1.json",
                                              "send_results/1/message.txt", "send_results/2.json",
                                              "send_results/2/message.txt", "forms/2/01_filled.png", "forms/2/meta.json",
                                              "send_results/3.json", "send_results/3/message.txt", "audit.json"}));

  EXPECT_EQ(members["forms/2/01_filled.png"], std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  // company.json carries the address source inside it, as well as legal_basis.json holding it as
  // an array.
  EXPECT_EQ(json::parse(members["company.json"])["legal_basis"]["page_url"], "https://alpha.localhost/contact");
  EXPECT_EQ(json::parse(members["legal_basis.json"])[0]["page_sha256"], "00ff");
  EXPECT_TRUE(text::contains(members["send_results/1/message.txt"], "本文です"));
  const Json audit = json::parse(members["audit.json"]);
  ASSERT_EQ(audit.size(), 2u) << "only the lines that name company 1";
  // The second matching audit line is send.form, so the lines keep their stored order.
  EXPECT_EQ(audit[1]["action"], "send.form");

  // The history shows the source beside the address written to.
  const Json history = server.get("/api/history?company=" + enc("アルファ")).json();
  for (const auto& row : history["results"]) {
    // Email rows show the source's fetched_at with a T and with its fraction kept. Form rows have
    // no source and show null.
    if (row["method"] == "email") EXPECT_EQ(row["legal_basis"]["fetched_at"], "2025-03-01T09:00:00.000000");
    else EXPECT_TRUE(row["legal_basis"].is_null());
  }
  // A company id that is not stored gets 404 instead of an empty archive.
  EXPECT_EQ(server.get("/api/companies/999/evidence-pack").status, 404);
}
