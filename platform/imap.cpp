/*
 * Runs an IMAP session over a libcurl connection. libcurl connects, negotiates TLS and logs in,
 * stopping there because of CONNECT_ONLY. Session then sends its own tagged commands with
 * curl_easy_send and collects raw bytes from curl_easy_recv into one buffer. detail::read_reply
 * cuts that buffer into lines and literals until the tagged status line, and the other detail
 * functions pull UIDs, mail bodies, folder counts and flags out of the untagged lines. Any failure
 * during an exchange marks the session closed, since later bytes could no longer be matched to
 * their commands.
 */
#include "platform/imap.h"

#include "platform/imap_detail.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace voramo::imap {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init runs once per process, however many sessions are opened.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host.ends_with(".localhost");
}

// These are the codes that connect_error reports as SSLError.
bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// libcurl's texts carry port numbers and timings; the kinds are ours.
Error connect_error(CURL* h, CURLcode rc, const char* errbuf) {
  // The OS error from the failed connect tells a refused connection apart from a timed-out one.
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return Error("gaierror", "Name or service not known");
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return Error("ConnectionRefusedError", "Connection refused");
      if (os_errno == ETIMEDOUT) return Error("TimeoutError", "timed out");
      return Error("OSError", os_errno ? std::strerror(static_cast<int>(os_errno)) : "could not connect");
    case CURLE_OPERATION_TIMEDOUT: return Error("TimeoutError", "timed out");
    case CURLE_LOGIN_DENIED: return Error("LoginError", "login refused");
    default: break;
  }
  if (is_tls_error(rc)) return Error("SSLError", errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return Error("IMAPError", errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

// The count of a literal announced at the end of a line ("{123}" or "{123+}"), or -1.
long long literal_size(const std::string& line) {
  // Example: "* 1 FETCH (BODY[] {1234}" gives 1234, and "{12+}" (a non-synchronising literal)
  // gives 12. Empty braces, non-digits or more than 12 digits give -1, so stoll cannot overflow.
  if (line.empty() || line.back() != '}') return -1;
  const size_t open = line.rfind('{');
  if (open == std::string::npos) return -1;
  std::string digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.pop_back();
  if (digits.empty() || digits.size() > 12) return -1;
  for (char c : digits)
    if (c < '0' || c > '9') return -1;
  return std::stoll(digits);
}

// The number after `key` in the line ("UIDVALIDITY 3857529045"), or nullopt.
std::optional<uint32_t> number_after(const std::string& line, const std::string& key) {
  // Example: in "* OK [UIDVALIDITY 3857529045] ok", the key is preceded by '[' and followed by a
  // space and digits, giving 3857529045. The key must begin a word, so "XUID 5" does not match
  // "UID". At most 11 digits are read, and values above 2^32-1 are skipped while the search goes
  // on. p moves past each hit, so the loop always advances.
  size_t p = 0;
  while ((p = line.find(key, p)) != std::string::npos) {
    const bool starts_word = p == 0 || line[p - 1] == ' ' || line[p - 1] == '(' || line[p - 1] == '[';
    size_t i = p + key.size();
    p = i;
    if (!starts_word || i >= line.size() || line[i] != ' ') continue;
    ++i;
    unsigned long long v = 0;
    size_t j = i;
    for (; j < line.size() && line[j] >= '0' && line[j] <= '9' && j - i < 11; ++j) v = v * 10 + static_cast<unsigned>(line[j] - '0');
    if (j > i && v <= 0xffffffffULL) return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

// Example: {5,3,4,9,3} is sorted and de-duplicated to 3,4,5,9, then collapsed into "3:5,9". An
// empty vector gives an empty string, which is why the fetch methods return early on empty input.
std::string uid_set(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// Only character positions are read and the separators are not checked. A day of 07 and a month of
// 03 give "7-Mar-" followed by the first four characters. A non-numeric month or day reads as 0
// and is refused.
std::string search_date(const std::string& ymd) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (ymd.size() < 10) throw Error("IMAPError", "bad search date");
  const int month = std::atoi(ymd.substr(5, 2).c_str());
  const int day = std::atoi(ymd.substr(8, 2).c_str());
  if (month < 1 || month > 12 || day < 1 || day > 31) throw Error("IMAPError", "bad search date");
  return std::to_string(day) + "-" + MONTHS[month - 1] + "-" + ymd.substr(0, 4);
}

// Printable ASCII passes unchanged. Each run of other characters is gathered as UTF-16 in pending
// and flushed as one '&...-' group. Example: U+00E9 becomes the bytes 00 E9, which split into the
// 6-bit groups A, O and k (zero-padded), giving "&AOk-". The result is then put in double quotes,
// with '"' and '\' escaped.
std::string quote_mailbox(const std::string& name) {
  // Modified UTF-7 (RFC 3501 5.1.3): "&" is "&-", other non-printables go as base64 of UTF-16.
  static constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::u16string pending;
  std::string out;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string bytes;
    for (char16_t u : pending) {
      bytes.push_back(static_cast<char>(u >> 8));
      bytes.push_back(static_cast<char>(u & 0xff));
    }
    out += '&';
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += B64[(acc >> bits) & 63];
      }
    }
    // Leftover bits are padded with zeros on the right, and no '=' padding is written.
    if (bits > 0) out += B64[(acc << (6 - bits)) & 63];
    out += '-';
    pending.clear();
  };
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Control characters are refused outright rather than encoded.
    if (c < 0x20 || c == 0x7f) throw Error("IMAPError", "folder name holds a control character");
    if (c < 0x80) {
      flush();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence.
    char32_t cp = 0;
    // The lead byte alone decides the sequence length. A byte from 0x80 to 0xBF cannot start one,
    // and a sequence running past the end is refused.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || i + n > name.size()) throw Error("IMAPError", "folder name is not UTF-8");
    // The mask keeps the lead byte's payload bits: for n = 2 it is 0xff >> 3 = 0x1f.
    cp = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
    i += n;
    // Code points above U+FFFF are split into a UTF-16 surrogate pair.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      pending.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      pending.push_back(static_cast<char16_t>(cp));
    }
  }
  flush();
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// buffer holds bytes received but not yet consumed by read_reply. Tags run V1, V2 and so on. open
// turns false after LOGOUT or any failed exchange.
struct Session::Impl {
  CURL* h = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  Options opt;
  std::string buffer;
  unsigned next_tag = 1;
  bool open = false;

  // curl_easy_send may take only part of the data, so the loop resumes at the offset reached. On
  // CURLE_AGAIN it waits for the socket to become writable. The whole send shares one
  // reply_timeout deadline, which is passed to wait as both limits.
  void send_all(const std::string& data) {
    const auto deadline = Clock::now() + std::chrono::seconds(opt.reply_timeout_seconds);
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      const CURLcode rc = curl_easy_send(h, data.data() + done, data.size() - done, &n);
      if (rc == CURLE_OK) {
        done += n;
        continue;
      }
      if (rc != CURLE_AGAIN) throw Error("IMAPError", std::string("connection lost: ") + curl_easy_strerror(rc));
      wait(POLLOUT, deadline, deadline);
    }
  }

  // Waits until the socket is ready, failing at the silence deadline or the overall limit.
  void wait(short events, Clock::time_point silence_deadline, Clock::time_point limit) {
    // poll runs in slices of at most one second, so the deadline is checked again after each
    // slice. EINTR only repeats the loop. Any ready event, errors and hang-ups included, returns,
    // and the following send or recv then reports the problem.
    for (;;) {
      const auto until = std::min(silence_deadline, limit);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) throw Error("TimeoutError", "timed out");
      pollfd p{static_cast<int>(sock), events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) throw Error("OSError", std::string("poll: ") + std::strerror(errno));
    }
  }

  // Appends received bytes to the buffer until it holds at least `need` bytes.
  void fill(size_t need, Clock::time_point limit) {
    // The silence deadline restarts after every received chunk, while limit stays fixed for the
    // whole reply. Example: with reply_timeout_seconds 30, a server sending a few bytes every 10 s
    // never trips the silence deadline, but it still fails at the overall limit.
    auto silence = Clock::now() + std::chrono::seconds(opt.reply_timeout_seconds);
    while (buffer.size() < need) {
      char chunk[65536];
      size_t n = 0;
      const CURLcode rc = curl_easy_recv(h, chunk, sizeof chunk, &n);
      if (rc == CURLE_OK) {
        // A successful read of zero bytes means the server closed the connection.
        if (n == 0) throw Error("IMAPError", "connection closed by the server");
        buffer.append(chunk, n);
        silence = Clock::now() + std::chrono::seconds(opt.reply_timeout_seconds);
        continue;
      }
      if (rc != CURLE_AGAIN) throw Error("IMAPError", std::string("connection lost: ") + curl_easy_strerror(rc));
      wait(POLLIN, silence, limit);
    }
  }

  // The overall limit starts after the command is sent, so it bounds only the reading of the
  // reply. The fill callback ignores its buffer argument, because it fills the member buffer that
  // is also handed to read_reply.
  Reply run(const std::string& text) {
    const std::string tag = "V" + std::to_string(next_tag++);
    send_all(tag + " " + text + "\r\n");
    const auto limit = Clock::now() + std::chrono::seconds(opt.reply_limit_seconds);
    return detail::read_reply(buffer, [&](std::string&, size_t need) { fill(need, limit); }, tag, text);
  }
};

