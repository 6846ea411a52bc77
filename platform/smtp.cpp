/*
 * Sends one message over SMTP. libcurl connects in connect-only mode (plain, implicit TLS or
 * STARTTLS) while a debug callback collects the EHLO capabilities and the last reply into a
 * Greeting. Wire then speaks raw commands on the same handle for AUTH, MAIL FROM, RCPT TO and
 * DATA. Every failure ends up in the Outcome as a kind and a message, the first one recorded
 * winning. send runs the steps in order: global init, perform, transfer, QUIT when the connection
 * is still usable, cleanup.
 */
#include "platform/smtp.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/mime.h"

namespace voramo::smtp {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once before any handle is made; call_once guards concurrent first
// callers.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string strip_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// What the debug callback learns while libcurl greets the server. Outgoing lines are looked
// at for their verb only and never kept: with other settings they would carry credentials.
struct Greeting {
  bool in_ehlo = false;
  bool starttls_offered = false;
  std::vector<std::string> capabilities;  // of the latest EHLO
  std::string last_reply;                 // the latest reply line, e.g. "554 5.7.1 go away"
};

// An outgoing chunk that starts with EHLO clears the capabilities and opens collection; any other
// command, such as STARTTLS, closes it, so the EHLO after STARTTLS replaces the earlier list.
// starttls_offered is never reset once set.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* g = static_cast<Greeting*>(userp);
  const std::string_view chunk(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    const bool ehlo = istarts_with(chunk, "EHLO");
    if (ehlo) g->capabilities.clear();
    g->in_ehlo = ehlo;
  } else if (type == CURLINFO_HEADER_IN) {
    // An incoming chunk may hold several lines. Each non-empty line becomes last_reply, and during
    // EHLO every "250" line, the first one included, adds its text after the four-character
    // prefix.
    size_t start = 0;
    while (start < chunk.size()) {
      size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) end = chunk.size();
      const std::string line = strip_crlf(chunk.substr(start, end - start));
      start = end + 1;
      if (line.empty()) continue;
      g->last_reply = line;
      if (g->in_ehlo && line.size() >= 4 && line.compare(0, 3, "250") == 0) {
        std::string cap = line.substr(4);
        if (istarts_with(cap, "STARTTLS")) g->starttls_offered = true;
        g->capabilities.push_back(std::move(cap));
      }
    }
  }
  // libcurl expects 0 from a debug callback.
  return 0;
}

struct Reply {
  int code = 0;
  std::string text;  // lines joined by blanks
  // Gives "550 text", or just the code when the server sent no text.
  std::string describe() const { return text.empty() ? std::to_string(code) : std::to_string(code) + " " + text; }
};

