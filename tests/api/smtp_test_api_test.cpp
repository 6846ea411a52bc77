// POST /api/send/smtp-test against a real server process and a real SMTP server.
#include <gtest/gtest.h>

#include "support/smtp_fixture.h"
#include "platform/sqlite.h"
#include "platform/text.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// Fills all six SMTP settings for a server process aimed at the local test SMTP server's port. The
// sender domain "sender.localhost" is what the message id is later checked against.
std::map<std::string, std::optional<std::string>> smtp_env(int port) {
  return {{"SMTP_HOST", "localhost"},          {"SMTP_PORT", std::to_string(port)},
          {"SMTP_USERNAME", "user"},           {"SMTP_PASSWORD", "pass-word-1"},
          {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"}};
}

// Returns the detail column of every audit_logs row for the action, ordered by id, so a test
// checks both the count and the content of the entries.
std::vector<std::string> audit_details(const ServerProcess& server, const std::string& action) {
  return ServerDatabase(server).column("SELECT detail FROM audit_logs WHERE action = ? ORDER BY id", {action});
}

}  // namespace

// The order matters. Two refused requests come first, then one success. A connection count of 1
// afterwards shows that neither refusal reached the SMTP server.
TEST(SmtpTestApi, SendsOnlyToAConfirmedAddressWithCompleteSettings) {
  SmtpServer smtp;
  ServerProcess server(smtp_env(smtp.port()));

  // Without confirm_owned_address the request is refused with 400, even for a well-formed address.
  auto r = server.post_json("/api/send/smtp-test", {{"to_address", "me@gmail.com"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "テスト送信は管理者自身が所有するアドレスにのみ行えます。確認チェックが必要です。");

  // A malformed address fails request validation with 422. Its detail is a list locating the error
  // at body.to_address, not a message string.
  r = server.post_json("/api/send/smtp-test", {{"to_address", "me"}, {"confirm_owned_address", true}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"body", "to_address"}));

  r = server.post_json("/api/send/smtp-test", {{"to_address", "me@gmail.com"}, {"confirm_owned_address", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["result"], "success");
  EXPECT_EQ(j["error_ja"], "");
  EXPECT_TRUE(text::ends_with(j["message_id"].get<std::string>(), "@sender.localhost>"));
  EXPECT_EQ(header(parse_message(smtp.message(1)), "Subject"), "【テスト】Voramo SMTP接続確認");
  EXPECT_EQ(smtp.connections(), 1u) << "the refused requests opened no connection";
  EXPECT_EQ(audit_details(server, "smtp.test"), std::vector<std::string>{R"({"result": "success"})"});

  // A failed delivery is an answer, not an error.
  r = server.post_json("/api/send/smtp-test", {{"to_address", "not an address"}, {"confirm_owned_address", true}});
  // Here the failure is reported in the body as result "failed", with a Japanese reason in
  // error_ja.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"], "failed");
  EXPECT_EQ(r.json()["error_ja"], "宛先を送信対象にできません: メールアドレス形式が不正");
}

// An unset SMTP_HOST and an empty SENDER_EMAIL both count as missing and are named host first. The
// closed port makes any connection attempt fail, and a refused request leaves no audit entry.
TEST(SmtpTestApi, IncompleteSettingsAreNamed) {
  auto env = smtp_env(closed_port());
  env["SMTP_HOST"] = std::nullopt;
  env["SENDER_EMAIL"] = "";
  ServerProcess server(env);
  const auto r = server.post_json("/api/send/smtp-test", {{"to_address", "me@gmail.com"}, {"confirm_owned_address", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "SMTP 設定が不足しています: 接続設定の「メール送信（SMTP） › SMTP サーバ」, 接続設定の「メール送信（SMTP） › 送信元メールアドレス」");
  EXPECT_TRUE(audit_details(server, "smtp.test").empty());
}
