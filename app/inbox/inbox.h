// Reading the replies to our own sales mails: a reply that asks us to stop puts its sender on
// the suppression list, a permanent delivery failure report puts the failed recipient there,
// automatic replies change nothing. Every decision about one of our mails is recorded once.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/mail_parse.h"

namespace voramo::models {
class Session;
}

namespace voramo::inbox {

// How long after our send a mail from that address with a reply subject still counts as a reply.
inline constexpr int REPLY_WINDOW_DAYS = 180;
// How many unread mails one check reads.
inline constexpr size_t CHECK_LIMIT = 200;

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

// The text a person wrote in a reply: the body before the quoted original, blank runs collapsed.
std::string fresh_text(const std::string& body);
// The opt-out phrase found in the subject or the fresh text, or nullopt.
std::optional<std::string> opt_out_phrase(const std::string& subject, const std::string& fresh);
// Whether the mail is an automatic reply (Auto-Submitted, X-Autoreply, 自動返信 subjects...).
bool is_auto_reply(const mail::ParsedMail& m);

struct Failure {
  std::string recipient;  // lower case
  std::string status;     // "5.1.1"
  std::string action;     // "failed", "delayed"
  std::string diagnostic;
};
struct DeliveryReport {
  std::string original_message_id;
  std::vector<Failure> failures;  // recipients whose delivery failed or was delayed
};
// The delivery status notification in the mail, or nullopt when it is none.
std::optional<DeliveryReport> delivery_report(const mail::ParsedMail& m);

// What the database knows of our sends, for deciding whether a mail is about one of them.
class SentMail {
 public:
  virtual ~SentMail() = default;
  // The destination of our real send with that Message-ID, or nullopt.
  virtual std::optional<std::string> destination_of(const std::string& message_id) = 0;
  // The subjects of our real sends to the address within the reply window.
  virtual std::vector<std::string> subjects_sent_to(const std::string& address) = 0;
};

struct Classification {
  Kind kind = Kind::NotOurs;
  std::string address;  // whom the decision is about (sender, or failed recipient)
  std::string reason;   // Japanese; for suppression entries, their reason
  std::string our_message_id;
  // The address our mail went to, when the reply names it and came from another address.
  std::string other_destination;
  bool permanent = false;
};

Classification classify(const mail::ParsedMail& m, SentMail& sent);

struct CheckResult {
  long long checked = 0, opt_outs = 0, bounces = 0, temporary = 0, auto_replies = 0, replies = 0, not_ours = 0,
            already = 0;
  Json details = Json::array();
  std::string error;
  Json as_dict() const;
};

// The table of recorded decisions and the index that finds our sends by Message-ID.
void ensure_schema(models::Session& s);

// Classifies the mails, suppresses and records; one transaction, committed at the end.
CheckResult process(const std::vector<mail::ParsedMail>& mails);
// Reads the newest unread mails of the configured mailbox and processes them.
CheckResult check_mailbox();

// Recorded decisions, newest first: {"id","kind","kind_label","address","subject","mail_date",
// "reason","suppression_id","at"}.
Json list_events(models::Session& s, long long limit = 200);

}  // namespace voramo::inbox
