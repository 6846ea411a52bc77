#include <gtest/gtest.h>

#include "app/sending/send_journal.h"
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/api/server.h"
#include "app/sending/send_journal.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/sqlite.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::ServerProcess;
using voramo::testing::TempDir;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> column(const ServerProcess& srv, const std::string& sql) {
  voramo::testing::ServerDatabase db(srv);
  auto st = db.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.is_null(0) ? "NULL" : st.get_text(0));
  return out;
}

process::Options server_options(const TempDir& dir) {
  process::Options o;
  o.argv = {voramo::testing::server_bin(), "--port", "0"};
  o.env = {{"KELVARO_DATA_DIR", (dir.path() / "data").string()},
           {"KELVARO_LOG_DIR", (dir.path() / "logs").string()},
           {"KELVARO_EVIDENCE_DIR", (dir.path() / "ev").string()},
           {"KELVARO_NO_CONSOLE_LOG", "1"},
           {"DATABASE_URL", std::nullopt},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  return o;
}
}  // namespace

TEST(SettingsApi, DefaultsTimingHeaderAndPartialRateUpdate) {
  ServerProcess srv;
  auto r = srv.get("/api/settings");
  ASSERT_EQ(r.status, 200);
  const Json s = r.json();
  EXPECT_EQ(s["app"]["rate"]["daily_limit"], 50);
  EXPECT_EQ(s["app"]["mode"], "dry_run");
  EXPECT_FALSE(s["env"]["configured"]["smtp"].get<bool>());
  EXPECT_EQ(s["smtp"]["missing"].size(), 4u);
  EXPECT_EQ(s["log_dir"], (srv.root() / "logs").string());
  EXPECT_TRUE(Regex("^\\d+\\.\\d{3}$").matches_anywhere(r.headers["X-Process-Time"]));

  auto put = srv.put_json("/api/settings", {{"settings", {{"rate", {{"daily_limit", 20}}}, {"extra", {1, 2}}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  const Json app = srv.get("/api/settings").json()["app"];
  EXPECT_EQ(app["rate"], Json({{"daily_limit", 20}}));  // the stored rate replaces the default whole
  EXPECT_EQ(app["extra"], Json::array({1, 2}));         // unknown members are kept
  EXPECT_EQ(app["dedupe_days"], 90);
  EXPECT_EQ(column(srv, "SELECT action FROM audit_logs"), std::vector<std::string>{"settings.update"});
}

TEST(SettingsApi, DamagedSettingsDocumentReadsAsDefaultsAndIsRepairedByTheNextChange) {
  ServerProcess srv;
  for (const std::string damaged : {"{broken", "[1, 2]", "\"text\""}) {
    {
      voramo::testing::ServerDatabase(srv).exec("INSERT INTO settings (key, value_json, updated_at) VALUES ('app', '" + damaged +
             "', '2026-01-01 00:00:00.000000') ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    }
    const auto r = srv.get("/api/settings");
    ASSERT_EQ(r.status, 200) << damaged << r.body;
    EXPECT_EQ(r.json()["app"]["mode"], "dry_run") << damaged;
    EXPECT_EQ(r.json()["app"]["rate"]["daily_limit"], 50) << damaged;
  }
  ASSERT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "approval"}}}}).status, 200);
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["mode"], "approval");
}

TEST(SettingsApi, AnUnexpectedFailureAnswers500WithItsKindAndKeepsWhatWasStored) {
  ServerProcess srv;
  ASSERT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "approval"}}}}).status, 200);
  {
    voramo::testing::ServerDatabase(srv).exec("DROP TABLE audit_logs");  // the next change cannot write its audit entry
  }
  const auto r = srv.put_json("/api/settings", {{"settings", {{"mode", "dry_run"}}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "サーバ内部エラー: Error");
  EXPECT_EQ(r.headers.count("X-Process-Time"), 0u);
  const std::string logged = "未処理エラー: PUT /api/settings\nTraceback: Error: step: no such table: audit_logs";
  EXPECT_NE(srv.read_log().find(logged), std::string::npos) << srv.read_log();
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["mode"], "approval");  // the failed change left nothing
}

