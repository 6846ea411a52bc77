// Answers inquiry mails that ask for the product's download: reads the unread mails of the
// mailbox (never marking them read), refuses automatic, bulk and no-reply mail, answers each
// address once per cooling-off period within a daily cap, and records every decision.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/imap.h"
#include "platform/json.h"
#include "platform/mail_parse.h"

namespace voramo::autoresponder {

inline const std::vector<std::string> DEFAULT_KEYWORDS = {"体験版", "トライアル", "試用", "お試し",
                                                          "ダウンロード", "trial", "download"};
inline const std::vector<std::string> NO_REPLY_LOCALPARTS = {
    "auto",          "automated",      "bounce",   "bounces", "daemon",       "do-not-reply",
    "donotreply",    "mailer-daemon",  "no-reply", "no_reply", "noreply",     "notification",
    "notifications", "postmaster",     "root",     "system"};
inline const std::vector<std::string> BULK_PRECEDENCE = {"junk", "auto_reply", "list", "bulk"};
inline constexpr const char* DEFAULT_SUBJECT = "【Voramo】体験版のご案内";
inline constexpr long long DEFAULT_DAILY_LIMIT = 20;
inline constexpr long long DEFAULT_COOLDOWN_DAYS = 30;
inline constexpr long long MIN_COOLDOWN_DAYS = 1;
inline constexpr const char* COOLDOWN_TOO_SHORT = "再返信までの日数は1以上の整数で指定してください";

// The reply body template with {name}, {download_url} and {product_url}. The introduction and
// the signature come from the sender profile of the settings document (its "sender_profile").
std::string default_body(const Json& sender_profile = Json::object());
// The product page when the section names none: the sender profile's web address.
std::string default_product_url(const Json& sender_profile);

using Mail = mail::ParsedMail;

struct MailboxConfig {
  std::string host;
  int port = 993;
  std::string username;
  std::string password;
  bool use_ssl = true;
  std::string folder = "INBOX";
  std::string ca_file;  // extra trust anchors; empty in the application (the system store)

  bool configured() const { return !host.empty() && !username.empty() && !password.empty(); }
  std::vector<std::string> missing() const;
  // The connection to this mailbox (every reader of it opens the same way).
  imap::Options imap_options() const;
};

MailboxConfig load_mailbox_config();

struct Decision {
  bool should_reply = false;
  std::string reason;
  std::string sender;
  std::string subject;
  std::string message_id;
};

struct DecideOptions {
  std::vector<std::string> keywords = DEFAULT_KEYWORDS;
  bool already_replied = false;
  bool suppressed = false;
};

Decision decide(const Mail& mail, const DecideOptions& options = {});

// What one inquiry is known by in the records: its Message-ID, or for a mail without one a
// digest of its sender, date and subject ("sha256:…").
std::string source_id(const Mail& mail);

// (subject, body).
std::pair<std::string, std::string> build_reply(const Decision& decision, const std::string& download_url,
                                                const std::string& product_url,
                                                const std::string& subject_template = DEFAULT_SUBJECT,
                                                const std::optional<std::string>& body_template = std::nullopt);

// The newest `limit` unread mails of the folder, parsed. Throws imap::Error on failures.
std::vector<Mail> fetch_unseen(const MailboxConfig& config, size_t limit = 20);

struct RunResult {
  // `unknown`: replies whose acceptance by the mail server was never confirmed (they may have
  // arrived, so they count like sent ones and are never sent again).
  long long checked = 0, replied = 0, skipped = 0, failed = 0, unknown = 0;
  bool dry_run = true;
  Json details = Json::array();
  std::string error;

  Json as_dict() const;
};

struct RunOptions {
  bool dry_run = true;
  size_t limit = 20;
};

RunResult run_once(const Json& app_settings, const RunOptions& options = {});

// The section's values after checks; throws InvalidArgument with a Japanese message for a
// malformed "keywords", "daily_limit" or "cooldown_days" (used when the settings are saved).
void validate_section(const Json& section);

// GET /api/autoresponder's object.
Json status(const Json& app_settings);

}  // namespace voramo::autoresponder
