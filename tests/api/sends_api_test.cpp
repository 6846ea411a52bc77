// Direct sends against a real server process, a real SMTP server and Debian's Chromium on a
// fixture form: the guard's order and messages, the stored run and send result per channel,
// the journal's duplicate refusal, and refusals that leave nothing stored.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixture_site.h"
#include "support/smtp_fixture.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kForms = voramo::testing::tests_dir() / "fixtures" / "forms";

// Every day, every hour: the tests must not depend on the clock of the machine.
const char* kAlwaysOpen =
    R"({"daily_limit": 50, "hourly_limit": 10, "working_days": [0, 1, 2, 3, 4, 5, 6], "working_hours": [0, 24]})";

const char* kFullProfile =
    R"(, "sender_profile": {"sender_name": "山田 太郎", "company_name": "株式会社ボラモ", "sender_address": "東京都港区1-2-3", )"
    R"("phone": "03-0000-1111", "sender_email": "taro@voramo.localhost"})";
// Nor on the date: holidays and breaks are off.
const char* kNoHolidays = R"({"holidays": false, "year_end_break": false, "obon_break": false})";

std::map<std::string, std::optional<std::string>> smtp_env(int port) {
  return {{"SMTP_HOST", "localhost"},       {"SMTP_PORT", std::to_string(port)},
          {"SMTP_USERNAME", "user"},        {"SMTP_PASSWORD", "pass-word-1"},
          {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"}};
}

class Db {
 public:
  explicit Db(const ServerProcess& server) : db_(server) {}
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) { db_.exec(sql, params); }
  long long count(const std::string& table) { return db_.count("SELECT count(*) FROM " + table); }
  std::vector<std::string> row(const std::string& sql) {
    auto st = db_.prepare(sql);
    std::vector<std::string> out;
    if (st.step())
      for (int i = 0; i < st.column_count(); ++i) out.push_back(st.is_null(i) ? "NULL" : st.get_text(i));
    return out;
  }
  // The application settings document, written as the settings screen would leave it; the
  // sender profile carries the disclosure a real mail needs unless another one is given.
  void settings(const std::string& mode, bool auto_enabled = false, const std::string& extra = kFullProfile) {
    exec("DELETE FROM settings WHERE key = 'app'");
    exec(text::format(R"(INSERT INTO settings (key, value_json) VALUES ('app', '{"mode": "%s", "auto_send_enabled": %s, "rate": %s, "calendar": %s%s}'))",
                      mode, auto_enabled ? "true" : "false", kAlwaysOpen, kNoHolidays, extra));
  }

 private:
  ServerDatabase db_;
};

std::string enc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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

Json send(ServerProcess& server, const char* channel, long long company, bool dry_run, Json extra = Json::object()) {
  Json body = {{"company_id", company}, {"subject", "業務効率化のご提案"}, {"body", "はじめまして。"}, {"dry_run", dry_run}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  const auto r = server.post_json(std::string("/api/send/") + channel, body);
  Json out = r.status == 200 ? r.json() : Json::object();
  out["_status"] = r.status;
  if (r.status != 200) out["_detail"] = r.json()["detail"];
  return out;
}

}  // namespace

TEST(DirectSends, GuardRefusesInOrderAndStoresNothing) {
  ServerProcess server;  // no SMTP settings
  Db db(server);
  db.exec("INSERT INTO companies (id, name, email, contact_form_url) VALUES "
          "(1, '株式会社アルファ', 'info@alpha.localhost', NULL), "
          "(2, '株式会社ベータ', NULL, 'http://www.beta.localhost/contact'), "
          "(3, '停止希望株式会社', 'info@stop.localhost', NULL)");
  db.exec("INSERT INTO suppression (kind, value, source) VALUES ('email', 'info@stop.localhost', 'manual')");

  struct Case {
    std::string setup;  // mode, or "emergency"
    const char* channel;
    long long company;
    bool dry_run;
    Json extra;
    int status;
    std::string detail;  // prefix
  };
  const std::string no_dry = "現在 dry_run モードのため実送信できません。モードを変更してください。";
  const std::vector<Case> cases = {
      {"dry_run", "email", 999, true, {}, 404, "企業が見つかりません"},
      {"dry_run", "form", 999, false, {}, 404, "企業が見つかりません"},
      {"dry_run", "email", 1, false, {}, 400, no_dry},
      {"auto", "email", 1, false, {}, 400, "完全自動送信が有効化されていません"},
      {"emergency", "email", 1, false, {}, 409, "緊急停止中です。システム設定で解除してから実行してください。"},
      {"emergency", "form", 2, false, {}, 409, "緊急停止中です。システム設定で解除してから実行してください。"},
      {"approval", "email", 3, true, {}, 409, "安全判定により送信できません: "},
      {"approval", "email", 1, true, {{"campaign_id", 999}}, 404, "キャンペーンが見つかりません"},
      {"approval", "email", 2, true, {}, 400, "この企業にはメールアドレスが登録されていません"},
      {"approval", "form", 1, true, {}, 400, "この企業には問い合わせフォームURLが登録されていません"},
      {"approval", "email", 1, false, {}, 400,
       "SMTP 設定が不足しています: 接続設定の「メール送信（SMTP） › SMTP サーバ」, 接続設定の「メール送信（SMTP） › ユーザー名」, 接続設定の「メール送信（SMTP） › パスワード」, 接続設定の「メール送信（SMTP） › 送信元メールアドレス」"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setup + " " + tc.channel + " company " + std::to_string(tc.company) + (tc.dry_run ? " dry" : " real"));
    if (tc.setup == "emergency") {
      db.settings("approval");
      ASSERT_EQ(server.post_json("/api/emergency-stop", Json::object()).status, 200);
    } else {
      db.settings(tc.setup);
    }
    const Json r = send(server, tc.channel, tc.company, tc.dry_run, tc.extra);
    if (tc.setup == "emergency") ASSERT_EQ(server.post_json("/api/emergency-stop/clear", Json::object()).status, 200);
    EXPECT_EQ(r["_status"], tc.status);
    ASSERT_TRUE(r.contains("_detail") && r["_detail"].is_string()) << r.dump();
    EXPECT_TRUE(text::starts_with(r["_detail"].get<std::string>(), tc.detail)) << r["_detail"];
    EXPECT_EQ(db.count("send_results"), 0);
    EXPECT_EQ(db.count("runs"), 0);
  }

  // A dry run stays allowed during the emergency stop.
  db.settings("approval");
  ASSERT_EQ(server.post_json("/api/emergency-stop", Json::object()).status, 200);
  const Json r = send(server, "email", 1, true);
  EXPECT_EQ(r["_status"], 200);
  EXPECT_EQ(r["result"], "dry_run");
  EXPECT_EQ(server.get("/health").json()["emergency_stop"], true);
  EXPECT_EQ(server.get("/api/dashboard").json()["emergency_stop"], true);

  // The fresh verdict the screen shows before a send.
  const Json v = server.get("/api/send/verdict?company_id=3").json();
  EXPECT_EQ(v["verdict"]["status"], "送信不可");
  EXPECT_EQ(server.get("/api/send/verdict?company_id=999").status, 404);
}

TEST(DirectSends, EmailDryRunThenRealSendThroughTheJournal) {
  SmtpServer smtp;
  ServerProcess server(smtp_env(smtp.port()));
  Db db(server);
  db.exec("INSERT INTO companies (id, name, email) VALUES (1, '株式会社アルファ', 'info@alpha.localhost')");
  db.exec("INSERT INTO campaigns (id, name, mode, status) VALUES (7, '春の案内', 'approval', 'draft')");
  db.settings("approval");

  Json r = send(server, "email", 1, true, {{"campaign_id", 7}});
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["result"], "dry_run");
  EXPECT_EQ(r["note"], "dry_run のため外部送信していません");
  EXPECT_TRUE(text::ends_with(r["message_id"].get<std::string>(), "@sender.localhost>"));
  EXPECT_EQ(smtp.connections(), 0u);
  EXPECT_EQ(db.row("SELECT campaign_id, mode, status, dry_run, counters_json FROM runs"),
            (std::vector<std::string>{"7", "manual", "done", "1", R"({"sent": 1})"}));

  r = send(server, "email", 1, false);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["result"], "success");
  EXPECT_EQ(r["note"], "送信しました");
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_EQ(header(parse_message(smtp.message(1)), "Subject"), "業務効率化のご提案");
  EXPECT_EQ(db.row("SELECT run_id, method, destination, result, dry_run, account, "
                   "CASE WHEN message_id IS NOT NULL THEN 1 ELSE 0 END FROM send_results WHERE dry_run = 0"),
            (std::vector<std::string>{"2", "email", "info@alpha.localhost", "success", "0", "info@sender.localhost", "1"}));
  EXPECT_EQ(db.row("SELECT campaign_id, counters_json FROM runs WHERE id = 2"), (std::vector<std::string>{"NULL", R"({"sent": 1})"}));

  // The journal refuses a second real send within the duplicate window, before anything is sent.
  r = send(server, "email", 1, false);
  ASSERT_EQ(r["_status"], 409);
  EXPECT_NE(r["_detail"].get<std::string>().find("送信済み"), std::string::npos) << r["_detail"];
  EXPECT_EQ(smtp.connections(), 1u);
  EXPECT_EQ(db.count("runs"), 2);
  EXPECT_EQ(db.count("send_results"), 2);

  const auto audits = server.get("/api/audit-logs?limit=5").json()["logs"];
  EXPECT_EQ(audits[0]["action"], "send.email");
  EXPECT_EQ(audits[0]["detail"], R"({"company_id": 1, "dry_run": false, "result": "success"})");
  // The history and the dashboard see both.
  EXPECT_EQ(server.get("/api/history?company=" + enc("アルファ")).json()["total"], 2);
  EXPECT_EQ(server.get("/api/dashboard").json()["remaining_today"], 49);
}