// The raw exchanges after libcurl handed over the connection.
class Wire {
 public:
  // Uses the socket libcurl left open, so poll can wait on the connection that libcurl still reads
  // and writes.
  Wire(CURL* h, long timeout_seconds, Outcome& out) : h_(h), timeout_(std::chrono::seconds(timeout_seconds)), out_(out) {
    curl_socket_t s = CURL_SOCKET_BAD;
    curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &s);
    sock_ = s;
  }


  // One command (CRLF added) and its reply; nullopt when the connection failed (out_ says why).
  std::optional<Reply> command(std::string_view line) {
    std::string data(line);
    data += "\r\n";
    if (!send_all(data)) return std::nullopt;
    return read_reply();
  }

  bool send_all(std::string_view data) {
    // The deadline covers the whole send, not each partial write.
    const auto deadline = Clock::now() + timeout_;
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      const CURLcode rc = curl_easy_send(h_, data.data() + done, data.size() - done, &n);
      if (rc == CURLE_OK) {
        done += n;
        continue;
      }
      // CURLE_AGAIN only means the socket is full; any other error is a lost connection.
      if (rc != CURLE_AGAIN) return fail("SMTPServerDisconnected", std::string("Connection unexpectedly closed: ") + curl_easy_strerror(rc));
      if (!wait(POLLOUT, deadline)) return false;
    }
    return true;
  }

  std::optional<Reply> read_reply() { return read_reply(timeout_); }

  std::optional<Reply> read_reply(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    Reply reply;
    for (;;) {
      std::string line;
      // Multi-line replies continue while the fourth character is '-'. For "250-first" then "250
      // second" the result is code 250 with text "first second"; the code comes from the last line
      // read.
      if (!read_line(line, deadline)) return std::nullopt;
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
        fail("SMTPServerDisconnected", "malformed reply: " + line.substr(0, 200));
        return std::nullopt;
      }
      reply.code = std::stoi(line.substr(0, 3));
      const std::string text = line.size() > 4 ? line.substr(4) : std::string();
      if (!text.empty()) reply.text += (reply.text.empty() ? "" : " ") + text;
      // A bare three-digit line such as "250" also ends the reply.
      if (line.size() < 4 || line[3] != '-') return reply;
    }
  }

  bool fail(std::string kind, std::string message) {
    // Only the first failure is kept, so a later, vaguer error never hides the cause; it returns
    // false so callers can write return fail(...).
    if (out_.kind.empty()) {
      out_.kind = std::move(kind);
      out_.message = std::move(message);
    }
    return false;
  }

 private:
  bool read_line(std::string& line, Clock::time_point deadline) {
    for (;;) {
      // buffer_ keeps any bytes after the CRLF for the next line, since one receive may carry
      // several lines.
      const size_t eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return true;
      }
      // Stops a server that streams without ever sending CRLF from growing the buffer past 64 KiB.
      if (buffer_.size() > 64 * 1024) return fail("SMTPServerDisconnected", "reply line too long");
      char chunk[4096];
      size_t n = 0;
      const CURLcode rc = curl_easy_recv(h_, chunk, sizeof chunk, &n);
      if (rc == CURLE_OK) {
        // A successful receive of zero bytes means the peer closed.
        if (n == 0) return fail("SMTPServerDisconnected", "Connection unexpectedly closed");
        buffer_.append(chunk, n);
        continue;
      }
      if (rc != CURLE_AGAIN) return fail("SMTPServerDisconnected", std::string("Connection unexpectedly closed: ") + curl_easy_strerror(rc));
      if (!wait(POLLIN, deadline)) return false;
    }
  }

  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail("TimeoutError", "timed out");
      pollfd p{static_cast<int>(sock_), events, 0};
      // Polls in slices of at most a second and recomputes the time left, so an EINTR or a
      // spurious wakeup cannot stretch the deadline.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return fail("OSError", std::string("poll: ") + std::strerror(errno));
    }
  }

  CURL* h_;
  std::chrono::seconds timeout_;
  Outcome& out_;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  std::string buffer_;
};

// These codes are reported as SSLError.
bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// The failure of libcurl's part (connect, TLS, greeting, EHLO, STARTTLS) in our own words:
// libcurl's texts carry millisecond counts and port numbers that could read as reply codes.
void describe_connect_failure(CURL* h, CURLcode rc, const char* errbuf, const Greeting& g, const Request& r,
                              Outcome& out) {
  long code = 0;
  // The last reply code libcurl saw is kept even when another branch chooses the message.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  out.reply_code = static_cast<int>(code);
  if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    // The resolver's own wording, as the operating system gives it.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Resolves again only to obtain the system's error text; if that second lookup succeeds, a
    // fixed "not known" text is used.
    const int e = ::getaddrinfo(r.host.c_str(), nullptr, &hints, &res);
    if (res) ::freeaddrinfo(res);
    out.kind = "gaierror";
    out.message = e != 0 ? "[Errno " + std::to_string(e) + "] " + ::gai_strerror(e)
                         : std::string("[Errno -2] Name or service not known");
    return;
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ECONNREFUSED) {
      out.kind = "ConnectionRefusedError";
      out.message = "[Errno " + std::to_string(ECONNREFUSED) + "] Connection refused";
    } else if (os_errno == ETIMEDOUT) {
      out.kind = "TimeoutError";
      out.message = "timed out";
    } else {
      out.kind = "OSError";
      out.message = os_errno ? "[Errno " + std::to_string(os_errno) + "] " + std::strerror(static_cast<int>(os_errno))
                             : std::string("could not connect");
    }
    return;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.kind = "TimeoutError";
    out.message = "timed out";
    return;
  }
  if (rc == CURLE_USE_SSL_FAILED) {
    out.kind = "SMTPNotSupportedError";
    out.message = "STARTTLS extension not supported by server (TLS/SSL required)";
    return;
  }
  if (is_tls_error(rc)) {
    out.kind = "SSLError";
    out.message = std::string("[SSL] ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return;
  }
  // Checked after the TLS codes, so a TLS failure stays SSLError even when the server has replied.
  // The full last reply line is used only when its first three characters equal the code.
  if (code >= 400) {
    out.kind = "SMTPConnectError";
    out.message = g.last_reply.size() > 4 && std::to_string(code) == g.last_reply.substr(0, 3)
                      ? g.last_reply
                      : std::to_string(code);
    return;
  }
  if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
    out.kind = "SMTPServerDisconnected";
    out.message = "Connection unexpectedly closed";
    return;
  }
  out.kind = "SMTPException";
  out.message = curl_easy_strerror(rc);
}