TEST(SettingsApi, FullyAutomaticSendingNeedsTheTypedConfirmation) {
  ServerProcess srv;
  const std::string auto_first = "完全自動送信は先に『完全自動送信を有効化』の確認が必要です";
  const std::string bad_mode = "mode は dry_run / approval / auto のいずれかです";
  struct Step {
    std::string method, path;
    Json body;
    int status;
    std::string detail;  // expected text detail (empty: not checked)
  } steps[] = {
      {"PUT", "/api/settings", {{"settings", {{"mode", "auto"}}}}, 400, auto_first},
      {"PUT", "/api/settings", {{"settings", {{"mode", "auto"}, {"auto_send_enabled", true}}}}, 400, auto_first},
      {"PUT", "/api/settings", {{"settings", {{"auto_send_enabled", true}}}}, 400, auto_first},
      {"PUT", "/api/settings", {{"settings", {{"mode", "bogus"}}}}, 400, bad_mode},
      {"PUT", "/api/settings", {{"settings", {{"mode", ""}}}}, 400, bad_mode},
      {"PUT", "/api/settings", {{"settings", {{"mode", nullptr}}}}, 400, bad_mode},
      {"PUT", "/api/settings", {{"settings", {{"rate", {{"working_hours", {9}}}}}}}, 400, ""},
      {"PUT", "/api/settings", {{"settings", {{"rate", {{"daily_limit", "many"}}}}}}, 400, ""},
      {"POST", "/api/settings/enable-auto-send", {{"confirm_text", "完全自動送信を有効にします"}}, 400, "警告内容の確認チェックが必要です"},
      {"POST", "/api/settings/enable-auto-send", {{"confirm_understood_risks", 0}, {"confirm_text", "完全自動送信を有効にします"}}, 400, "警告内容の確認チェックが必要です"},
      {"POST", "/api/settings/enable-auto-send", {{"confirm_understood_risks", true}, {"confirm_text", "完全自動送信を有効にしま"}}, 400, "確認のため「完全自動送信を有効にします」と正確に入力してください"},
      {"POST", "/api/settings/enable-auto-send", {{"confirm_understood_risks", true}, {"confirm_text", "  完全自動送信を有効にします\u3000"}}, 200, ""},
      {"PUT", "/api/settings", {{"settings", {{"mode", "auto"}}}}, 200, ""},
  };
  for (const auto& st : steps) {
    auto r = srv.send(st.method, st.path, json::dumps(st.body));
    EXPECT_EQ(r.status, st.status) << st.path << " " << st.body.dump() << " -> " << r.body;
    if (!st.detail.empty()) EXPECT_EQ(r.json()["detail"], st.detail);
  }
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["mode"], "auto");
  // Refused changes stored nothing: one enable and one accepted change are audited.
  EXPECT_EQ(column(srv, "SELECT action FROM audit_logs ORDER BY id"),
            (std::vector<std::string>{"settings.enable_auto_send", "settings.update"}));

  auto off = srv.post_json("/api/settings/disable-auto-send", Json::object());
  EXPECT_EQ(off.json(), Json({{"auto_send_enabled", false}, {"mode", "dry_run"}}));
  ASSERT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "approval"}}}}).status, 200);
  EXPECT_EQ(srv.post_json("/api/settings/disable-auto-send", Json::object()).json()["mode"], "approval");
  // Without a body the check cannot run at all.
  EXPECT_EQ(srv.send("POST", "/api/settings/enable-auto-send", "").status, 422);
}

