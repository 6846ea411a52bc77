// The replies where the user works, through a real server and Dovecot: the reply rate and the
// to-do list of the dashboard, a campaign's replies by channel, a company's thread, the 返信
// column and filter of the history, and the user's 対応済み mark and corrected class, audited.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "support/dovecot.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// Builds a ServerDatabase on the running server for each call and runs one statement with the
// given bound parameters.
void exec(const ServerProcess& server, const std::string& sql, const std::vector<db::Value>& params = {}) {
  ServerDatabase(server).exec(sql, params);
}

// Campaign 4 reached four companies: three by mail (ids 1-3), one by its form (id 4).
void seed(const ServerProcess& server) {
  // The fixed ids matter: the routes below name campaign 4, and every send result refers to run 8.
  exec(server, "INSERT INTO campaigns (id, name, mode, status) VALUES (4, '冬のご案内', 'approval', 'done')");
  exec(server, "INSERT INTO runs (id, campaign_id, mode, status, dry_run) VALUES (8, 4, 'approval', 'done', 0)");
  const char* names[] = {"アルファ株式会社", "ベータ株式会社", "ガンマ株式会社", "デルタ株式会社"};
  for (long long n = 1; n <= 4; ++n) {
    const std::string i = std::to_string(n);
    // Only company 4 is reached by form; the other three get an email send.
    const bool form = n == 4;
    exec(server, "INSERT INTO companies (id, name, email, website, domain) VALUES (?, ?, ?, ?, ?)",
         {n, std::string(names[n - 1]), "info@c" + i + ".localhost", "https://www.c" + i + ".localhost/",
          "www.c" + i + ".localhost"});
    exec(server, "INSERT INTO campaign_targets (id, campaign_id, company_id, status) VALUES (?, 4, ?, 'sent')", {n, n});
    // A form send gets a null message_id, and each email send gets <s{i}@sender.localhost>, which
    // the replies below name in In-Reply-To. sent_at is 48 hours back, inside the days=30 window
    // of the overview.
    exec(server,
         "INSERT INTO send_results (id, run_id, target_id, company_id, company_name, method, destination, subject, body, "
         "message_id, result, dry_run, sent_at) VALUES (?, 8, ?, ?, ?, ?, ?, '勤怠管理のご提案', '突然のご連絡失礼いたします。', ?, "
         "'success', 0, ?)",
         {n, n, n, std::string(names[n - 1]), std::string(form ? "form" : "email"),
          form ? "https://www.c4.localhost/contact" : "info@c" + i + ".localhost",
          form ? db::Value() : db::Value("<s" + i + "@sender.localhost>"),
          clock::db_time(clock::utcnow() - std::chrono::hours(48))});
  }
}

// Builds a plain-text reply with CRLF line endings and a fixed Date. The In-Reply-To header is
// left out when in_reply_to is empty, as for company 4's reply.
std::string reply(const std::string& from, const std::string& id, const std::string& in_reply_to, const std::string& body) {
  return "From: " + from + "\r\nTo: sales@sender.localhost\r\nSubject: Re: 勤怠管理のご提案\r\nMessage-ID: " + id + "\r\n" +
         (in_reply_to.empty() ? "" : "In-Reply-To: " + in_reply_to + "\r\n") +
         "Date: Wed, 16 Dec 2026 10:30:00 +0900\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

}  // namespace

