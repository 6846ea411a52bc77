// The mailbox endpoints through a real server process: the reply check against Dovecot, the
// autoresponder's refusals, one pass at a time, and the settings checks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/smtp_fixture.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "support/dovecot.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// Writes a successful real send (dry_run 0) straight into send_results. The inbox check can then
// match a reply's In-Reply-To, or the Message-ID quoted in a bounce, to this row.
void record_send(const ServerProcess& server, const std::string& to, const std::string& message_id,
                 const std::string& subject) {
  ServerDatabase(server).exec(
      "INSERT INTO send_results (method, destination, subject, message_id, result, dry_run, sent_at) "
      "VALUES ('email', ?, ?, ?, 'success', 0, ?)",
      {to, subject, message_id, clock::utcnow_text()});
}

// Builds a multipart/report bounce. A status starting with '5' sets Action to "failed", and any
// other sets "delayed". The original Message-ID appears only in the text/rfc822-headers part, so
// that part is what links the bounce to the recorded send.
std::string dsn(const std::string& original_id, const std::string& recipient, const std::string& status) {
  return "From: MAILER-DAEMON@mx.sender.localhost\r\nSubject: Delivery Status Notification (Failure)\r\n"
         "Message-ID: <dsn-" + status + "@mx>\r\nDate: Wed, 16 Dec 2026 11:00:00 +0900\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nDelivery failed.\r\n"
         "--B\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
         "Final-Recipient: rfc822; " + recipient + "\r\nAction: " + (status[0] == '5' ? "failed" : "delayed") +
         "\r\nStatus: " + status + "\r\n\r\n"
         "--B\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: " + original_id + "\r\nTo: " + recipient +
         "\r\n\r\n--B--\r\n";
}

