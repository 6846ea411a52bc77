// Mail that says one of our mails was not delivered: a delivery status notification
// (multipart/report, RFC 3464), or the plain text many mail servers still write instead
// (Postfix, Exim, Sendmail, qmail, Exchange, Gmail, Japanese providers).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/mail_parse.h"

namespace voramo::inbox {

struct Failure {
  std::string recipient;  // lower case
  std::string status;     // "5.1.1", or the reply code "550" when no enhanced status is given
  std::string action;     // "failed", "delayed"
  std::string diagnostic;
};
struct DeliveryReport {
  std::string original_message_id;
  std::vector<Failure> failures;  // recipients whose delivery failed or was delayed
};
// The delivery status notification in the mail, or nullopt when it is none.
std::optional<DeliveryReport> delivery_report(const mail::ParsedMail& m);

struct PlainBounce {
  std::vector<std::string> message_ids;  // Message-IDs of the returned mail quoted in it
  std::vector<Failure> failures;         // recipients it names as failed or delayed
  bool temporary = false;                // it only says delivery is delayed
};
// A bounce written as text by a mail server (from MAILER-DAEMON, postmaster and the like, or
// with a bounce subject and automatic headers), or nullopt. A person's mail that mentions a
// failed delivery, a read receipt or a success notice is none.
std::optional<PlainBounce> plain_bounce(const mail::ParsedMail& m);

// Whether a status or reply code means a permanent failure ("5.1.1", "550").
bool is_permanent_status(const std::string& status);

}  // namespace voramo::inbox
