// One plain-text business mail over SMTP, with the sender identification and opt-out headers
// that Japanese law and large mailbox providers expect. A dry run never opens a connection.
#pragma once
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::mailer {

inline constexpr const char* SMTP_TEST_SUBJECT = "【テスト】Voramo SMTP接続確認";
inline constexpr const char* SMTP_TEST_BODY =
    "これはVoramoのSMTP接続テストです。\n"
    "このメールは管理者自身のテスト用アドレス宛にのみ送信されます。\n";

// The Japanese error of a mail that went out whole but whose acceptance was never confirmed.
inline constexpr const char* UNCERTAIN_TEXT =
    "メールは送信された可能性がありますが、サーバの受付応答を確認できませんでした（重複を避けるため再送しません）";

struct MailResult {
  bool ok = false;
  std::string result;      // "success", "dry_run", "failed", or "unknown" when the server's acceptance was lost
  std::string message_id;  // with its angle brackets
  std::string error;       // "<kind>: <message>", for the wording and retry rules
  std::string error_ja;
  std::string account;     // the sender address used
  std::optional<clock::TimePoint> sent_at;
  bool permanent = false;  // never retry

  Json as_dict() const;
};

struct Message {
  std::string message_id;
  std::string from_address;  // envelope sender
  std::string to_address;    // envelope recipient
  std::string text;          // the whole message, CRLF line ends
};

// Builds the message from the current settings; nothing is sent. List-Unsubscribe names the
// unsubscribe address; with a valid https `unsubscribe_url` that comes first and
// List-Unsubscribe-Post is added, which is only valid beside an https address.
Message build_message(const std::string& recipient, const std::string& subject, const std::string& body,
                      const std::optional<std::string>& unsubscribe_mailto = std::nullopt,
                      const std::string& unsubscribe_url = "");

struct SendOptions {
  bool dry_run = true;
  bool allow_send = false;
  std::optional<long> timeout;  // seconds; absent or 0 means the SMTP_TIMEOUT setting
  // For addresses the operator owns: a plain format test instead of the corporate-address test.
  bool allow_any_recipient = false;
  std::string unsubscribe_url;  // the `unsubscribe_url` application setting, empty when unset
};

// Delivers only when dry_run is false and allow_send is true. Every failure of the delivery
// comes back as a failed result; throws SmtpNotConfigured for a real send without settings.
MailResult send_email(const std::string& recipient, const std::string& subject, const std::string& body,
                      const SendOptions& options = {});

// A fixed test mail, sent for real to an address the operator owns.
MailResult smtp_test(const std::string& recipient);

}  // namespace voramo::mailer
