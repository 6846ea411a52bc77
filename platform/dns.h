// DNS look-ups through c-ares: A, AAAA, MX and TXT records with time-outs, answered by the
// system's resolver (/etc/resolv.conf) or by one given server. A name that does not exist
// (NXDOMAIN), a name without records of the type asked (NODATA) and a server that did not
// answer in time are told apart, since callers act differently on each.
// A Resolver belongs to one thread; make one per thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::dns {

struct Options {
  // The one server to ask, as normalize_server() accepts it; empty: the system's resolver.
  std::string server;
  int timeout_ms = 2000;  // the first try; c-ares waits longer on later tries
  int tries = 2;
};

enum class Status {
  Ok,        // records found
  NoData,    // the name exists but has no record of the type asked
  NxDomain,  // the name does not exist
  TimedOut,  // no answer in time
  Failed,    // the server failed or refused, could not be reached, or answered nonsense
};
const char* to_code(Status s);  // "ok", "nodata", "nxdomain", "timeout", "failed"

enum class Type { A, AAAA, MX, TXT };
const char* to_code(Type t);  // "A", "AAAA", "MX", "TXT"

struct Mx {
  int preference = 0;
  std::string host;  // lower case without the final dot; empty for the null MX "." (RFC 7505)
};

struct Question {
  std::string name;
  Type type = Type::A;
};

struct Answer {
  Question question;
  Status status = Status::Failed;
  // A and AAAA: the addresses as text. TXT: one entry per record, its strings joined. MX: the
  // hosts in order of preference.
  std::vector<std::string> records;
  std::vector<Mx> mx;  // MX only, lowest preference first
  std::string error;   // what went wrong, for TimedOut and Failed (English, for logs)
};

// A domain name as DNS carries it: lower case, without the final dot, Unicode labels as A-labels
// (IDNA 2008 by UTS #46: "例え.jp" becomes "xn--r8jz45g.jp"). nullopt for what cannot be a
// name: empty labels, a label over 63 bytes, a name over 253, characters no label may hold.
std::optional<std::string> domain_name(std::string_view name);

// A server setting in its checked form ("192.0.2.1:53", "[2001:db8::1]:5353"): an IP address
// with an optional port (53 when left out). nullopt for anything else (a host name included:
// the resolver would need a resolver to find it).
std::optional<std::string> normalize_server(std::string_view text);

class Resolver {
 public:
  // Throws std::invalid_argument for a server that normalize_server refuses and
  // std::runtime_error when c-ares cannot start (no usable system configuration).
  explicit Resolver(const Options& options = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Asks every question at once and returns when all are answered or timed out, in order.
  // Names go through domain_name() first (one it refuses is Failed). Names under "localhost"
  // are answered here without asking anyone (RFC 6761: loopback addresses, nothing else).
  std::vector<Answer> ask(const std::vector<Question>& questions);
  Answer ask(const Question& question);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voramo::dns
