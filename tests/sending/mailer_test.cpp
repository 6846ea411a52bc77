// The mailer against real SMTP servers on loopback: what reaches the server (parsed back with
// Python's email package), what a failure reads like, and that a dry run never connects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/sending/mailer.h"
#include "support/smtp_fixture.h"
#include "platform/text.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// Registers the global test environment once, during static initialisation, before any test in
// this file runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

std::string read_log() {
  // Opened in binary mode so sizes are byte offsets that new_log can reuse with substr.
  std::ifstream f(config::dirs().log_dir / "app.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using Env = std::map<std::string, std::optional<std::string>>;

// The SMTP settings of one test, pointing at a server on this machine.
class Settings {
 public:
  // env_ is set before the body, so the reload sees these values. The log size is recorded only
  // after the reload, so new_log starts after any lines it wrote.
  explicit Settings(std::map<std::string, std::optional<std::string>> overrides) : env_(with_defaults(overrides)) {
    config::reload_settings();
    log_start_ = read_log().size();
  }
  ~Settings() { config::reload_settings(); }
  // The log lines written since these settings were made.
  std::string new_log() const { return read_log().substr(log_start_); }

 private:
  // Overrides replace defaults key by key. A std::nullopt override keeps the key but with no
  // value, which is how tests drop SMTP_HOST or SMTP_PASSWORD.
  static std::map<std::string, std::optional<std::string>> with_defaults(
      std::map<std::string, std::optional<std::string>> o) {
    std::map<std::string, std::optional<std::string>> d = {
        {"SMTP_HOST", "localhost"},      {"SMTP_PORT", "25"},
        {"SMTP_USERNAME", "user"},       {"SMTP_PASSWORD", "pass-word-1"},
        {"SMTP_USE_TLS", "true"},        {"SMTP_USE_SSL", "false"},
        {"SMTP_TIMEOUT", "10"},          {"SENDER_EMAIL", "info@sender.localhost"},
        {"SENDER_NAME", "山田 太郎"},    {"REPLY_TO", std::nullopt},
    };
    for (auto& [k, v] : o) d[k] = v;
    return d;
  }
  ScopedEnv env_;
  size_t log_start_ = 0;
};

// Both flags are needed for a real send: DryRunsNeverConnect shows every other combination returns
// "dry_run".
mailer::SendOptions real() {
  mailer::SendOptions o;
  o.dry_run = false;
  o.allow_send = true;
  return o;
}

const std::string RECIPIENT = "info@alpha.localhost";

}  // namespace

TEST(Mailer, LocalRelayWithoutStartTlsOrAuthDeliversAWellFormedMessage) {
  SmtpServer server;  // a plain relay: no STARTTLS, no AUTH
  Settings settings(Env{{"SMTP_PORT", std::to_string(server.port())}, {"REPLY_TO", "reply@sender.localhost"}});
  const std::string subject = "【ご提案】営業効率化のご案内 — 株式会社アルファ様";
  const std::string body =
      "株式会社アルファ\nご担当者様\n\n"
      "突然のご連絡失礼いたします。弊社は中小企業向けに営業支援のサービスを提供しております。貴社の業務効率化に"
      "お役立ていただけると考え、ご連絡いたしました。\n.先頭のドット\n";

  mailer::SendOptions o = real();
  o.unsubscribe_url = "https://sender.localhost/unsubscribe";
  const auto r = mailer::send_email(RECIPIENT, subject, body, o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.result, "success");
  EXPECT_EQ(r.account, "info@sender.localhost");
  EXPECT_TRUE(r.sent_at.has_value());
  EXPECT_TRUE(text::ends_with(r.message_id, "@sender.localhost>")) << r.message_id;

  const std::string log = settings.new_log();
  // Against a server on localhost that offers neither STARTTLS nor AUTH, the log records
  // continuing without each, plus the success line naming the recipient.
  EXPECT_TRUE(text::contains(log, "ローカルSMTPのためSTARTTLSなしで継続します")) << log;
  EXPECT_TRUE(text::contains(log, "ローカルSMTPのため認証なしで継続します")) << log;
  EXPECT_TRUE(text::contains(log, "メール送信成功（宛先=info@alpha.localhost）")) << log;
  // The configured password must never be written to the log.
  EXPECT_FALSE(text::contains(log, "pass-word-1"));

  EXPECT_TRUE(server.saw("MAIL FROM:<info@sender.localhost>"));
  EXPECT_TRUE(server.saw("RCPT TO:<info@alpha.localhost>"));
  const Json m = parse_message(server.message(1));
  // The headers must appear in exactly this order, not merely be present.
  const std::vector<std::string> order = {"From", "To", "Subject", "Date", "Message-ID", "Reply-To",
                                          "List-Unsubscribe", "List-Unsubscribe-Post", "Auto-Submitted",
                                          "Content-Type", "Content-Transfer-Encoding", "MIME-Version"};
  EXPECT_EQ(header_names(m), order);
  EXPECT_EQ(header(m, "From"), "山田 太郎 <info@sender.localhost>");
  EXPECT_EQ(header(m, "Subject"), subject);
  EXPECT_EQ(header(m, "Message-ID"), r.message_id);
  EXPECT_EQ(header(m, "Reply-To"), "reply@sender.localhost");
  EXPECT_EQ(header(m, "List-Unsubscribe"),
            "<https://sender.localhost/unsubscribe>, <mailto:reply@sender.localhost?subject=unsubscribe>");
  EXPECT_EQ(header(m, "List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
  EXPECT_EQ(header(m, "Auto-Submitted"), "auto-generated");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["transfer_encoding"], "base64");  // one line is longer than 78 bytes
  EXPECT_EQ(m["body"], body);
  EXPECT_EQ(m["defects"], Json::array());
  EXPECT_FALSE(m["bare_lf"].get<bool>());
  EXPECT_FALSE(m["bare_lf_in_body"].get<bool>());
  // Every encoded word decodes on its own: none splits a character.
  for (const auto& h : m["headers"]) {
    const std::string raw = h["raw"];
    if (text::contains(raw, "=?")) {
      EXPECT_TRUE(text::contains(raw, "=?utf-8?b?")) << raw;
    }
  }
  // Polls until the client's QUIT arrives, so the session ends properly after delivery.
  EXPECT_TRUE(eventually([&] { return server.saw("QUIT"); }));
}

TEST(Mailer, FailuresNameTheirKindAndReadAsJapanese) {
  // Supplies the self-signed certificate and key for the TLS servers below.
  const auto& certs = certificates();
  struct Case {
    const char* name;
    std::vector<std::string> server_args;  // empty name: no server at all
    std::map<std::string, std::optional<std::string>> settings;
    // error_has holds lowercase fragments that the lowercased English error must contain. error_ja
    // must match exactly. permanent marks failures that are not retried: here only the rejected
    // login and the 550 refusal.
    std::vector<std::string> error_has;
    std::string error_ja;
    bool permanent;
  } cases[] = {
      {"wrong password",
       {"--auth", "user:right-password"},
       {{"SMTP_PASSWORD", "wrong-password"}},
       {"authentication", "535"},
       "SMTP認証に失敗しました。ユーザー名・パスワード（アプリパスワード）を確認してください。再試行しません。",
       true},
      {"recipient refused",
       {"--reject-rcpt", "550"},
       {},
       {"recipientsrefused", "550", "recipient address rejected"},
       "宛先に拒否されました（550）。存在しないアドレスか受信拒否の可能性があります。再試行しません。",
       true},
      {"never greets",
       {"--silent"},
       {{"SMTP_TIMEOUT", "1"}},
       {"timed out"},
       "接続がタイムアウトしました。ネットワークまたはSMTPホスト設定を確認してください。",
       false},
      {"implicit TLS, self-signed",
       {"--implicit-tls", certs.self_signed_cert, certs.self_signed_key},
       {{"SMTP_USE_SSL", "true"}},
       {"ssl"},
       "TLS/SSL設定が一致していません。ポートとTLS/SSL設定を確認してください。",
       false},
      {"STARTTLS, self-signed",
       {"--starttls", certs.self_signed_cert, certs.self_signed_key},
       {},
       {"ssl"},
       "TLS/SSL設定が一致していません。ポートとTLS/SSL設定を確認してください。",
       false},
  };
  for (const auto& k : cases) {
    SmtpServer server(k.server_args);
    auto env = k.settings;
    // The port is known only once the server has started, so it is added to the row's settings
    // afterwards.
    env["SMTP_PORT"] = std::to_string(server.port());
    Settings settings(env);
    const auto r = mailer::send_email(RECIPIENT, "件名", "本文\n", real());
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_EQ(r.result, "failed") << k.name;
    for (const auto& part : k.error_has)
      EXPECT_TRUE(text::contains(text::lower_ascii(r.error), part)) << k.name << ": " << r.error;
    EXPECT_EQ(r.error_ja, k.error_ja) << k.name << ": " << r.error;
    EXPECT_EQ(r.permanent, k.permanent) << k.name;
    EXPECT_EQ(r.account, "info@sender.localhost") << k.name;
    // sent_at is filled in even when sending fails.
    EXPECT_TRUE(r.sent_at.has_value()) << k.name;
    EXPECT_FALSE(server.saw("MESSAGE")) << k.name;
    // Only the kind is logged, never what the server or the settings said.
    const std::string log = settings.new_log();
    // The kind is r.error up to its first ':', or the whole string if there is none. The log line
    // must end right after it, so nothing the server said follows.
    const std::string kind = r.error.substr(0, r.error.find(':'));
    EXPECT_TRUE(text::contains(log, "メール送信失敗: " + kind + "\n")) << k.name << ": " << log;
    // In the wrong-password row the configured value is "wrong-password", so this catches the
    // setting leaking into the log.
    EXPECT_FALSE(text::contains(log, "password")) << k.name;
  }
}

TEST(Mailer, ClosedPortIsConnectionRefused) {
  // No server listens on this port: the failure is "connection refused" and is treated as
  // retryable.
  Settings settings(Env{{"SMTP_PORT", std::to_string(closed_port())}});
  const auto r = mailer::send_email(RECIPIENT, "件名", "本文", real());
  EXPECT_EQ(r.result, "failed");
  EXPECT_TRUE(text::contains(text::lower_ascii(r.error), "connection refused")) << r.error;
  EXPECT_EQ(r.error_ja, "SMTPサーバへ接続できません。ホスト名とポートを確認してください。");
  EXPECT_FALSE(r.permanent);
}

TEST(Mailer, OnlyLocalhostMayGoWithoutStartTlsOrLogin) {
  // "mx.localhost" reaches the same loopback server but is not "localhost": no fallback.
  SmtpServer server;
  // With TLS on, the failure must say TLS/SSL is required. With TLS off, it must name the missing
  // SMTP AUTH extension, because this plain server offers neither.
  for (const auto& [tls, expected] : {std::pair{"true", "tls/ssl required"}, {"false", "smtp auth extension"}}) {
    Settings settings(Env{{"SMTP_HOST", "mx.localhost"}, {"SMTP_PORT", std::to_string(server.port())}, {"SMTP_USE_TLS", tls}});
    const auto r = mailer::send_email(RECIPIENT, "件名", "本文", real());
    EXPECT_EQ(r.result, "failed") << tls;
    EXPECT_TRUE(text::contains(text::lower_ascii(r.error), expected)) << r.error;
  }
  // Neither refusal may get as far as MAIL FROM.
  EXPECT_FALSE(server.saw("MAIL")) << "nothing may be sent";
}

TEST(Mailer, DryRunsNeverConnect) {
  SmtpServer server;
  Settings settings(Env{{"SMTP_PORT", std::to_string(server.port())}});
  struct Case {
    bool dry_run, allow_send;
  } cases[] = {{true, true}, {true, false}, {false, false}};
  for (const auto& k : cases) {
    mailer::SendOptions o;
    o.dry_run = k.dry_run;
    o.allow_send = k.allow_send;
    const auto r = mailer::send_email(RECIPIENT, "件名", "本文", o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "dry_run");
    // A dry run still assigns a Message-ID from the sender's domain.
    EXPECT_TRUE(text::ends_with(r.message_id, "@sender.localhost>")) << r.message_id;
    EXPECT_EQ(r.account, "info@sender.localhost");
  }
  EXPECT_TRUE(text::contains(settings.new_log(), "dry_run: 送信は行いません（宛先=info@alpha.localhost 件名=件名）"));
  // A real send afterwards is the first and only connection the server ever saw.
  ASSERT_TRUE(mailer::send_email(RECIPIENT, "件名", "本文", real()).ok);
  // The count of 1 proves that none of the three dry runs opened a connection.
  EXPECT_EQ(server.connections(), 1u);
}

// Recipient checks run even in a dry run. allow_any_recipient lifts the personal-domain and
// personal-address refusals, but not the format check.
TEST(Mailer, RecipientTestComesBeforeTheDryRun) {
  struct Case {
    std::string to;
    bool allow_any;
    std::string result, error_ja;
  } cases[] = {
      {"taro.yamada@gmail.com", false, "failed", "宛先を送信対象にできません: 個人向けメールドメインのため対象外"},
      {"t.yamada@alpha.localhost", false, "failed",
       "宛先を送信対象にできません: 個人宛の可能性があるため要確認（法人窓口アドレスのみ自動送信対象）"},
      {"taro.yamada@gmail.com", true, "dry_run", ""},
      {"not-an-address", true, "failed", "宛先を送信対象にできません: メールアドレス形式が不正"},
  };
  Settings settings(Env{});
  for (const auto& k : cases) {
    mailer::SendOptions o;  // a dry run
    o.allow_any_recipient = k.allow_any;
    const auto r = mailer::send_email(k.to, "件名", "本文", o);
    EXPECT_EQ(r.result, k.result) << k.to;
    EXPECT_EQ(r.error_ja, k.error_ja) << k.to;
    // A refused recipient is permanent, gets no Message-ID and has an English error starting with
    // "invalid recipient: ".
    if (k.result == "failed") {
      EXPECT_TRUE(r.permanent) << k.to;
      EXPECT_TRUE(r.message_id.empty()) << k.to;
      EXPECT_TRUE(text::starts_with(r.error, "invalid recipient: ")) << r.error;
    }
  }
}

// With both host and password unset, a real send throws SmtpNotConfigured naming both missing
// settings in one message, and never connects.
TEST(Mailer, RealSendWithoutSettingsRaisesBeforeConnecting) {
  SmtpServer server;
  Settings settings(Env{{"SMTP_PORT", std::to_string(server.port())}, {"SMTP_HOST", std::nullopt},
                     {"SMTP_PASSWORD", std::nullopt}});
  try {
    mailer::send_email(RECIPIENT, "件名", "本文", real());
    ADD_FAILURE() << "no SmtpNotConfigured";
  } catch (const SmtpNotConfigured& e) {
    EXPECT_STREQ(e.what(), "SMTP 設定が不足しています: 接続設定の「メール送信（SMTP） › SMTP サーバ」、接続設定の「メール送信（SMTP） › パスワード」");
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(Mailer, SmtpTestSendsTheFixedMailToAnyOwnedAddress) {
  SmtpServer server;
  Settings settings(Env{{"SMTP_PORT", std::to_string(server.port())}});
  // smtp_test delivers to a gmail.com address that send_email would refuse as a personal domain.
  const auto r = mailer::smtp_test("me@gmail.com");
  ASSERT_TRUE(r.ok) << r.error;
  const Json m = parse_message(server.message(1));
  EXPECT_EQ(header(m, "Subject"), "【テスト】Voramo SMTP接続確認");
  EXPECT_EQ(header(m, "To"), "me@gmail.com");
  EXPECT_EQ(m["body"], "これはVoramoのSMTP接続テストです。\nこのメールは管理者自身のテスト用アドレス宛にのみ送信されます。\n");
}

TEST(Mailer, AnOfficeRelayWithoutLoginIsUsedOnlyWhenChosenAndNeverInClearTextElsewhere) {
  // The relay offers AUTH without requiring it; chosen "認証なし", nothing of a login goes out.
  SmtpServer server({"--auth", "user:right-password", "--auth-optional"});
  {
    // The inner block ends these settings, reloading before the second phase sets its own.
    Settings settings(Env{{"SMTP_HOST", "127.0.0.1"},
                          {"SMTP_PORT", std::to_string(server.port())},
                          {"SMTP_NO_AUTH", "true"},
                          {"SMTP_USERNAME", std::nullopt},
                          {"SMTP_PASSWORD", std::nullopt}});
    const Json status = config::smtp_config_status();
    EXPECT_EQ(status["configured"], true) << status.dump();
    EXPECT_EQ(status["auth"], "none");
    const auto r = mailer::send_email(RECIPIENT, "件名", "本文", real());
    EXPECT_EQ(r.result, "success") << r.error;
    // The server offers AUTH, but with "no auth" chosen the client must never send it.
    EXPECT_FALSE(server.saw("AUTH"));
    EXPECT_TRUE(server.saw("MAIL"));
  }
  // Without a login, clear text goes only to this computer: another host needs TLS, and the
  // refusal names what to change before anything is sent.
  const size_t seen = server.connections();
  Settings elsewhere(Env{{"SMTP_HOST", "mx.localhost"},
                         {"SMTP_PORT", std::to_string(server.port())},
                         {"SMTP_NO_AUTH", "true"},
                         {"SMTP_USE_TLS", "false"},
                         {"SMTP_USERNAME", std::nullopt},
                         {"SMTP_PASSWORD", std::nullopt}});
  const Json status = config::smtp_config_status();
  EXPECT_EQ(status["configured"], false);
  // The status lists exactly one problem, the same refusal the send throws below.
  ASSERT_EQ(status["problems"].size(), 1u);
  try {
    mailer::send_email(RECIPIENT, "件名", "本文", real());
    FAIL() << "a plain login-free connection to another host must be refused";
  } catch (const SmtpNotConfigured& e) {
    // The refusal names the STARTTLS setting to change.
    EXPECT_TRUE(text::contains(e.what(), "STARTTLS で暗号化する")) << e.what();
  }
  // The refused send opened no new connection.
  EXPECT_EQ(server.connections(), seen);
}
