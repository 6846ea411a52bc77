/*
 * Resolves DNS questions by sending them all on one c-ares channel and driving that channel with
 * poll until every reply has been read or a deadline passes. ask() first cleans each name with
 * domain_name(), answers localhost names itself, and queues the rest with a Slot that points at
 * its answer and at a shared outstanding counter. The on_reply callback parses each reply through
 * read_reply and decrements that counter. read_reply maps c-ares status codes onto Status and
 * turns parsed records into text. normalize_server and the Resolver constructor check and install
 * an optional single server before any query is made.
 */
#include "platform/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace voramo::dns {

namespace {

// c-ares needs its global setup once per process before any channel exists. If the lambda throws,
// call_once leaves the flag unset, so a later constructor tries again.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) throw std::runtime_error("c-ares could not be initialised");
  });
}

// The UTS #46 converter is opened once and cached. A failed open is cached as nullptr for good,
// and domain_name then refuses every non-ASCII name.
const UIDNA* idna() {
  static const UIDNA* converter = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* c = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return U_SUCCESS(err) ? c : nullptr;
  }();
  return converter;
}

// Lower-cases ASCII letters only and strips every trailing dot, so "Mail.Example.COM.." becomes
// "mail.example.com". Bytes of 0x80 and above pass through unchanged.
std::string lower_name(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// ".localhost" alone has size 10 and is excluded by the size test. "a.localhost" (size 11)
// matches. Names reach here already lower-cased by domain_name.
bool is_localhost(const std::string& name) {
  return name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
}

// Maps Type onto the DNS record type numbers that ares_query expects. The return after the switch
// only covers a value outside the enum.
int ares_type(Type t) {
  switch (t) {
    case Type::A: return 1;
    case Type::AAAA: return 28;
    case Type::MX: return 15;
    case Type::TXT: return 16;
  }
  return 1;
}

// Accepts 1 to 5 ASCII digits whose value is 1..65535. The length cap keeps the int from
// overflowing: "99999" is computed and then rejected, "0" is rejected, and "053" gives 53.
std::optional<int> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// inet_pton returns 1 only for a complete address of that family, so "1.2.3" or a host name fails.
bool is_v4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_v6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Fills an answer from the reply c-ares handed over.
void read_reply(Answer& out, int status, const unsigned char* abuf, int alen) {
  // Any status other than success sets only status, plus error for time-outs and failures, and
  // returns with records empty.
  switch (status) {
    case ARES_SUCCESS: break;
    case ARES_ENODATA: out.status = Status::NoData; return;
    case ARES_ENOTFOUND: out.status = Status::NxDomain; return;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
      out.status = Status::TimedOut;
      out.error = ares_strerror(status);
      return;
    default:
      out.status = Status::Failed;
      out.error = ares_strerror(status);
      return;
  }
  int parsed = ARES_SUCCESS;
  switch (out.question.type) {
    case Type::A: {
      // At most 64 addresses are taken: n goes in as the array capacity and comes back as the
      // count filled. TTLs are dropped.
      ares_addrttl addrs[64];
      int n = 64;
      parsed = ares_parse_a_reply(abuf, alen, nullptr, addrs, &n);
      if (parsed != ARES_SUCCESS) break;
      for (int i = 0; i < n; ++i) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addrs[i].ipaddr, buf, sizeof buf);
        out.records.emplace_back(buf);
      }
      break;
    }
    case Type::AAAA: {
      ares_addr6ttl addrs[64];
      int n = 64;
      parsed = ares_parse_aaaa_reply(abuf, alen, nullptr, addrs, &n);
      if (parsed != ARES_SUCCESS) break;
      for (int i = 0; i < n; ++i) {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &addrs[i].ip6addr, buf, sizeof buf);
        out.records.emplace_back(buf);
      }
      break;
    }
    case Type::MX: {
      ares_mx_reply* mx = nullptr;
      parsed = ares_parse_mx_reply(abuf, alen, &mx);
      if (parsed != ARES_SUCCESS) break;
      // Each host goes through lower_name, so the null MX "." becomes empty text, as does a null
      // host pointer. The list is freed once its hosts have been copied into out.mx.
      for (auto* m = mx; m; m = m->next) out.mx.push_back(Mx{m->priority, lower_name(m->host ? m->host : "")});
      ares_free_data(mx);
      // stable_sort keeps the reply's order among equal preferences: (10,b),(5,a),(10,c) becomes
      // a,b,c. records then mirrors the sorted hosts.
      std::stable_sort(out.mx.begin(), out.mx.end(), [](const Mx& a, const Mx& b) { return a.preference < b.preference; });
      for (const auto& m : out.mx) out.records.push_back(m.host);
      break;
    }
    case Type::TXT: {
      ares_txt_ext* txt = nullptr;
      parsed = ares_parse_txt_reply_ext(abuf, alen, &txt);
      if (parsed != ARES_SUCCESS) break;
      // A record longer than 255 bytes comes as several strings; they are one text (RFC 7208 3.3).
      for (auto* t = txt; t; t = t->next) {
        std::string chunk(reinterpret_cast<const char*>(t->txt), t->length);
        // The empty check keeps a first string that lacks record_start from being appended to
        // nothing.
        if (t->record_start || out.records.empty()) out.records.push_back(std::move(chunk));
        else out.records.back() += chunk;
      }
      ares_free_data(txt);
      break;
    }
  }
  // A successful parse with no records counts as NoData, so callers never see Ok with an empty
  // list. Any other parse error becomes Failed and discards partial results.
  if (parsed == ARES_ENODATA || (parsed == ARES_SUCCESS && out.records.empty())) {
    out.status = Status::NoData;
    out.records.clear();
    out.mx.clear();
  } else if (parsed != ARES_SUCCESS) {
    out.status = Status::Failed;
    out.error = std::string("unreadable answer: ") + ares_strerror(parsed);
    out.records.clear();
    out.mx.clear();
  } else {
    out.status = Status::Ok;
  }
}