std::vector<std::string> auth_mechanisms(const std::vector<std::string>& caps) {
  std::vector<std::string> mechs;
  for (const auto& cap : caps) {
    // Accepts both "AUTH PLAIN LOGIN" and "AUTH=LOGIN" forms. Mechanisms are split on spaces and
    // upper-cased, so "AUTH PLAIN login" gives PLAIN and LOGIN; doubled spaces yield no empty
    // entries.
    if (!istarts_with(cap, "AUTH") || cap.size() < 5 || (cap[4] != ' ' && cap[4] != '=')) continue;
    size_t i = 5;
    while (i < cap.size()) {
      size_t j = cap.find(' ', i);
      if (j == std::string::npos) j = cap.size();
      if (j > i) mechs.push_back(upper(cap.substr(i, j - i)));
      i = j + 1;
    }
  }
  return mechs;
}

bool has(const std::vector<std::string>& v, std::string_view x) {
  for (const auto& e : v)
    if (e == x) return true;
  return false;
}

bool has_capability(const std::vector<std::string>& caps, std::string_view name) {
  for (const auto& c : caps)
    if (istarts_with(c, name) && (c.size() == name.size() || c[name.size()] == ' ')) return true;
  return false;
}

bool login(Wire& w, const Request& r, const std::vector<std::string>& mechs, Outcome& out) {
  auto refused = [&](const Reply& reply) {
    out.reply_code = reply.code;
    return w.fail("SMTPAuthenticationError", reply.describe());
  };
  // PLAIN is preferred over LOGIN whenever both are listed.
  if (has(mechs, "PLAIN")) {
    std::string token;
    // The PLAIN token is NUL, user name, NUL, password before base64.
    token.push_back('\0');
    token += r.username;
    token.push_back('\0');
    token += r.password;
    auto reply = w.command("AUTH PLAIN " + mime::base64_encode(token));
    if (!reply) return false;
    if (reply->code == 235) return true;
    return refused(*reply);
  }
  if (has(mechs, "LOGIN")) {
    auto reply = w.command("AUTH LOGIN");
    if (!reply) return false;
    // Each 334 prompt is answered with the next value; any other reply ends the exchange and is
    // judged by the 235 check below.
    if (reply->code == 334) reply = w.command(mime::base64_encode(r.username));
    if (!reply) return false;
    if (reply->code == 334) reply = w.command(mime::base64_encode(r.password));
    if (!reply) return false;
    if (reply->code == 235) return true;
    return refused(*reply);
  }
  return w.fail("SMTPException", "No suitable authentication method found.");
}