TEST(RepliesApi, ReplyRateToDoListThreadAndMarks) {
  Dovecot dovecot;
  ServerProcess server(dovecot.env());
  seed(server);
  dovecot.deliver(reply("info@c1.localhost", "<r1@c1.localhost>", "<s1@sender.localhost>", "資料をお送りください。"), true);
  dovecot.deliver(reply("info@c2.localhost", "<r2@c2.localhost>", "<s2@sender.localhost>", "不要です。"));
  dovecot.deliver(reply("info@c3.localhost", "<r3@c3.localhost>", "<s3@sender.localhost>", "今回は見送らせていただきます。"));
  // The company reached through its form answers by mail from its own domain.
  dovecot.deliver(reply("yamada@c4.localhost", "<r4@c4.localhost>", "", "フォームの件、一度お話を伺いたいです。"));

  // One manual check reads all four replies: two interested (companies 1 and 4) and one flagged
  // for review (company 2's short answer).
  auto r = server.post_json("/api/inbox/check", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["replies"], 4);
  EXPECT_EQ(r.json()["interested"], 2);
  EXPECT_EQ(r.json()["review"], 1);

  // Dashboard: four replied sends out of four, a to-do list of the interested and the unsure.
  Json o = server.get("/api/replies/overview?days=30").json();
  EXPECT_EQ(o["rate"]["sent"], 4);
  EXPECT_EQ(o["rate"]["replied"], 4);
  EXPECT_EQ(o["rate"]["by_class"]["interested"], 2);
  // The to-do list holds three of the four replies: company 1's interested reply, company 2's
  // unsure one, and company 4's interested reply over the form channel. Company 3's refusal is
  // left out.
  ASSERT_EQ(o["todo"].size(), 3u);
  const Json first = o["todo"][0];
  EXPECT_EQ(first["reply_class"], "interested");
  EXPECT_EQ(first["company_name"], "アルファ株式会社");
  EXPECT_EQ(first["campaign_name"], "冬のご案内");
  EXPECT_EQ(first["message_id"], "<r1@c1.localhost>");
  // The reply link carries the sender address, "Re:" plus the original subject, and the reply's
  // Message-ID as In-Reply-To, all percent-encoded.
  EXPECT_EQ(first["mailto"],
            "mailto:info%40c1.localhost?subject=Re%3A%20%E5%8B%A4%E6%80%A0%E7%AE%A1%E7%90%86%E3%81%AE%E3%81%94%E6%8F%90%E6%A1%88"
            "&In-Reply-To=%3Cr1%40c1.localhost%3E");
  EXPECT_EQ(o["todo"][1]["needs_review"], true);
  EXPECT_EQ(o["todo"][2]["channel"], "form");

  // Campaign: per channel, interested first.
  Json c = server.get("/api/campaigns/4/replies").json();
  EXPECT_EQ(c["sent"], 4);
  EXPECT_EQ(c["replied"], 4);
  // Channels are grouped as email (three sends) and form (one send), in that order.
  ASSERT_EQ(c["by_channel"].size(), 2u);
  EXPECT_EQ(c["by_channel"][0]["channel"], "email");
  EXPECT_EQ(c["by_channel"][0]["sent"], 3);
  EXPECT_EQ(c["by_channel"][1]["channel"], "form");
  EXPECT_EQ(c["by_channel"][1]["replied"], 1);
  EXPECT_EQ(c["replies"][0]["reply_class"], "interested");
  EXPECT_EQ(c["replies"][1]["reply_class"], "interested");
  // An unknown campaign id answers 404 instead of an empty summary.
  EXPECT_EQ(server.get("/api/campaigns/99/replies").status, 404);

  // Company: our message, then their reply.
  Json t = server.get("/api/companies/1/thread").json()["thread"];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["type"], "sent");
  EXPECT_EQ(t[0]["body"], "突然のご連絡失礼いたします。");
  EXPECT_EQ(t[1]["type"], "reply");
  EXPECT_EQ(t[1]["body"], "資料をお送りください。");
  EXPECT_EQ(server.get("/api/companies/99/thread").status, 404);

  // History: the 返信 mark beside each send and the filter.
  Json h = server.get("/api/history?reply=interested").json();
  EXPECT_EQ(h["total"], 2);
  h = server.get("/api/history?reply=review").json();
  ASSERT_EQ(h["total"], 1);
  EXPECT_EQ(h["results"][0]["reply"]["reply_label"], "不要");
  EXPECT_EQ(h["results"][0]["reply"]["needs_review"], true);
  EXPECT_EQ(server.get("/api/history?reply=none").json()["total"], 0);
  EXPECT_EQ(server.get("/api/history?reply=maybe").status, 422);

  // 対応済み takes the reply off the to-do list, audited; the unsure one settled as an opt-out
  // puts its sender on the suppression list.
  const long long done_id = first["id"];
  r = server.post_json("/api/replies/" + std::to_string(done_id) + "/handled", Json{{"handled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["handled"], true);
  const long long unsure_id = o["todo"][1]["id"];
  // Setting a class by hand clears needs_review. Setting opt_out also puts the reply's sender
  // address on the suppression list, which is checked next.
  r = server.post_json("/api/replies/" + std::to_string(unsure_id) + "/class", Json{{"reply_class", "opt_out"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["needs_review"], false);
  // After company 1's reply is marked handled and company 2's is settled, only company 4's reply
  // is left to do.
  EXPECT_EQ(server.get("/api/replies/overview").json()["todo"].size(), 1u);
  bool suppressed = false;
  const Json entries = server.get("/api/suppression-list").json()["entries"];
  // The whole list is scanned because the order of suppression entries is not part of what is
  // tested.
  for (const auto& e : entries) suppressed |= e["value"] == "info@c2.localhost";
  EXPECT_TRUE(suppressed);
  std::vector<std::string> actions;
  const Json logs = server.get("/api/audit-logs").json()["logs"];
  for (const auto& l : logs) actions.push_back(l["action"]);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "reply.handled"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "reply.reclassify"), actions.end());

  // An unknown reply id answers 404. An unknown class is refused with 422 even on an existing
  // reply.
  EXPECT_EQ(server.post_json("/api/replies/999/handled", Json{{"handled", true}}).status, 404);
  EXPECT_EQ(server.post_json("/api/replies/" + std::to_string(done_id) + "/class", Json{{"reply_class", "maybe"}}).status, 422);
  // Marking a reply handled does not change its class, so it still counts among the interested.
  // handled=false leaves only company 4's reply.
  EXPECT_EQ(server.get("/api/replies?reply_class=interested").json()["total"], 2);
  EXPECT_EQ(server.get("/api/replies?handled=false&reply_class=interested").json()["total"], 1);
}

TEST(RepliesApi, PeriodicCheckIsOnByDefaultAndItsSettingsAreChecked) {
  Dovecot dovecot;
  ServerProcess server(dovecot.env());
  // Before any check the periodic check is already on: every 10 minutes, no extra folder, and no
  // last result.
  Json st = server.get("/api/inbox/status").json();
  EXPECT_EQ(st["periodic"]["enabled"], true);
  EXPECT_EQ(st["periodic"]["interval_minutes"], 10);
  EXPECT_EQ(st["periodic"]["extra_folder"], "");
  EXPECT_EQ(st["periodic"]["last_at"], nullptr);

  // A folder name that contains CR LF is refused with 400, so nothing reaches the IMAP session.
  auto r = server.put_json("/api/settings", {{"settings", {{"inbox_check", {{"enabled", true}, {"extra_folder", "Spam\r\nLOGOUT"}}}}}});
  EXPECT_EQ(r.status, 400);
  r = server.put_json("/api/settings", {{"settings", {{"inbox_check", {{"enabled", true}, {"interval_minutes", 10}, {"extra_folder", "迷惑メール"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The message goes into the extra folder so the next check has to read it from there.
  dovecot.deliver("From: a@b.localhost\r\nSubject: x\r\nMessage-ID: <x@b>\r\n\r\nx\r\n", false, "迷惑メール");
  r = server.post_json("/api/inbox/check", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The check reports one entry per folder: the default folder first, then the configured extra
  // folder with the one message it read.
  ASSERT_EQ(r.json()["folders"].size(), 2u);
  EXPECT_EQ(r.json()["folders"][1]["folder"], "迷惑メール");
  EXPECT_EQ(r.json()["folders"][1]["read"], 1);
  // The manual check is the last result the header shows.
  st = server.get("/api/inbox/status").json();
  EXPECT_NE(st["periodic"]["last_at"], nullptr);
  // A manual check updates the same last_at and last_summary that the periodic status reports.
  EXPECT_EQ(st["periodic"]["last_summary"], "新着 1 件");
}

TEST(RepliesApi, ARefusedLoginIsReportedOnceAndPausesThePeriodicCheck) {
  Dovecot dovecot;
  auto env = dovecot.env();
  // Overriding only IMAP_PASSWORD keeps the rest of the mail environment, so the login itself is
  // what fails.
  env["IMAP_PASSWORD"] = "wrong-password";
  ServerProcess server(env);
  auto r = server.post_json("/api/inbox/check", Json::object());
  // A refused login answers 400 with the error kind in the detail. It also pauses the periodic
  // check and records when the error began.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "受信メールを取得できませんでした: LoginError");
  const Json st = server.get("/api/inbox/status").json()["periodic"];
  EXPECT_EQ(st["paused"], true);
  EXPECT_NE(st["error_since"], nullptr);
  EXPECT_NE(st["last_error"].get<std::string>().find("ログインできませんでした"), std::string::npos);
}