// impl_ is a raw pointer, so every failure path deletes it before throwing; the destructor never
// runs for a constructor that throws.
Session::Session(const Options& options) : impl_(new Impl) {
  global_init();
  impl_->opt = options;
  impl_->h = curl_easy_init();
  if (!impl_->h) {
    delete impl_;
    throw Error("IMAPError", "libcurl could not be initialised");
  }
  CURL* h = impl_->h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A host containing ':' is an IPv6 literal and needs brackets in the URL.
  const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const std::string url = std::string(options.tls ? "imaps://" : "imap://") + host + ":" + std::to_string(options.port) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "imap,imaps");
  // libcurl stops after the login; the mailbox commands are ours on the same connection.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, options.reply_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERNAME, options.username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, options.password.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // Without implicit TLS, a host that is not loopback must upgrade with STARTTLS, otherwise the
  // connection fails before the login.
  if (!options.tls) {
    // A password never crosses a network in clear: plain text is for this machine only.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(is_loopback(options.host) ? CURLUSESSL_NONE : CURLUSESSL_ALL));
  }
  // Under CONNECT_ONLY this call only connects, negotiates TLS and logs in. It returns with the
  // connection open.
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    Error e = connect_error(h, rc, errbuf);
    curl_easy_cleanup(h);
    delete impl_;
    throw e;
  }
  // The socket is needed for poll in Impl::wait.
  curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &impl_->sock);
  impl_->open = true;
}

