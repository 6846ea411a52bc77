// Reading the answers to our own sales mails: every reply is tied to the send it answers (its
// target, campaign and company) and classed; a reply that asks us to stop puts its sender on
// the suppression list, a permanent delivery failure puts the failed recipient there,
// automatic replies change nothing. Every decision about one of our mails is recorded once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/reply_class.h"
#include "app/inbox/bounces.h"
#include "app/inbox/phrases.h"
#include "platform/json.h"
#include "platform/mail_parse.h"

namespace voramo::models {
class Session;
}

namespace voramo::inbox {

// How long after our send a mail from that address (or its company) still counts as a reply.
inline constexpr int REPLY_WINDOW_DAYS = 180;
// Mails one check reads per folder at most, oldest first; the rest wait for the next check.
inline constexpr size_t CHECK_LIMIT = 500;
// After the folder's UIDVALIDITY changed (or on the first check), the days read again by date.
inline constexpr int WINDOW_DAYS = 30;

enum class Kind {
  OptOut,         // the sender asked us to stop: suppressed (source "reply")
  Bounce,         // permanent delivery failure: suppressed (source "bounce")
  BounceTemporary,// temporary delivery failure: counted only
  AutoReply,      // out-of-office and other automatic replies: counted only
  Reply,          // a person answered; nothing changes
  NotOurs,        // not about a mail we sent: not recorded
};
const char* to_code(Kind k);   // "opt_out", "bounce", ...
const char* to_text(Kind k);   // Japanese label

// Whether the mail is an automatic reply (Auto-Submitted, X-Autoreply, 自動返信 subjects...).
bool is_auto_reply(const mail::ParsedMail& m);

// One of our real sends, as far as tying a reply to it needs.
struct SentRef {
  long long send_result_id = 0;
  std::string destination;  // mail address, or the form's address
  std::string method;       // "email", "form"
  std::string subject;
  std::string message_id;
  std::optional<long long> company_id, campaign_id, target_id;
};

// What the database knows of our sends, for deciding whether a mail is about one of them.
class SentMail {
 public:
  virtual ~SentMail() = default;
  // Our real send with that Message-ID, or nullopt.
  virtual std::optional<SentRef> by_message_id(const std::string& message_id) = 0;
  // Our real mail sends to the address within the reply window, newest first.
  virtual std::vector<SentRef> sends_to(const std::string& address) = 0;
  // Our newest real send (mail or form) within the reply window to a company of that
  // registrable domain, or nullopt.
  virtual std::optional<SentRef> latest_to_domain(const std::string& registrable_domain) = 0;
};

struct Classification {
  Kind kind = Kind::NotOurs;
  std::string address;  // whom the decision is about (sender, or failed recipient)
  std::string reason;   // Japanese; for suppression entries, their reason
  std::string our_message_id;
  // The address our mail went to, when the reply names it and came from another address.
  std::string other_destination;
  bool permanent = false;

  std::string sender;             // the From address
  std::optional<SentRef> send;    // the send it answers
  std::string tie;                // "message_id", "subject", "address", "domain"; empty when untied
  std::optional<replies::ReplyClass> reply_class;  // absent for what is no reply
  bool needs_review = false;      // the rules could not tell whether it asks us to stop
  std::string return_date;        // of an out-of-office reply
  std::string fresh;              // what the person wrote
};

Classification classify(const mail::ParsedMail& m, SentMail& sent);

struct CheckResult {
  long long checked = 0, opt_outs = 0, bounces = 0, temporary = 0, auto_replies = 0, replies = 0, not_ours = 0,
            already = 0, interested = 0, review = 0, remaining = 0;
  Json details = Json::array();
  Json folders = Json::array();  // {"folder", "mode", "read", "remaining", "error"} per folder
  std::string error;             // the check did not run (Japanese)
  std::string error_kind;        // the failure's kind ("LoginError", ...) when it did not
  Json as_dict() const;
};

// A received mail and where it lies.
struct Received {
  mail::ParsedMail mail;
  std::string folder;
  uint32_t uid = 0;
};

// How far a folder has been read, stored with the decisions of the same batch.
struct FolderProgress {
  std::string mailbox;  // "user@host:port/folder"
  uint32_t uidvalidity = 0;
  uint32_t last_uid = 0;
};

class SendIndex;

struct ProcessOptions {
  bool second_opinion = true;  // ask the chat API about unsure replies when it is configured
  size_t second_opinion_limit = 20;
  // Our recent sends, shared by the batches of one check; loaded by each batch when absent.
  std::shared_ptr<const SendIndex> index;
};

// Classifies, suppresses and records one batch: the classification reads in one transaction,
// the chat API is asked outside any, and the decisions and the folder's progress are stored
// together in one write transaction.
void process_batch(const std::vector<Received>& mails, const std::optional<FolderProgress>& progress,
                   const ProcessOptions& options, CheckResult& into);
// The same for mails from nowhere in particular; audits the pass.
CheckResult process(const std::vector<mail::ParsedMail>& mails);
// Records the audit entry of one check ("inbox.check" with its counts).
void audit_check(const CheckResult& r);

struct CheckOptions {
  std::vector<std::string> extra_folders;  // read after the configured folder (a spam folder)
  size_t limit = CHECK_LIMIT;
  int window_days = WINDOW_DAYS;
  ProcessOptions process;
};
// The options of the settings document's "inbox_check" section.
CheckOptions check_options(const Json& app_settings);

// Reads every mail of the folders not read before (by UID, read or unread, never changing a
// flag) and processes them; audits the pass.
CheckResult check_mailbox(const CheckOptions& options);
// With the options of the stored settings.
CheckResult check_mailbox();

// Recorded decisions, newest first: {"id","kind","kind_label","address","subject","mail_date",
// "reason","suppression_id","at","reply_class","reply_label","company_id"}.
Json list_events(models::Session& s, long long limit = 200);

}  // namespace voramo::inbox
