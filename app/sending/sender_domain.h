// The DNS records of the sender's own domain that decide whether its mail is trusted: one SPF
// record, not "+all", that allows the SMTP server (evaluated by libspf2); a DMARC record and its
// policy; an MX record for replies and bounces. Each finding is a Japanese line with the one
// sentence to ask the domain's administrator. DKIM cannot be seen from DNS without the
// selector; the read-back of the test mail (inbox/auth_results) shows it.
//
// check() is network work: call it with no transaction open.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/dns.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::sender_domain {

enum class Level { Ok, Warn, Error, Unknown };
const char* to_code(Level l);  // "ok", "warn", "error", "unknown"

struct Line {
  std::string key;    // "sender", "spf", "spf_host", "dmarc", "mx"
  Level level = Level::Unknown;
  std::string title;  // what was checked, Japanese
  std::string text;   // what was found, Japanese
  std::string ask;    // the one sentence to ask the domain's administrator; empty when nothing to do
  std::string found;  // the record as published, when there is one
};

struct Report {
  std::string sender_email;
  std::string domain;
  std::string smtp_host;
  std::string dns_server;
  std::string checked_at;  // stored time text
  std::vector<Line> lines;

  // The worst level of the lines (Unknown ranks below Error and above Warn).
  Level overall() const;
  // {"sender_email", "domain", "smtp_host", "dns_server", "checked_at", "status", "summary",
  //  "lines": [{"key", "level", "title", "text", "ask", "found"}]}.
  Json as_dict() const;
};

struct Inputs {
  std::string sender_email;  // SENDER_EMAIL
  std::string smtp_host;     // SMTP_HOST
  dns::Options dns;
};
// The SENDER_EMAIL and SMTP_HOST settings and the `dns_server` application setting.
Inputs current_inputs(models::Session& s);

Report check(const Inputs& in);

// The last report (settings row "sender_domain_check"), and storing one (the caller commits).
std::optional<Json> last_report(models::Session& s);
void store_report(models::Session& s, const Report& r);

}  // namespace voramo::sender_domain