Session::~Session() {
  // Errors from logging out are swallowed, so the destructor never throws.
  try {
    logout();
  } catch (...) {
  }
  curl_easy_cleanup(impl_->h);
  delete impl_;
}

// Every command after a failure is refused at once, and a failure in this exchange closes the
// session before the error is passed on.
Reply Session::command(const std::string& text) {
  if (!impl_->open) throw Error("IMAPError", "session closed");
  try {
    return impl_->run(text);
  } catch (...) {
    impl_->open = false;  // a broken exchange leaves the stream out of step
    throw;
  }
}

// EXAMINE opens the folder read-only. A NO or BAD answer gives false, while transport failures
// throw.
bool Session::examine(const std::string& folder) { return command("EXAMINE " + quote_mailbox(folder)).ok(); }

std::optional<FolderStatus> Session::examine_status(const std::string& folder) {
  const Reply r = command("EXAMINE " + quote_mailbox(folder));
  if (!r.ok()) return std::nullopt;
  return detail::folder_status(r);
}

Fetched Session::fetch_peek_many(const std::vector<uint32_t>& uids, size_t max_bytes) {
  if (uids.empty()) return {};
  return detail::fetched_mails(
      command("UID FETCH " + uid_set(uids) + " (UID BODY.PEEK[]<0." + std::to_string(max_bytes) + ">)"));
}

