/*
 * Wraps one libcurl easy handle per Client. The constructor sets the options that hold for every
 * request, and perform sets each per-request option, runs the transfer and turns the handle's
 * state into a Response or a TransportError. Body bytes reach Response::body or a caller's
 * BodySink through on_body, headers reach Response::headers through on_header, and on_progress
 * polls the Options' cancel flag. get, post, post_form and post_form_to all funnel into perform.
 * parse_url and urljoin use libcurl's URL API on a fresh handle for each call.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/encoding.h"
#include "platform/text.h"

namespace voramo::http {

namespace {

// curl_global_init runs once per process, whichever thread builds the first Client.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state reached by on_body and on_header through the WRITEDATA and HEADERDATA
// pointers. It lives on perform's stack, so it is valid only during curl_easy_perform.
struct Sink {
  std::string* body;
  size_t max_bytes;
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>>* headers;
  const BodySink* stream = nullptr;
  bool refused = false;  // the stream sink asked to end the transfer
};

// Returning less than len makes libcurl abort with CURLE_WRITE_ERROR. The truncated and refused
// flags let perform tell the byte bound apart from a refusing stream sink. When a stream sink is
// set, max_bytes is not applied.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->stream) {
    if ((*sink->stream)(std::string_view(data, len))) return len;
    sink->refused = true;
    return 0;
  }
  // max_bytes 0 skips this bound. Example: with max_bytes 100, 90 bytes stored and a 30-byte chunk
  // arriving, 10 bytes are appended, so the body ends at exactly 100.
  if (sink->max_bytes && sink->body->size() + len > sink->max_bytes) {
    sink->body->append(data, sink->max_bytes - sink->body->size());
    sink->truncated = true;
    return 0;  // stops the transfer; reported as a cut body, not an error
  }
  sink->body->append(data, len);
  return len;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which to_error names
// Cancelled. Without a cancel flag it always returns 0, and perform then switches it off anyway.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

// libcurl calls this once per header line. A status line starts a new list, so only the final
// answer's headers remain. Lines without a colon, such as the blank line ending the headers, are
// dropped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  if (text::starts_with(line, "HTTP/")) {
    sink->headers->clear();  // a new answer (after a redirect or 100-continue)
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    sink->headers->emplace_back(text::lower_ascii(text::trim_ascii(line.substr(0, colon))),
                                text::trim_ascii(line.substr(colon + 1)));
  }
  return len;
}

// The detail text is libcurl's error buffer when it was filled, else the generic message for the
// code.
TransportError to_error(CURLcode rc, CURL* h, const char* errbuf) {
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    // A time-out after a connection was made (connect time above zero) is a ReadTimeout; one
    // before that is a ConnectTimeout.
    case CURLE_OPERATION_TIMEDOUT: {
      double connect = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect);
      return TransportError(connect > 0 ? "ReadTimeout" : "ConnectTimeout", detail);
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    // TLS handshake and certificate failures are reported under the same kind as refused or
    // unresolvable connections.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return TransportError("ConnectError", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportError("Cancelled", detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError("TooManyRedirects", detail);
    case CURLE_URL_MALFORMAT:
      return TransportError("InvalidURL", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportError("UnsupportedProtocol", detail);
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
      return TransportError("ReadError", detail);
    default:
      return TransportError("TransportError", detail);
  }
}

}  // namespace

// Linear scan that returns the first match. The name is lower-cased because on_header stores names
// lower-cased. An absent header and an empty value both give an empty string.
std::string Response::header(const std::string& name) const {
  const std::string n = text::lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

// Example: 'text/html; Charset="ISO-8859-1"' is lower-cased. What follows "charset=" holds no ';'
// or space, and its first and last characters are dropped because it starts with a quote, giving
// iso-8859-1. The result is always lower-case.
std::string Response::charset() const {
  const std::string ct = text::lower_ascii(content_type());
  const auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string cs = ct.substr(pos + 8);
  const auto end = cs.find_first_of("; ");
  if (end != std::string::npos) cs = cs.substr(0, end);
  if (cs.size() >= 2 && (cs.front() == '"' || cs.front() == '\'')) cs = cs.substr(1, cs.size() - 2);
  return cs;
}

std::string Response::text() const { return encoding::to_utf8(body, charset()); }

// The resolve list is built once in the constructor and handed to the handle on every request. It
// is freed in the destructor only after curl_easy_cleanup.
struct Client::Impl {
  CURL* h = nullptr;
  Options opts;
  curl_slist* resolve = nullptr;
};

// COOKIEFILE "" turns on the in-memory cookie engine without reading a file. NOSIGNAL keeps
// libcurl's time-outs from using signals, which matters in threaded programs. ACCEPT_ENCODING ""
// offers every built-in content encoding and decodes the answer. The protocol lists also bind
// redirects, so a Location header cannot lead to a scheme other than http or https.
Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = std::move(options);
  impl_->h = curl_easy_init();
  if (!impl_->h) throw TransportError("TransportError", "curl_easy_init failed");
  CURL* h = impl_->h;
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  for (const auto& r : impl_->opts.resolve) impl_->resolve = curl_slist_append(impl_->resolve, r.c_str());
}

Client::~Client() {
  if (impl_->h) curl_easy_cleanup(impl_->h);
  if (impl_->resolve) curl_slist_free_all(impl_->resolve);
}

// Each option that may differ between requests is set again here, because the easy handle keeps
// options from its previous transfer. For example, the GET branch sets HTTPGET to undo an earlier
// POST. For any method other than GET, body must be non-null.
Response Client::perform(const std::string& method, const std::string& url, const std::string* body,
                         const std::string& content_type, const std::map<std::string, std::string>& headers,
                         const BodySink* stream) {
  CURL* h = impl_->h;
  const Options& o = impl_->opts;
  Response res;
  Sink sink{&res.body, o.max_bytes, false, &res.headers, stream};
  // The buffer is zeroed so that to_error can tell whether libcurl wrote a message into it.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  // Low-speed detection works in whole seconds at a floor of one byte per second. idle_timeout_ms
  // 2500 gives 2 s, and any value under 1000 is raised to 1 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.idle_timeout_ms > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o.idle_timeout_ms > 0 ? std::max(1L, o.idle_timeout_ms / 1000) : 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  // An empty user agent passes nullptr, so no User-Agent header is sent.
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.empty() ? nullptr : o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_RESOLVE, impl_->resolve);
  // The progress callback is switched on only when a cancel flag exists.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, o.cancel ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(o.cancel));
  // Every method other than GET is sent as a POST. libcurl reads POSTFIELDS from the caller's
  // string without copying it, and that string outlives this call.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // A redirected POST is followed as GET, as browsers do.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  }
  curl_slist* hdrs = nullptr;
  // Per-call headers replace Options::headers under the same key, and a non-empty content_type
  // replaces both.
  std::map<std::string, std::string> all = o.headers;
  for (const auto& [k, v] : headers) all[k] = v;
  if (!content_type.empty()) all["Content-Type"] = content_type;
  for (const auto& [k, v] : all) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  const CURLcode rc = curl_easy_perform(h);
  // The header list is detached from the handle before it is freed, so the next request does not
  // see a freed list.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  res.truncated = sink.truncated;
  // refused is checked first, so a stream sink's refusal is reported as WriteError rather than as
  // a generic error from the abort code.
  if (sink.refused) throw TransportError("WriteError", "the body could not be stored");
  // A write error caused only by the byte bound counts as success, with Response::truncated set.
  // On a thrown error, status and URL are never read.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) throw to_error(rc, h, errbuf);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  curl_off_t pretransfer_us = 0;
  // The pre-transfer time comes in microseconds and is stored in seconds. It stays 0 when libcurl
  // cannot report it.
  if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK)
    res.sent_after = static_cast<double>(pretransfer_us) / 1e6;
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  // This is the address after any redirects, falling back to the requested one.
  res.url = eff ? eff : url;
  return res;
}

Response Client::get(const std::string& url, const std::map<std::string, std::string>& headers) {
  return perform("GET", url, nullptr, "", headers);
}

Response Client::post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::map<std::string, std::string>& headers) {
  const std::string body = form_encode(fields);
  return perform("POST", url, &body, "application/x-www-form-urlencoded", headers);
}

Response Client::post_form_to(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& fields, const BodySink& sink) {
  const std::string body = form_encode(fields);
  return perform("POST", url, &body, "application/x-www-form-urlencoded", {}, &sink);
}

Response Client::post(const std::string& url, const std::string& body, const std::string& content_type,
                      const std::map<std::string, std::string>& headers) {
  return perform("POST", url, &body, content_type, headers);
}

std::string url_encode(const std::string& s) { return text::percent_encode(s); }

// Keys and values are encoded separately, and each %20 in the encoded text becomes '+'. Pairs are
// joined by '&' in the given order, and duplicate keys are kept.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += text::replace_all(url_encode(k), "%20", "+") + "=" + text::replace_all(url_encode(v), "%20", "+");
  }
  return out;
}

namespace {
// Returns an empty string both when the part is absent and when the lookup fails.
std::string part(CURLU* u, CURLUPart what) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, 0) != CURLUE_OK || !v) return {};
  std::string s(v);
  curl_free(v);
  return s;
}
}  // namespace

// CURLU_NON_SUPPORT_SCHEME lets addresses with schemes libcurl cannot fetch still parse. Scheme
// and host are lower-cased, and a missing port becomes 0.
std::optional<Url> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  Url out;
  out.scheme = text::lower_ascii(part(u, CURLUPART_SCHEME));
  out.host = text::lower_ascii(part(u, CURLUPART_HOST));
  out.path = part(u, CURLUPART_PATH);
  out.query = part(u, CURLUPART_QUERY);
  out.fragment = part(u, CURLUPART_FRAGMENT);
  out.user = part(u, CURLUPART_USER);
  const std::string port = part(u, CURLUPART_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  curl_url_cleanup(u);
  return out;
}

// Setting a second URL on a handle that already holds one resolves it as a reference relative to
// the first. The result is nullopt when either address is rejected or the joined address cannot be
// read back.
std::optional<std::string> urljoin(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      out = std::string(full);
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace voramo::http