bool eight_bit(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// The DATA payload: leading dots doubled, the last line ended, the end marker appended.
std::string data_payload(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  bool line_start = true;
  for (char c : message) {
    // Dot-stuffing: "a\n.b" becomes "a\n..b\r\n.\r\n". An empty message sends only the end marker.
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  // CRLF is added unless the message already ends with CRLF.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool transfer(Wire& w, const Request& r, Outcome& out) {
  const std::vector<std::string> mechs = auth_mechanisms(out.capabilities);
  // Authentication is tried only when a password is given; with no mechanisms listed,
  // auth_optional turns the failure into auth_skipped.
  if (!r.password.empty()) {
    if (mechs.empty()) {
      if (!r.auth_optional) return w.fail("SMTPNotSupportedError", "SMTP AUTH extension not supported by server.");
      out.auth_skipped = true;
    } else if (!login(w, r, mechs, out)) {
      return false;
    }
  }

  std::string mail = "MAIL FROM:<" + r.mail_from + ">";
  // BODY=8BITMIME is declared only when the message has a byte of 0x80 or above and the server
  // lists the capability.
  if (eight_bit(r.message) && has_capability(out.capabilities, "8BITMIME")) mail += " BODY=8BITMIME";
  auto reply = w.command(mail);
  if (!reply) return false;
  if (reply->code != 250) {
    out.reply_code = reply->code;
    return w.fail("SMTPSenderRefused", reply->describe() + " (sender " + r.mail_from + ")");
  }

  std::vector<std::string> refused_texts;
  size_t accepted = 0;
  // Every recipient is tried. Refused ones are recorded in out.refused with the last refusing
  // code, and sending goes on as long as at least one recipient was accepted.
  for (const auto& to : r.recipients) {
    reply = w.command("RCPT TO:<" + to + ">");
    if (!reply) return false;
    if (reply->code == 250 || reply->code == 251) {
      ++accepted;
    } else {
      out.reply_code = reply->code;
      out.refused.push_back(to);
      refused_texts.push_back(reply->describe() + " (recipient " + to + ")");
    }
  }
  if (accepted == 0) {
    std::string msg;
    for (const auto& t : refused_texts) msg += (msg.empty() ? "" : "; ") + t;
    if (msg.empty()) msg = "no recipients";
    return w.fail("SMTPRecipientsRefused", msg);
  }

  reply = w.command("DATA");
  if (!reply) return false;
  if (reply->code != 354) {
    out.reply_code = reply->code;
    return w.fail("SMTPDataError", reply->describe());
  }
  if (!w.send_all(data_payload(r.message))) return false;
  // The final reply after the message has its own limit, 600 seconds unless the request sets one.
  reply = w.read_reply(std::chrono::seconds(r.final_reply_timeout_seconds > 0 ? r.final_reply_timeout_seconds : 600));
  if (!reply) {
    // Without a final reply the server may or may not have taken the message, hence uncertain
    // rather than a plain failure.
    out.uncertain = true;
    return false;
  }
  if (reply->code != 250) {
    out.reply_code = reply->code;
    return w.fail("SMTPDataError", reply->describe());
  }
  out.reply_code = reply->code;
  return true;
}

std::string url_host(const std::string& host) {
  // Brackets a bare IPv6 literal for the URL: "::1" becomes "[::1]"; names and bracketed forms
  // pass unchanged.
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

}  // namespace

Outcome send(const Request& r) {
  global_init();
  Outcome out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.kind = "SMTPException";
    out.message = "libcurl could not be initialised";
    return out;
  }
  Greeting greeting;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // 30 seconds when the request gives no positive timeout; it bounds connecting, each server reply
  // and each Wire step.
  const long timeout = r.timeout_seconds > 0 ? r.timeout_seconds : 30;
  // The URL path gives libcurl the name for its EHLO, "localhost" when none is set.
  const std::string url = std::string(r.tls == Tls::Implicit ? "smtps://" : "smtp://") + url_host(r.host) + ":" +
                          std::to_string(r.port) + "/" + (r.helo_name.empty() ? "localhost" : r.helo_name);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // libcurl stops after the greeting (and STARTTLS); the rest is ours on the same connection.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl calls the debug function only in verbose mode, and the Greeting depends on it.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &greeting);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file.c_str());
  if (r.tls == Tls::StartTls)
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(r.starttls_optional ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  else if (r.tls == Tls::None)
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));

  const CURLcode rc = curl_easy_perform(h);
  out.capabilities = greeting.capabilities;
  if (rc != CURLE_OK) {
    describe_connect_failure(h, rc, errbuf, greeting, r, out);
    curl_easy_cleanup(h);
    return out;
  }
  // With STARTTLS required, a server that does not offer it already fails in perform, so an
  // unoffered STARTTLS reaches here only when it was optional.
  out.tls = r.tls == Tls::Implicit || (r.tls == Tls::StartTls && greeting.starttls_offered);
  out.starttls_skipped = r.tls == Tls::StartTls && !greeting.starttls_offered;

  Wire wire(h, timeout, out);
  out.ok = transfer(wire, r, out);
  // libcurl does not end a connect-only conversation itself. A failure that left the
  // connection usable (a refused login, sender or recipient) still ends politely.
  const bool usable = out.ok || !(out.kind == "TimeoutError" || out.kind == "SMTPServerDisconnected" || out.kind == "OSError");
  if (usable) {
    Outcome ignored;
    // The QUIT exchange gets its own outcome, so its result cannot change what is reported, and a
    // limit of at most 10 seconds.
    Wire closing(h, std::min(timeout, 10L), ignored);
    closing.command("QUIT");
  }
  curl_easy_cleanup(h);
  return out;
}

}  // namespace voramo::smtp