TEST(SettingsApi, SecretsAreNeverStored) {
  ServerProcess srv;
  auto r = srv.put_json("/api/settings", {{"settings",
                                           {{"smtp_password", "hunter22secret"},
                                            {"openai_api_key", "sk-abcdefghijkl"},
                                            {"sender_profile", {{"sender_name", "山田"}, {"password", "p4ssw0rd!"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json()["app"].contains("smtp_password"));
  EXPECT_FALSE(r.json()["app"].contains("openai_api_key"));
  const auto stored = column(srv, "SELECT value_json FROM settings WHERE key = 'app'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("hunter22secret"), std::string::npos);
  const auto audit = column(srv, "SELECT detail FROM audit_logs");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].find("p4ssw0rd!"), std::string::npos);
  EXPECT_NE(audit[0].find("山田"), std::string::npos);
}

TEST(SettingsApi, FrameAnswers) {
  ServerProcess srv;
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/no/such/page", "", 404},
      {"GET", "/api/no-such-endpoint", "", 404},
      {"POST", "/api/no-such-endpoint", "{}", 404},
      {"GET", "/../../etc/passwd", "", 404},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", "", 404},
      {"PUT", "/api/settings", "{not json", 422},
      {"PUT", "/api/settings", R"({"settings": [1]})", 422},
      {"PUT", "/api/settings", "[]", 422},
      {"GET", "/", "", 200},
      {"GET", "/js/app.js", "", 200},
      {"GET", "/api/logs/path", "", 200},
      {"GET", "/api/docs", "", 200},
      {"GET", "/api/openapi.json", "", 200},
  };
  for (const auto& c : cases) {
    auto r = srv.send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " -> " << r.body;
    if (c.status >= 400) EXPECT_TRUE(r.json().contains("detail")) << c.path;
    if (c.status == 404) EXPECT_EQ(r.json()["detail"], "ページまたは API が見つかりません") << c.path;
  }
  const Json bad = srv.send("PUT", "/api/settings", R"({"settings": "x"})").json();
  ASSERT_TRUE(bad["detail"].is_array());
  EXPECT_EQ(bad["detail"][0]["loc"], Json::array({"body", "settings"}));
  EXPECT_EQ(bad["detail"][0]["type"], "dict_type");
  const Json doc = srv.get("/api/openapi.json").json();
  EXPECT_TRUE(doc["paths"].contains("/api/settings"));
  EXPECT_TRUE(doc["components"]["schemas"].contains("SettingsUpdate"));
  EXPECT_EQ(srv.get("/api/logs/path").json()["log_file"], (srv.root() / "logs" / "app.log").string());
}

// Connections that arrive together wait in the kernel's queue until the server takes them; the
// library's own backlog of 5 dropped the rest (and a request could then go unanswered).
TEST(ServerFrame, ABurstOfConnectionsIsQueuedNotDropped) {
  api::Server server;
  const int port = server.bind(0);  // bound and listening; nothing accepts yet
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> socks;
  for (int i = 0; i < 32; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socks.push_back({fd, POLLOUT, 0});
  }
  int connected = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (connected < 32 && std::chrono::steady_clock::now() < until) {
    ::poll(socks.data(), socks.size(), 50);
    for (auto& p : socks) {
      if (p.fd < 0 || !(p.revents & POLLOUT)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      connected += err == 0;
      ::close(p.fd);
      p.fd = -1;
    }
  }
  for (auto& p : socks)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_EQ(connected, 32);
}

TEST(SettingsApi, OnlyLocalPagesMayDriveTheServer) {
  ServerProcess srv;
  const std::string port = std::to_string(srv.port());
  const std::string own = "http://127.0.0.1:" + port;
  const std::string body = R"({"settings": {}})";
  struct Case {
    const char* what;
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"own address", "GET", {{"Host", "127.0.0.1:" + port}}, 200},
      {"own name", "GET", {{"Host", "localhost:" + port}}, 200},
      {"foreign host", "GET", {{"Host", "evil.example:80"}}, 403},
      {"foreign host without port", "GET", {{"Host", "evil.example"}}, 403},
      // DNS rebinding: a foreign name that resolves to 127.0.0.1 still names itself in Host.
      {"rebinding name", "GET", {{"Host", "rebind.attacker.example:" + port}}, 403},
      {"rebinding name on our loopback", "PUT", {{"Host", "127.0.0.1.nip.io:" + port}}, 403},
      {"own address, other port", "GET", {{"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", "PUT", {{"Origin", "https://evil.example"}}, 403},
      {"opaque origin", "PUT", {{"Origin", "null"}}, 403},
      {"own origin", "PUT", {{"Origin", own}}, 200},
      {"foreign origin may read", "GET", {{"Origin", "https://evil.example"}}, 200},
      {"cross-site read", "GET", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cross-site change", "PUT", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-origin", "PUT", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 200},
      {"typed address", "GET", {{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    const auto r = c.method == "GET" ? srv.get("/api/settings", c.headers) : srv.send(c.method, "/api/settings", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) EXPECT_TRUE(r.json()["detail"].is_string()) << c.what;
  }

  // What a page on another site can send without asking first is not JSON, and is refused.
  struct Body {
    const char* content_type;  // nullptr: no Content-Type
    std::string body;
    int status;
  };
  const std::vector<Body> bodies = {
      {"application/json", body, 200},
      {"application/json; charset=utf-8", body, 200},
      {"Application/JSON", body, 200},
      {"application/x-www-form-urlencoded", "settings=x", 415},
      {"text/plain", body, 415},
      {"multipart/form-data; boundary=x", "--x--", 415},
      {"text/plain", "", 415},
  };
  httplib::Client client("127.0.0.1", srv.port());
  for (const auto& b : bodies) {
    httplib::Request req;
    req.method = "PUT";
    req.path = "/api/settings";
    req.body = b.body;
    if (b.content_type) req.set_header("Content-Type", b.content_type);
    const auto r = client.send(req);
    ASSERT_TRUE(r) << b.content_type;
    EXPECT_EQ(r->status, b.status) << b.content_type << ": " << r->body;
    if (b.status == 415) EXPECT_NE(r->body.find("JSON"), std::string::npos) << r->body;
  }
  // A body without any type, and an action without a body.
  httplib::Request untyped;
  untyped.method = "PUT";
  untyped.path = "/api/settings";
  untyped.body = body;
  auto r = client.send(untyped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(client.Post("/api/emergency-stop/clear")->status, 200);
}

TEST(SettingsApi, StartUpRecoversWorkLeftRunning) {
  TempDir dir;
  // The work is this desktop's (on a shared database, a desktop recovers only its own).
  const std::map<std::string, std::optional<std::string>> desktop = {{"KELVARO_DESKTOP_USER", "yamada@pc-a"}};
  {
    ServerProcess first(desktop, &dir);  // creates the tables
    first.stop();
    voramo::testing::ServerDatabase c(first);
    c.exec("INSERT INTO companies (id, name) VALUES (1, 'A社'), (2, 'B社')");
    c.exec("INSERT INTO campaigns (id, name, status) VALUES (1, '案内', 'running')");
    c.exec("INSERT INTO runs (id, campaign_id, status, desktop_user) VALUES (1, 1, 'running', 'yamada@pc-a'), "
           "(2, 1, 'done', 'yamada@pc-a')");
    c.exec("INSERT INTO campaign_targets (id, campaign_id, company_id, status) VALUES (1, 1, 1, 'sending'), (2, 1, 2, 'sending')");
    c.exec("INSERT INTO send_results (run_id, target_id, company_id, result, dry_run) VALUES (1, 1, 1, 'success', 0), (1, 2, 2, 'success', 1)");
    c.exec("INSERT INTO search_runs (id, status, desktop_user) VALUES (1, 'running', 'yamada@pc-a')");
    // A delivery and an automatic reply each caught in flight here, and each on a colleague's desktop.
    for (const char* who : {"yamada@pc-a", "sato@pc-b"}) {
      c.exec("INSERT INTO send_results (company_id, result, dry_run, error_ja, desktop_user) VALUES (1, 'unknown', 0, ?, ?)",
             {std::string(journal::IN_FLIGHT_NOTE), std::string(who)});
      c.exec("INSERT INTO auto_reply_logs (to_address, result, error_ja, desktop_user) VALUES ('a@b.localhost', 'unknown', ?, ?)",
             {std::string(journal::IN_FLIGHT_NOTE), std::string(who)});
    }
  }
  ServerProcess again(desktop, &dir);
  const ServerProcess& db = again;
  EXPECT_NE(again.read_log().find("中断された実行 1 件を復元しました"), std::string::npos) << again.read_log();
  EXPECT_EQ(column(db, "SELECT status FROM runs ORDER BY id"), (std::vector<std::string>{"interrupted", "done"}));
  EXPECT_EQ(column(db, "SELECT status FROM campaigns"), std::vector<std::string>{"paused"});
  EXPECT_EQ(column(db, "SELECT status FROM campaign_targets ORDER BY id"), (std::vector<std::string>{"sent", "pending"}));
  EXPECT_EQ(column(db, "SELECT status || '/' || phase FROM search_runs"), std::vector<std::string>{"stopped/アプリ終了により中断"});
  // A colleague's are still in flight on a shared database; a file is this desktop's alone.
  const std::string theirs = voramo::testing::TestDatabase::on_postgresql() ? journal::IN_FLIGHT_NOTE : journal::INTERRUPTED_NOTE;
  for (const char* table : {"send_results", "auto_reply_logs"})
    EXPECT_EQ(column(db, std::string("SELECT error_ja FROM ") + table + " WHERE result = 'unknown' ORDER BY desktop_user DESC"),
              (std::vector<std::string>{journal::INTERRUPTED_NOTE, theirs}))
        << table;
  EXPECT_EQ(column(db, "SELECT detail FROM audit_logs WHERE action = 'app.recover'"),
            std::vector<std::string>{R"({"runs": 1, "targets": 2})"});
  EXPECT_NE(again.read_log().find("[INFO] voramo.api: Voramo を起動しました（既定 dry_run=True）"), std::string::npos);
}

TEST(ServerProcess, UnopenableDatabaseFailsStartUpWithALogLine) {
  TempDir dir;
  std::ofstream(dir.path() / "file.txt") << "not a folder";
  process::Options o = server_options(dir);
  o.env["DATABASE_URL"] = "sqlite:///" + (dir.path() / "file.txt" / "db.sqlite").string();
  auto r = process::run(o, std::chrono::seconds(60));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("Voramo: http://"), std::string::npos);
  std::ifstream log(dir.path() / "logs" / "app.log");
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("[ERROR] voramo.api: 起動に失敗しました"), std::string::npos) << ss.str();
}

TEST(ServerProcess, NoConsoleLogWhenSwitchedOffAndCleanStop) {
  TempDir dir;
  process::Options o = server_options(dir);
  o.capture_stdout = true;
  o.merge_stderr = true;
  auto child = process::spawn(o);
  auto line = child.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(line);
  EXPECT_TRUE(Regex("^Voramo: http://127\\.0\\.0\\.1:\\d+$").matches_anywhere(*line)) << *line;
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_for(std::chrono::seconds(20)), 0);
  EXPECT_EQ(child.read_stdout(std::chrono::milliseconds(100)), "");  // nothing but the address line
}

TEST(SettingsApi, ValuesOutOfRangeAreRefusedFieldByFieldAndNothingIsStored) {
  ServerProcess srv;
  struct Case {
    Json settings;
    std::vector<std::string> field;  // location below "settings"
    std::string words;               // part of the Japanese message
  } cases[] = {
      {{{"rate", {{"daily_limit", -5}}}}, {"rate", "daily_limit"}, "1日の上限（件）は 0〜1000 の整数"},
      {{{"rate", {{"daily_limit", 100000}}}}, {"rate", "daily_limit"}, "1日の上限（件）"},
      {{{"rate", {{"hourly_limit", 2.5}}}}, {"rate", "hourly_limit"}, "1時間の上限（件）"},
      {{{"rate", {{"working_days", Json::array()}}}}, {"rate", "working_days"}, "稼働日を1日以上選んでください"},
      {{{"rate", {{"working_days", {1, 7}}}}}, {"rate", "working_days"}, "0（月曜）〜6（日曜）"},
      {{{"rate", {{"working_hours", {25, 3}}}}}, {"rate", "working_hours"}, "稼働時間は開始 0〜23 時"},
      {{{"rate", {{"working_hours", {9, 9}}}}}, {"rate", "working_hours"}, "開始と終了を別の時刻に"},
      {{{"rate", {{"max_consecutive_failures", 0}}}}, {"rate", "max_consecutive_failures"}, "連続失敗で自動停止（回）は 1〜100"},
      {{{"dedupe_days", -1}}, {"dedupe_days"}, "重複送信とみなす期間（日）"},
      {{{"form_max_chars", 10}}, {"form_max_chars"}, "フォーム本文の最大文字数は 50〜5000"},
  };
  for (const auto& c : cases) {
    auto r = srv.put_json("/api/settings", {{"settings", c.settings}});
    ASSERT_EQ(r.status, 422) << c.settings.dump() << " -> " << r.body;
    const Json entry = r.json()["detail"][0];
    Json want = Json::array({"body", "settings"});
    for (const auto& f : c.field) want.push_back(f);
    EXPECT_EQ(entry["loc"], want) << r.body;
    EXPECT_NE(entry["msg"].get<std::string>().find(c.words), std::string::npos) << entry["msg"];
  }
  // Two faults in one change are both named; the edges of each range pass.
  auto two = srv.put_json("/api/settings", {{"settings", {{"rate", {{"daily_limit", -1}, {"hourly_limit", 999}}}}}});
  EXPECT_EQ(two.json()["detail"].size(), 2u);
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["rate"]["daily_limit"], 50);
  EXPECT_EQ(column(srv, "SELECT action FROM audit_logs"), std::vector<std::string>{});
  auto ok = srv.put_json("/api/settings", {{"settings", {{"rate", {{"daily_limit", 0}, {"working_days", {6}}, {"working_hours", {0, 24}}}}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(SettingsApi, ConnectionSettingsGoToTheEnvFileAndTakeEffectWithoutARestart) {
  // No session bus here: no credential store, so secrets cannot be saved from the screen.
  ServerProcess srv({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
                     {"SMTP_HOST", std::nullopt}, {"SMTP_PASSWORD", "envsecret-123456"}});
  const std::string env_file = (srv.root() / ".env").string();
  auto st = srv.get("/api/connections");
  ASSERT_EQ(st.status, 200) << st.body;
  Json s = st.json();
  EXPECT_EQ(s["credential_store"]["available"], false);
  EXPECT_NE(s["credential_store"]["message"].get<std::string>().find(env_file), std::string::npos);
  EXPECT_EQ(s["env_file"], env_file);
  EXPECT_EQ(st.body.find("envsecret-123456"), std::string::npos) << "a secret's value is never returned";
  const Json smtp_fields = s["groups"][0]["fields"];
  for (const auto& f : smtp_fields)
    if (f["key"] == "SMTP_PASSWORD") {
      EXPECT_EQ(f["set"], true);
      EXPECT_FALSE(f.contains("value"));
    }

  auto refused = srv.put_json("/api/connections", {{"values", {{"SMTP_HOST", "smtp.example.jp"}, {"IMAP_PASSWORD", "x-secret-99"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.json()["detail"].get<std::string>().find(env_file), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(env_file)) << "a refused change writes nothing";

  auto bad = srv.put_json("/api/connections", {{"values", {{"SMTP_PORT", "587x"}, {"SENDER_EMAIL", "me"}, {"DATABASE_URL", "x"}}}});
  ASSERT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(bad.json()["detail"].size(), 3u);

  auto ok = srv.put_json("/api/connections", {{"values", {{"SMTP_HOST", " smtp.example.jp "}, {"SMTP_PORT", 2525}, {"SMTP_USE_TLS", false}, {"SENDER_EMAIL", "me@example.jp"}}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::ifstream in(env_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("SMTP_HOST=\"smtp.example.jp\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("SMTP_USE_TLS=\"false\""), std::string::npos) << text.str();
  // The running server uses the new values at once.
  const Json after = srv.get("/api/settings").json();
  EXPECT_EQ(after["smtp"]["host"], "smtp.example.jp");
  EXPECT_EQ(after["smtp"]["port"], 2525);
  EXPECT_EQ(after["smtp"]["use_tls"], false);
  EXPECT_EQ(after["smtp"]["configured"], false);  // no user name yet
  EXPECT_EQ(column(srv, "SELECT detail FROM audit_logs WHERE action = 'connections.update'").size(), 1u);

  // The team's database: the address without its password (which belongs in the credential
  // store), taken at the next start.
  auto with_password = srv.put_json("/api/connections", {{"values", {{"DATABASE_URL", "postgresql://sales:pw-123@db.local/team"}}}});
  ASSERT_EQ(with_password.status, 422) << with_password.body;
  EXPECT_NE(with_password.body.find("パスワードはアドレスに含めず"), std::string::npos) << with_password.body;
  EXPECT_EQ(with_password.body.find("pw-123"), std::string::npos) << with_password.body;
  auto team = srv.put_json("/api/connections", {{"values", {{"DATABASE_URL", "postgresql://sales@db.local/team"}}}});
  ASSERT_EQ(team.status, 200) << team.body;
  EXPECT_NE(team.body.find("再起動すると使われます"), std::string::npos) << team.body;
  const Json groups = srv.get("/api/connections").json()["groups"];
  for (const auto& g : groups)
    for (const auto& f : g["fields"])
      if (f["key"] == "DATABASE_URL") EXPECT_EQ(f["value"], "postgresql://sales@db.local/team");
  EXPECT_EQ(srv.get("/api/companies").status, 200) << "the running server keeps its database until restarted";
}