// Carries a callback's way back into ask(): the answer to fill and the count of queries still
// waiting. Both point into ask()'s locals.
struct Slot {
  Answer* answer;
  int* outstanding;
};

// Runs inside ares_process_fd or ares_cancel on the thread calling ask(). The timeouts count is
// ignored.
void on_reply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* slot = static_cast<Slot*>(arg);
  read_reply(*slot->answer, status, abuf, alen);
  --*slot->outstanding;
}

}  // namespace

// Trailing dots go first, so "example.com." and "example.com" give the same name. The 1000-byte
// cap bounds the work before conversion. Only text with a byte of 0x80 or above goes through IDNA.
// A result that fills the 512-byte buffer is refused rather than cut.
std::optional<std::string> domain_name(std::string_view name) {
  std::string n(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 1000) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : n) ascii = ascii && c < 0x80;
  if (!ascii) {
    const UIDNA* c = idna();
    if (!c) return std::nullopt;
    char buf[512];
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(c, n.data(), static_cast<int32_t>(n.size()), buf, sizeof buf, &info, &err);
    if (U_FAILURE(err) || info.errors != 0 || len <= 0 || len >= static_cast<int32_t>(sizeof buf)) return std::nullopt;
    n.assign(buf, static_cast<size_t>(len));
  }
  n = lower_name(n);
  if (n.size() > 253) return std::nullopt;
  size_t label = 0;
  // Runs one past the end so the last label is checked like the others; at each dot or the end,
  // label holds the length just finished. "a..b" fails at the second dot with label 0. "-a.b"
  // fails because n[i - label] is the label's first character.
  for (size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '.') {
      if (label == 0 || label > 63) return std::nullopt;
      if (n[i - 1] == '-' || n[i - label] == '-') return std::nullopt;
      label = 0;
      continue;
    }
    const char ch = n[i];
    // The underscore appears in service names ("_dmarc"), never in host names; both are asked.
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) return std::nullopt;
    ++label;
  }
  return n;
}

// These codes are for logs and stored results. The return after each switch covers a value outside
// the enum.
const char* to_code(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NoData: return "nodata";
    case Status::NxDomain: return "nxdomain";
    case Status::TimedOut: return "timeout";
    case Status::Failed: return "failed";
  }
  return "failed";
}

const char* to_code(Type t) {
  switch (t) {
    case Type::A: return "A";
    case Type::AAAA: return "AAAA";
    case Type::MX: return "MX";
    case Type::TXT: return "TXT";
  }
  return "A";
}