// Builds a plain-text reply. Its Message-ID is made from the sender's address, so each sender's
// message is distinct. The extra headers, such as Auto-Submitted, go before Content-Type.
std::string reply(const std::string& from, const std::string& in_reply_to, const std::string& subject,
                  const std::string& body, const std::string& extra = "") {
  return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <re-" + from + ">\r\nIn-Reply-To: " +
         in_reply_to + "\r\nDate: Wed, 16 Dec 2026 10:30:00 +0900\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// An IMAP server that accepts one connection and never answers, until released.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
  // it back. Nothing ever calls accept: the client's connection completes in the backlog but never
  // gets a byte.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { release(); }
  int port() const { return port_; }
  // Closing the listener resets the queued connection: the waiting client fails at once.
  void release() {
    // The guard lets the destructor run after an explicit release without closing the descriptor
    // twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(InboxApi, RepliesAndBouncesFillTheSuppressionListOnce) {
  Dovecot dovecot;
  ServerProcess server(dovecot.env());
  record_send(server, "info@alpha.localhost", "<s1@sender.localhost>", "ご提案（アルファ様）");
  record_send(server, "gone@beta.localhost", "<s2@sender.localhost>", "ご提案（ベータ様）");
  record_send(server, "slow@gamma.localhost", "<s3@sender.localhost>", "ご提案（ガンマ様）");
  record_send(server, "away@delta.localhost", "<s4@sender.localhost>", "ご提案（デルタ様）");

  // The opt-out sentence is on the first line. The quoted line, starting with ">", also holds
  // opt-out words, but the reason checked below quotes only the unquoted sentence.
  dovecot.deliver(reply("info@alpha.localhost", "<s1@sender.localhost>", "Re: ご提案（アルファ様）",
                        "今後のご連絡は不要です。\r\n\r\n> 配信停止をご希望の場合はご返信ください"));
  // Status 5.1.1 is a permanent failure and is counted as a bounce. Status 4.4.7 is transient,
  // counted as temporary, and adds nothing to the list.
  dovecot.deliver(dsn("<s2@sender.localhost>", "gone@beta.localhost", "5.1.1"));
  dovecot.deliver(dsn("<s3@sender.localhost>", "slow@gamma.localhost", "4.4.7"));
  // The Auto-Submitted header marks this as an automatic reply. Its body holds opt-out words, so
  // it is counted as an opt-out, and auto_replies stays 0.
  dovecot.deliver(reply("away@delta.localhost", "<s4@sender.localhost>", "自動返信: 不在のお知らせ", "配信停止",
                        "Auto-Submitted: auto-replied\r\n"));
  // This replies to a message never recorded as sent, so it counts as not_ours.
  dovecot.deliver(reply("stranger@else.localhost", "<other@else.localhost>", "Re: hello", "unsubscribe"));
  // The mailbox flags are captured here so the test can show the check changes none of them.
  const auto flags_before = dovecot.flags();

  auto r = server.post_json("/api/inbox/check", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // Five messages were read: two opt-outs, one bounce, one temporary and one not_ours.
  EXPECT_EQ(j["checked"], 5);
  // An opt-out written inside an automatic reply counts as one.
  EXPECT_EQ(j["opt_outs"], 2);
  EXPECT_EQ(j["bounces"], 1);
  EXPECT_EQ(j["temporary"], 1);
  EXPECT_EQ(j["auto_replies"], 0);
  EXPECT_EQ(j["not_ours"], 1);
  EXPECT_EQ(dovecot.flags(), flags_before);

  Json entries = server.get("/api/suppression-list").json()["entries"];
  // Three entries: the two opt-outs and the permanent bounce.
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, Json> by_value;
  for (const auto& e : entries) by_value[e["value"]] = e;
  EXPECT_EQ(by_value["info@alpha.localhost"]["source"], "reply");
  EXPECT_EQ(by_value["info@alpha.localhost"]["reason"], "返信で配信停止の申し出: 「今後のご連絡は不要です。」");
  EXPECT_EQ(by_value["gone@beta.localhost"]["source"], "bounce");
  EXPECT_EQ(by_value["gone@beta.localhost"]["kind"], "email");

  // A second check reads nothing again, adds nothing and records nothing twice.
  j = server.post_json("/api/inbox/check", Json::object()).json();
  // The first pass left the flags unchanged, so reading nothing again depends on the server's own
  // record of what it has already read.
  EXPECT_EQ(j["checked"], 0);
  EXPECT_EQ(server.get("/api/suppression-list").json()["entries"].size(), 3u);
  const Json events = server.get("/api/inbox/events").json()["events"];
  // The stranger's message yields no event. Events run newest first: index 0 is the automatic
  // reply and index 3 the first reply delivered.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["kind"], "opt_out");
  EXPECT_EQ(events[3]["kind"], "opt_out");
  EXPECT_EQ(events[3]["subject"], "Re: ご提案（アルファ様）");
  // 10:30 at +0900 is stored as 01:30 UTC with microseconds.
  EXPECT_EQ(events[3]["mail_date"], "2026-12-16T01:30:00.000000+00:00");
  EXPECT_EQ(events[2]["kind_label"], "配信不能（恒久的）");
}

TEST(InboxApi, AutoresponderRefusalsAndOnePassAtATime) {
  SilentServer silent;
  // The mailbox points at the silent listener, and the SMTP host is empty so that sending can
  // never be configured.
  ServerProcess server({{"IMAP_HOST", "127.0.0.1"},
                        {"IMAP_PORT", std::to_string(silent.port())},
                        {"IMAP_USERNAME", "u"},
                        {"IMAP_PASSWORD", "p"},
                        {"IMAP_USE_SSL", "false"},
                        {"SMTP_HOST", ""}});

  Json st = server.get("/api/autoresponder").json();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["mailbox_configured"], true);
  EXPECT_EQ(st["keywords"][0], "体験版");
  EXPECT_EQ(st["daily_limit"], 20);
  EXPECT_EQ(st["mode"], "dry_run");

  auto r = server.post_json("/api/autoresponder/run", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "自動返信が有効になっていません。システム設定で有効化してください。");

  // The daily limit given as the string "20" is refused because it must be an integer.
  r = server.put_json("/api/settings", {{"settings", {{"autoresponder", {{"enabled", true}, {"daily_limit", "20"}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "1日の返信上限は0以上の整数で指定してください");
  r = server.put_json("/api/settings", {{"settings", {{"inbox_check", {{"enabled", true}, {"interval_minutes", 1}}}}}});
  EXPECT_EQ(r.status, 400);

  r = server.put_json("/api/settings", {{"settings", {{"autoresponder", {{"enabled", true}}}}}});
  ASSERT_EQ(r.status, 200);
  r = server.post_json("/api/autoresponder/run", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "体験版のダウンロードURLが未設定です");

  // In approval mode the run reaches the SMTP check. rfind with position 0 tests that the detail
  // starts with the expected text.
  server.put_json("/api/settings", {{"settings", {{"mode", "approval"}, {"autoresponder", {{"enabled", true}, {"download_url", "https://dl.localhost/"}}}}}});
  r = server.post_json("/api/autoresponder/run", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("SMTP 設定が不足しています: 接続設定の「メール送信（SMTP） › SMTP サーバ」", 0), 0u);

  // While one pass waits for the silent mailbox, a second request is refused.
  server.put_json("/api/settings", {{"settings", {{"mode", "dry_run"}}}});
  // The result is written by the thread and read only after join.
  HttpReply first;
  // This check blocks on the silent mailbox, which keeps a pass running.
  std::thread t([&] { first = server.post_json("/api/inbox/check", Json::object()); });
  // The second request is sent only once the status shows the pass running, so the 409 cannot come
  // too early.
  ASSERT_TRUE(eventually([&] { return server.get("/api/inbox/status").json()["periodic"]["running"] == true; }));
  r = server.post_json("/api/autoresponder/run", Json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "受信メールの確認を実行中です。終わってからもう一度お試しください。");
  silent.release();
  t.join();
  // Once the listener is released, the blocked check fails with a 400 whose detail starts with the
  // mailbox error prefix.
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.json()["detail"].get<std::string>().rfind("受信メールを取得できませんでした: ", 0), 0u);
}
