// Whether a mail to an address can be delivered at all, asked of DNS before a real mail is sent:
// the recipient's domain needs an MX record, or an address (A/AAAA) when it has no MX (RFC 5321
// 5.1). A domain that does not exist or publishes the null MX "MX 0 ." (RFC 7505) receives no
// mail and is refused with `address.undeliverable`; a DNS server that does not answer means
// "try later", never a refusal. Definite answers are kept for a day in `mail_domain_checks`.
//
// This is network work: call it before the decision section, never inside it, and with no
// write transaction open on the calling thread (it takes its own short sessions). Thread-safe.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/dns.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::recipient_check {

inline constexpr auto CACHE_TTL = std::chrono::hours(24);
// The short label the screens show beside such an address.
inline constexpr const char* UNDELIVERABLE_LABEL = "配送先なし";

// What DNS says about a domain. Stored as its code.
enum class Verdict {
  Mx,        // an MX record names a host
  Address,   // no MX, but an address: mail goes there
  NxDomain,  // the domain does not exist
  NullMx,    // "MX 0 .": the domain says it receives no mail
  NoHost,    // the domain exists but has neither MX nor address
  BadName,   // the address's domain cannot be a domain name
};
const char* to_code(Verdict v);  // "mx", "address", "nxdomain", "null_mx", "no_host", "bad_name"
std::optional<Verdict> parse_verdict(std::string_view code);
bool deliverable(Verdict v);
// The Japanese sentence of an undeliverable verdict for the domain, as a refusal and the
// company's verdict say it.
std::string refusal_text(Verdict v, const std::string& domain);

// ---- the outcome of one check -----------------------------------------------------------------

struct Deliverable {
  Verdict verdict = Verdict::Mx;
  std::string domain;
  bool cached = false;
};
// Refuse the send: `code` is reasons::ADDRESS_UNDELIVERABLE, `text` says why in Japanese.
struct Undeliverable {
  std::string code;
  std::string text;
  Verdict verdict = Verdict::NxDomain;
  std::string domain;
  bool cached = false;
};
// DNS did not answer (time-out, server failure): keep the target pending and ask again later.
struct TryLater {
  std::string text;  // Japanese
  std::string domain;
};
using Outcome = std::variant<Deliverable, Undeliverable, TryLater>;

// "deliverable", "undeliverable", "try_later", with the texts, for the API and the logs.
Json as_dict(const Outcome& o);

struct Options {
  dns::Options dns;        // its server: the `dns_server` setting when read from the settings
  bool use_cache = true;   // false: ask DNS even when a day-old answer is stored (still stores)
};
// The options of the stored settings (their `dns_server`).
Options options_from_settings();

// One address. The address's domain is what counts; a text without "@" is a BadName refusal.
Outcome check(const std::string& address);
Outcome check(const std::string& address, const Options& options);
// Several addresses at once: each domain is asked once and all domains in parallel; the
// outcomes come back in the order of the addresses.
std::vector<Outcome> check_many(const std::vector<std::string>& addresses, const Options& options);

// ---- what is known, without asking ------------------------------------------------------------

struct Known {
  std::string domain;
  Verdict verdict = Verdict::Mx;
  std::string detail;      // hosts found
  std::string checked_at;  // stored time text
  bool fresh = false;      // within CACHE_TTL
};
// The domain of an address as stored (lower case, A-labels); nullopt when it has none.
std::optional<std::string> domain_of(const std::string& address);
// The stored answers for these domains (no network), by domain; domains never checked are absent.
std::map<std::string, Known> known(models::Session& s, const std::vector<std::string>& domains,
                                   clock::TimePoint now = clock::utcnow());
// The `mail_delivery` member of a company with this address: null when there is no address or
// its domain was never checked; else {"status": "deliverable"|"undeliverable", "label",
// "verdict", "domain", "reason", "checked_at"}.
Json delivery_json(const std::optional<std::string>& address, const std::map<std::string, Known>& known);

}  // namespace voramo::recipient_check