std::optional<std::string> normalize_server(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string host;
  int port = 53;
  if (s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    const std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      const auto p = parse_port(std::string_view(rest).substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
    if (!is_v6(host)) return std::nullopt;
    return "[" + host + "]:" + std::to_string(port);
  }
  if (is_v6(s)) return "[" + s + "]:53";
  const size_t colon = s.find(':');
  // With no colon, colon is npos and substr takes the whole text as the host.
  host = s.substr(0, colon);
  if (colon != std::string::npos) {
    const auto p = parse_port(std::string_view(s).substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
  }
  if (!is_v4(host)) return std::nullopt;
  return host + ":" + std::to_string(port);
}

struct Resolver::Impl {
  ares_channel channel = nullptr;
  Options options;
};

Resolver::Resolver(const Options& options) : impl_(std::make_unique<Impl>()) {
  init_library();
  impl_->options = options;
  std::optional<std::string> server;
  if (!options.server.empty()) {
    server = normalize_server(options.server);
    if (!server) throw std::invalid_argument("not a DNS server address: " + options.server);
  }
  ares_options o{};
  // Both values are clamped to at least 1 so zero or negative options still give a working
  // channel. ARES_OPT_TIMEOUTMS in the mask makes timeout a count of milliseconds.
  o.timeout = std::max(1, options.timeout_ms);
  o.tries = std::max(1, options.tries);
  // No search list: the names asked are always complete domains.
  o.flags = ARES_FLAG_NOSEARCH;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
  const int rc = ares_init_options(&impl_->channel, &o, mask);
  if (rc != ARES_SUCCESS) throw std::runtime_error(std::string("c-ares: ") + ares_strerror(rc));
  if (server) {
    const int set = ares_set_servers_ports_csv(impl_->channel, server->c_str());
    if (set != ARES_SUCCESS) {
      // The channel is destroyed here because a constructor that throws never reaches the
      // destructor.
      ares_destroy(impl_->channel);
      throw std::runtime_error(std::string("c-ares: ") + ares_strerror(set));
    }
  }
}

Resolver::~Resolver() {
  if (impl_ && impl_->channel) ares_destroy(impl_->channel);
}

std::vector<Answer> Resolver::ask(const std::vector<Question>& questions) {
  // answers and slots are sized before any query and never resized, so the pointers handed to
  // c-ares stay valid while queries run. Refused and localhost names leave their slot unused and
  // never touch outstanding.
  std::vector<Answer> answers(questions.size());
  std::vector<Slot> slots(questions.size());
  int outstanding = 0;
  for (size_t i = 0; i < questions.size(); ++i) {
    Answer& a = answers[i];
    a.question = questions[i];
    const auto name = domain_name(questions[i].name);
    if (!name) {
      a.status = Status::Failed;
      a.error = "not a domain name";
      continue;
    }
    a.question.name = *name;
    if (is_localhost(a.question.name)) {
      const bool address = a.question.type == Type::A || a.question.type == Type::AAAA;
      a.status = address ? Status::Ok : Status::NoData;
      if (address) a.records = {a.question.type == Type::A ? "127.0.0.1" : "::1"};
      continue;
    }
    slots[i] = Slot{&a, &outstanding};
    ++outstanding;
    ares_query(impl_->channel, a.question.name.c_str(), 1 /* IN */, ares_type(a.question.type), on_reply, &slots[i]);
  }

  // c-ares ends every query itself (its own time-outs); the deadline only guards against a
  // channel that never gives up.
  long long budget_ms = 0;
  // Sums the timeout doubled on each try, plus 2000 ms of slack. For example, 2000 ms and 2 tries
  // give 2000 + 4000 + 2000 = 8000 ms before the channel is cancelled.
  for (int t = 0; t < std::max(1, impl_->options.tries); ++t) budget_ms += static_cast<long long>(impl_->options.timeout_ms) << t;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms + 2000);
  while (outstanding > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ares_cancel(impl_->channel);  // the callbacks run now, with ARES_ECANCELLED
      break;
    }
    // Each round asks c-ares which sockets it wants read or written and polls only those.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(impl_->channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (!events) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval limit{1, 0}, tv{};
    // The wait is c-ares's next time-out, capped at one second by limit.
    const timeval* wait = ares_timeout(impl_->channel, &limit, &tv);
    // Rounding microseconds up keeps a 0.5 ms wait from turning into a zero-millisecond busy poll.
    const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n, ms);
    if (ready <= 0) {
      // Processing with no sockets lets c-ares expire and retry queries. This is how a query that
      // never gets a reply still reaches its callback.
      ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Error and hang-up count as readable so that c-ares reads the socket and notices the
      // failure.
      const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool w = fds[i].revents & POLLOUT;
      if (r || w) ares_process_fd(impl_->channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return answers;
}

Answer Resolver::ask(const Question& question) { return ask(std::vector<Question>{question}).front(); }

}  // namespace voramo::dns