TEST(DirectSends, FormDryRunAndRealSendKeepTheirEvidence) {
  FixtureSite site(kForms / "plain");
  TempDir home;
  ServerProcess server({{"HOME", home.str()}, {"KELVARO_SYSTEM_CHROMIUM", "/usr/bin/chromium"}});
  Db db(server);
  db.exec("INSERT INTO companies (id, name, contact_form_url) VALUES (1, 'テスト商事株式会社', '" + site.url("/") + "')");
  db.exec(R"(INSERT INTO settings (key, value_json) VALUES ('app', '{"mode": "approval", "rate": )" + std::string(kAlwaysOpen) +
          R"(, "sender_profile": {"sender_name": "山田 太郎", "sender_email": "taro@voramo.localhost", "company_name": "株式会社ボラモ"}}'))");

  Json r = send(server, "form", 1, true);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["result"], "dry_run") << r["reason"];
  ASSERT_EQ(r["screenshots"].size(), 2u);
  EXPECT_FALSE(site.requested("POST", "/thanks.html"));
  const auto stored = db.row("SELECT method, result, dry_run, evidence_dir, evidence_json FROM send_results");
  EXPECT_EQ(stored[0], "form");
  EXPECT_EQ(stored[1], "dry_run");
  EXPECT_EQ(stored[2], "1");
  EXPECT_EQ(stored[3], r["evidence_dir"]);
  Json answered = r;
  answered.erase("_status");
  EXPECT_EQ(json::loads(stored[4]), answered) << "the whole form result is stored";
  EXPECT_EQ(db.row("SELECT counters_json FROM runs"), std::vector<std::string>{"{}"});
  // The screenshots are served through the evidence endpoint.
  const auto shot = server.get("/api/evidence?path=" + enc(r["screenshots"][1].get<std::string>()));
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.headers.at("Content-Type"), "image/png");

  r = send(server, "form", 1, false);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["result"], "success") << r["reason"];
  EXPECT_TRUE(site.requested("POST", "/thanks.html"));
  EXPECT_EQ(db.row("SELECT result, dry_run, error_ja FROM send_results WHERE dry_run = 0"),
            (std::vector<std::string>{"success", "0", "NULL"}));
  EXPECT_EQ(server.get("/api/dashboard").json()["form"], 2);
}