Fetched Session::fetch_message_ids(const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  return detail::fetched_mails(command("UID FETCH " + uid_set(uids) + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"));
}

// criteria is inserted as given, so any quoting it needs is up to the caller.
std::vector<uint32_t> Session::uid_search(const std::string& criteria) {
  return detail::search_uids(command("UID SEARCH " + criteria));
}

std::string Session::fetch_peek(uint32_t uid) {
  return detail::fetched_mail(command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])"), uid);
}

std::vector<std::string> Session::flags(uint32_t uid) {
  return detail::flag_list(command("UID FETCH " + std::to_string(uid) + " (FLAGS)"));
}

// The time-outs are capped at 5 s of silence and 10 s overall, so closing a dead connection ends
// quickly. The session counts as closed whether or not LOGOUT succeeded.
void Session::logout() {
  if (!impl_->open) return;
  Options& o = impl_->opt;
  o.reply_timeout_seconds = std::min(o.reply_timeout_seconds, 5L);
  o.reply_limit_seconds = std::min(o.reply_limit_seconds, 10L);
  try {
    impl_->run("LOGOUT");
  } catch (...) {
  }
  impl_->open = false;
}

namespace detail {

namespace {

// The search resumes one byte before the old end of the buffer, so a CRLF split across two
// received chunks is still found. Each fill asks for one byte more than is held. A line longer
// than 1 MiB is refused.
std::string read_line(std::string& buffer, const FillFn& fill) {
  size_t from = 0;
  for (;;) {
    const size_t eol = buffer.find("\r\n", from);
    if (eol != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      return line;
    }
    if (buffer.size() > 1024 * 1024) throw Error("IMAPError", "reply line too long");
    from = buffer.empty() ? 0 : buffer.size() - 1;
    fill(buffer, buffer.size() + 1);
  }
}

}  // namespace

// Example: "* 3 FETCH (UID 7 BODY[] {5}", then the 5 bytes "hello", then ")" become one Untagged
// item. Its line is "* 3 FETCH (UID 7 BODY[] {5})" and its literals are ["hello"]. The literal's
// text is left out of the line, but its announcement stays in it. The tagged line ends the reply,
// split into a status word and the text after it.
Reply read_reply(std::string& buffer, const FillFn& fill, const std::string& tag, const std::string& command) {
  Reply reply;
  for (;;) {
    Untagged u;
    std::string line = read_line(buffer, fill);
    // A line may carry literals: "{n}" at its end, n bytes, then the line goes on.
    for (long long n = literal_size(line); n >= 0; n = literal_size(line)) {
      if (n > 256LL * 1024 * 1024) throw Error("IMAPError", "literal too large");
      fill(buffer, static_cast<size_t>(n));
      u.literals.push_back(buffer.substr(0, static_cast<size_t>(n)));
      buffer.erase(0, static_cast<size_t>(n));
      u.line += line;
      line = read_line(buffer, fill);
    }
    u.line += line;
    if (u.line.starts_with(tag + " ")) {
      const std::string rest = u.line.substr(tag.size() + 1);
      const size_t sp = rest.find(' ');
      reply.status = rest.substr(0, sp);
      reply.text = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
      return reply;
    }
    // An unexpected BYE ends the exchange with an error; during LOGOUT a BYE is expected and is
    // kept as an untagged line.
    if (u.line.starts_with("* BYE") && command != "LOGOUT") throw Error("IMAPError", "server closed the session: " + u.line);
    reply.untagged.push_back(std::move(u));
  }
}

// Index 8 skips "* SEARCH". Spaces are skipped between numbers, zero and values above 2^32-1 are
// dropped, and the first non-digit character ends parsing of that line.
std::vector<uint32_t> search_uids(const Reply& r) {
  std::vector<uint32_t> uids;
  if (!r.ok()) return uids;
  for (const auto& u : r.untagged) {
    if (!u.line.starts_with("* SEARCH")) continue;
    size_t i = 8;
    while (i < u.line.size()) {
      while (i < u.line.size() && u.line[i] == ' ') ++i;
      size_t j = i;
      unsigned long long v = 0;
      // Stops growing past any UID, so a long digit run cannot wrap round to a small one.
      for (; j < u.line.size() && u.line[j] >= '0' && u.line[j] <= '9'; ++j)
        if (v <= 0xffffffffULL) v = v * 10 + static_cast<unsigned>(u.line[j] - '0');
      if (j > i && v > 0 && v <= 0xffffffffULL) uids.push_back(static_cast<uint32_t>(v));
      if (j == i) break;
      i = j;
    }
  }
  return uids;
}

// Matching "UID 7 " or "UID 7)" keeps UID 7 from matching UID 70. An empty string means either no
// matching mail or a reply that was not OK, which cannot be told apart from an empty mail.
std::string fetched_mail(const Reply& r, uint32_t uid) {
  if (!r.ok()) return {};
  for (const auto& u : r.untagged) {
    // "* n FETCH (UID u BODY[] {size}": the first literal after "BODY[]" is the mail.
    if (u.line.find(" FETCH ") == std::string::npos || u.literals.empty()) continue;
    if (u.line.find("BODY[]") == std::string::npos) continue;
    const std::string uid_text = "UID " + std::to_string(uid);
    if (u.line.find(uid_text + " ") == std::string::npos && u.line.find(uid_text + ")") == std::string::npos) continue;
    return u.literals.front();
  }
  return {};
}

// Each FETCH line with a literal gives its UID paired with its first literal. Lines without a UID,
// or with UID 0, are skipped.
Fetched fetched_mails(const Reply& r) {
  Fetched out;
  if (!r.ok()) return out;
  for (const auto& u : r.untagged) {
    if (u.literals.empty() || u.line.find(" FETCH ") == std::string::npos) continue;
    const auto uid = number_after(u.line, "UID");
    if (!uid || *uid == 0) continue;
    out.emplace_back(*uid, u.literals.front());
  }
  return out;
}

// No status check is made here; examine_status calls it only for an OK reply. An EXISTS line such
// as "* 42 EXISTS" is read from index 2, with at most 11 digits. A count above 2^32-1 leaves
// exists unchanged.
FolderStatus folder_status(const Reply& r) {
  FolderStatus st;
  for (const auto& u : r.untagged) {
    if (auto v = number_after(u.line, "UIDVALIDITY")) st.uidvalidity = *v;
    if (auto v = number_after(u.line, "UIDNEXT")) st.uidnext = *v;
    if (u.line.size() > 9 && u.line.ends_with(" EXISTS")) {
      unsigned long long n = 0;
      for (size_t i = 2; i < u.line.size() && u.line[i] >= '0' && u.line[i] <= '9' && i < 13; ++i) n = n * 10 + (u.line[i] - '0');
      if (n <= 0xffffffffULL) st.exists = static_cast<uint32_t>(n);
    }
  }
  return st;
}

// Only the first "FLAGS (" in each line is read. Example: "* 1 FETCH (FLAGS (\Seen \Answered))"
// gives "\Seen" and "\Answered". Repeated spaces yield no empty entries.
std::vector<std::string> flag_list(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& u : r.untagged) {
    const size_t p = u.line.find("FLAGS (");
    if (p == std::string::npos) continue;
    const size_t end = u.line.find(')', p);
    std::string list = u.line.substr(p + 7, end == std::string::npos ? std::string::npos : end - p - 7);
    size_t i = 0;
    while (i < list.size()) {
      size_t j = list.find(' ', i);
      if (j == std::string::npos) j = list.size();
      if (j > i) out.push_back(list.substr(i, j - i));
      i = j + 1;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace voramo::imap
