// An HTTP client over libcurl: cookies kept per client, redirects, time-outs, TLS verified,
// a bound on the bytes read, transport failures named by kind.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voramo::http {

// A request that got no HTTP answer. kind() is a stable name: ConnectError, ConnectTimeout,
// ReadTimeout, ReadError, TooManyRedirects, InvalidURL, UnsupportedProtocol, Cancelled,
// WriteError, TransportError.
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string kind, const std::string& detail) : std::runtime_error(detail), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct Response {
  long status = 0;
  std::string body;  // raw bytes, at most Options::max_bytes
  bool truncated = false;  // the body was longer than max_bytes and was cut there
  std::string url;  // final address after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, names lower-cased
  double sent_after = 0;  // seconds from the call until the request went out (connecting included)

  std::string header(const std::string& name) const;  // first value or empty
  std::string content_type() const { return header("content-type"); }
  // Charset named in Content-Type, or empty.
  std::string charset() const;
  // The body as UTF-8: the Content-Type charset when given, else UTF-8 with replacement.
  std::string text() const;
};

struct Options {
  std::string user_agent;
  long connect_timeout_ms = 10'000;
  long timeout_ms = 20'000;  // whole request
  long idle_timeout_ms = 0;  // a transfer that moves no byte for this long fails (whole seconds; 0: off)
  bool follow_redirects = true;
  long max_redirects = 10;
  size_t max_bytes = 0;  // 0: no bound
  std::vector<std::string> resolve;  // "host:port:address" overrides (tests)
  std::map<std::string, std::string> headers;  // sent with every request
  // When set, a running transfer ends within about a second of it becoming true ("Cancelled").
  const std::atomic<bool>* cancel = nullptr;
};

// Receives the body of the final answer piece by piece instead of Response::body; returning
// false ends the transfer ("WriteError").
using BodySink = std::function<bool(std::string_view chunk)>;

// One client per operation; not shared between threads. Cookies set by answers are sent with
// later requests of the same client; connections are reused.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response get(const std::string& url, const std::map<std::string, std::string>& headers = {});
  Response post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::map<std::string, std::string>& headers = {});
  Response post(const std::string& url, const std::string& body, const std::string& content_type,
                const std::map<std::string, std::string>& headers = {});
  // As post_form, with the answer's body handed to `sink` (Response::body stays empty), so a
  // large download never sits in memory.
  Response post_form_to(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                        const BodySink& sink);

 private:
  Response perform(const std::string& method, const std::string& url, const std::string* body,
                   const std::string& content_type, const std::map<std::string, std::string>& headers,
                   const BodySink* sink = nullptr);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string url_encode(const std::string& s);
// application/x-www-form-urlencoded body.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

struct Url {
  std::string scheme, host, path, query, fragment;
  int port = 0;  // 0 when not given
  std::string user;
};
std::optional<Url> parse_url(const std::string& url);
// Resolves a reference against a base address (as a browser does); nullopt when impossible.
std::optional<std::string> urljoin(const std::string& base, const std::string& ref);

}  // namespace voramo::http