TEST(DirectSends, MailWithoutTheSenderDisclosureIsRefusedAndSentMailCarriesIt) {
  SmtpServer smtp;
  ServerProcess server(smtp_env(smtp.port()));
  Db db(server);
  db.exec("INSERT INTO companies (id, name, email) VALUES (1, '株式会社アルファ', 'info@alpha.localhost')");
  db.settings("approval", false,
              R"(, "unsubscribe_url": "https://voramo.localhost/stop", "sender_profile": {"sender_name": "山田 太郎", )"
              R"("company_name": "株式会社ボラモ", "sender_email": "taro@voramo.localhost"})");

  // No postal address: a real send is refused before anything is stored or sent ...
  Json r = send(server, "email", 1, false);
  ASSERT_EQ(r["_status"], 400) << r.dump();
  EXPECT_EQ(r["_detail"],
            "特定電子メール法で必要な送信者表示が不足しているため送信できません: 住所"
            "（営業文生成設定の送信者情報、または送信元メールの設定で入力してください）");
  EXPECT_EQ(server.post_json("/api/send/email", {{"company_id", 1}, {"subject", "s"}, {"body", "b"}, {"dry_run", false}})
                .json()["code"],
            "profile.incomplete");
  EXPECT_EQ(db.count("runs"), 0);
  EXPECT_EQ(db.count("send_results"), 0);
  EXPECT_EQ(smtp.connections(), 0u);

  // ... a dry run goes through with the warning.
  r = send(server, "email", 1, true);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["warnings"], Json::array({"送信者表示（特定電子メール法）が不足しています: 住所。このままでは実送信できません"}));

  // With the address entered, the mail goes out with the lines its text lacked, and the
  // one-click unsubscribe headers beside the https address.
  Json app = Json::parse(db.row("SELECT value_json FROM settings WHERE key = 'app'").at(0));
  app["sender_profile"]["sender_address"] = "東京都港区1-2-3";
  db.exec("UPDATE settings SET value_json = ? WHERE key = 'app'", {app.dump()});
  r = send(server, "email", 1, false);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_EQ(r["result"], "success");
  EXPECT_EQ(r["warnings"], Json::array());
  const Json mail = parse_message(smtp.message(1));
  const std::string expected_body =
      "はじめまして。\n送信者: 株式会社ボラモ 山田 太郎\n住所: 東京都港区1-2-3\n"
      "お問い合わせ・苦情の連絡先: Email taro@voramo.localhost\n配信停止のご連絡先: info@sender.localhost\n";
  EXPECT_EQ(mail["body"], expected_body);
  EXPECT_EQ(header(mail, "List-Unsubscribe"),
            "<https://voramo.localhost/stop>, <mailto:info@sender.localhost?subject=unsubscribe>");
  EXPECT_EQ(header(mail, "List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
  // What is recorded is what was sent.
  EXPECT_EQ(db.row("SELECT body FROM send_results WHERE dry_run = 0")[0] + "\n", expected_body);

  // Only an https address can be the one-click route.
  for (const char* bad : {"http://voramo.localhost/stop", "mailto:stop@voramo.localhost", "https://a b"}) {
    const auto put = server.put_json("/api/settings", {{"settings", {{"unsubscribe_url", bad}}}});
    EXPECT_EQ(put.status, 400) << bad;
  }
  EXPECT_EQ(server.put_json("/api/settings", {{"settings", {{"unsubscribe_url", " "}}}}).json()["app"]["unsubscribe_url"], "");
}
