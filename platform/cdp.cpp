/*
 * Drives a headless Chromium over its DevTools protocol, through a socket pair that the child sees
 * as descriptors 3 and 4. Connection frames NUL-terminated JSON messages, matches replies to
 * requests by id, and folds events into a per-session PageState; nothing is read unless some call,
 * wait or drain is pumping on the calling thread. Browser launches the process, possibly twice
 * (with the sandbox, then without), and attaches page targets; Page wraps one session and Element
 * wraps a remote object id used through Runtime.callFunctionOn. Context owns a browser context
 * that is disposed on close and holds only a weak_ptr to the connection.
 */
#include "platform/cdp.h"

#include "platform/cdp_detail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace voramo::cdp {

namespace {

// Clamps to 0..60000 so the result always fits a poll timeout: a deadline 250 ms ahead gives 250,
// a past one gives 0, one five minutes ahead gives 60000.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Decodes standard base64, skipping any byte outside the alphabet ('=' padding, line breaks). Each
// character adds 6 bits and a byte is emitted whenever 8 are available: four characters give 24
// bits and three bytes, two characters give 12 bits and one byte, and the 4 leftover bits are
// dropped.
std::string base64_decode(const std::string& in) {
  // Built once; -1 marks every byte value that is not a base64 digit.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  // Four characters carry three bytes, so this is the size of a fully packed input.
  out.reserve(in.size() * 3 / 4);
  unsigned int acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const int v = table[c];
    if (v < 0) continue;  // padding, line breaks
    // Older bits shift out of the top of the unsigned accumulator; only the lowest bits+8 are ever
    // read back, so the loss does not matter.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A JSON string literal is also a valid JavaScript string literal, so a CSS selector can be
// embedded in an expression with its quotes and backslashes escaped.
std::string js_string(const std::string& s) { return json::dumps(Json(s)); }

// Reads the whole file and keeps only its last max bytes; a file that cannot be opened yields an
// empty string.
std::string read_tail(const fs::path& p, size_t max) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  if (s.size() > max) s = s.substr(s.size() - max);
  return s;
}

// Moves a descriptor above the range the child's stdio and pipe numbers use, close-on-exec.
int high_fd(int fd) {
  // The lowest free descriptor at or above 10, marked close-on-exec; the original is closed. An
  // input of -1 (a failed open) comes back as -1.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

// One NUL-delimited JSON stream to the browser. Replies are matched by id; events update the
// state of the page they belong to while any call or wait is pumping.
class Connection {
 public:
  // State of one attached page, keyed in pages by its session id and updated only by dispatch and
  // by the Page/Browser code that reads it.
  struct PageState {
    std::string frame_id;
    bool loading = false;  // main frame has started a navigation and its DOM is not loaded yet
    std::set<std::string> dom_loaded;  // loader ids whose DOMContentLoaded was seen
    bool detached = false;
    bool crashed = false;
    bool accept_dialogs = false;
    std::vector<std::string> dialogs;  // messages of every dialog opened
    int navigations = 0;               // documents committed in the main frame
  };

  // Takes ownership of the descriptor; the destructor closes it.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and pumps until the reply with the same id arrives. On timeout the id goes
  // into ignored_ so a late reply is dropped instead of piling up in responses_. An error reply
  // becomes a ProtocolError naming the method; a reply without a result gives an empty object.
  Json call(const std::string& method, const Json& params, const std::string& session,
            Clock::time_point deadline) {
    // Ids start at 1 and only grow, which is what dispatch's range check accepts.
    const int id = next_id_++;
    Json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    write_message(json::dumps(msg), deadline, method);
    // Passing the session lets a crash or detach of that page end the wait with an error instead
    // of a timeout.
    const bool got = wait_until([&] { return responses_.count(id) > 0; }, deadline, session);
    if (!got) {
      ignored_.insert(id);
      throw Error("TimeoutError", "Timeout exceeded while waiting for " + method);
    }
    Json reply = std::move(responses_[id]);
    responses_.erase(id);
    if (reply.contains("error")) {
      const std::string m = json::get_string(reply["error"], "message");
      throw Error("ProtocolError", method + ": " + m);
    }
    return reply.value("result", Json::object());
  }

  // Sends without waiting for the reply (dialog handling while another call is pending).
  void post(const std::string& method, const Json& params, const std::string& session) {
    // The id is marked ignored before sending, so dispatch drops the reply whenever it comes.
    const int id = next_id_++;
    ignored_.insert(id);
    Json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    // A fixed five-second send limit, independent of the caller's deadline.
    write_message(json::dumps(msg), Clock::now() + milliseconds(5000), method);
  }

  // Pumps messages until `ready` holds (true) or the deadline passes (false).
  bool wait_until(const std::function<bool()>& ready, Clock::time_point deadline,
                  const std::string& session = {}) {
    // The condition is checked first, so a satisfied wait returns true even after the deadline or
    // a crash; a crash or detach is checked before the deadline so it throws rather than returning
    // false.
    while (true) {
      if (ready()) return true;
      if (!session.empty()) {
        const auto& st = pages[session];
        if (st.crashed) throw Error("BrowserClosedError", "Page crashed");
        if (st.detached) throw Error("BrowserClosedError", "Target closed");
      }
      if (Clock::now() >= deadline) return false;
      // Each pass polls at most 200 ms, so the condition and deadline are rechecked at least that
      // often.
      read_one(deadline);
    }
  }

  // Handles whatever has already arrived, without waiting.
  void drain() {
    // With a deadline of now the poll does not wait, so this handles what is already queued and
    // returns as soon as a read brings nothing.
    while (read_one(Clock::now())) {
    }
  }

  // Public state: attach_page adds entries, Page reads and flags them, Context::close erases its
  // own.
  std::map<std::string, PageState> pages;
  // Replies received but not yet claimed by any call.
  size_t replies() const { return responses_.size(); }

 private:
  // Appends the NUL terminator the pipe framing needs, then sends without blocking; when the
  // socket is full it waits for writability in slices of at most 100 ms until the deadline.
  // Incoming messages are not read while sending.
  void write_message(const std::string& text, Clock::time_point deadline, const std::string& what) {
    std::string data = text;
    data.push_back('\0');
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error, reported below as a closed browser,
      // instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Clock::now() >= deadline) throw Error("TimeoutError", "Timeout exceeded while sending " + what);
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, std::max(1, std::min(remaining_ms(deadline), 100)));
        continue;
      }
      throw Error("BrowserClosedError", "Browser has been closed");
    }
  }

  // Reads and dispatches at most one chunk of messages, waiting until the deadline; false when
  // nothing came.
  bool read_one(Clock::time_point deadline) {
    // Any complete message still in the buffer is handled before polling for more.
    if (dispatch_buffered()) return true;
    pollfd p{fd_, POLLIN, 0};
    // No wait once the deadline has passed; a timeout or poll error counts as nothing read.
    const int r = ::poll(&p, 1, std::max(0, std::min(remaining_ms(deadline), 200)));
    if (r <= 0) return false;
    // Messages longer than this buffer arrive over several reads and are reassembled in buffer_.
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes means the browser closed its end of the pipe, normally because it exited.
    if (n == 0) throw Error("BrowserClosedError", "Browser has been closed");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      throw Error("BrowserClosedError", std::string("Browser connection failed: ") + std::strerror(errno));
    }
    buffer_.append(buf, static_cast<size_t>(n));
    dispatch_buffered();
    return true;
  }

  // Splits off every NUL-terminated message; a trailing partial message stays in buffer_ for the
  // next read. Unparseable messages are dropped, but still count toward the true result.
  bool dispatch_buffered() {
    bool any = false;
    size_t nul;
    while ((nul = buffer_.find('\0')) != std::string::npos) {
      const std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      any = true;
      Json msg;
      try {
        msg = json::parse(text);
      } catch (const std::exception&) {
        continue;
      }
      dispatch(msg);
    }
    return any;
  }

  // Messages with an id are replies to requests; all others are events, applied to the page their
  // sessionId names.
  void dispatch(Json& msg) {
    if (msg.contains("id")) {
      // Our ids are ints; any other id answers nothing we sent (and would not convert).
      const Json& raw = msg["id"];
      if (!raw.is_number_integer()) return;
      const long long wide = raw.get<long long>();
      // Range check before narrowing: an id of 2^31 would not fit an int and cannot be one of
      // ours.
      if (wide < 1 || wide > std::numeric_limits<int>::max()) return;
      const int id = static_cast<int>(wide);
      // A reply to a timed-out call or to post is discarded here, and its id is forgotten.
      if (ignored_.erase(id)) return;
      // A repeated id replaces an earlier reply that was not yet claimed.
      responses_[id] = std::move(msg);
      return;
    }
    const std::string method = json::get_string(msg, "method");
    const std::string session = json::get_string(msg, "sessionId");
    const Json& params = msg.contains("params") ? msg["params"] : Json::object();
    // This event comes on the browser session; the detached page is named by the sessionId inside
    // params, and only known pages are flagged.
    if (method == "Target.detachedFromTarget") {
      const std::string sid = json::get_string(params, "sessionId");
      if (pages.count(sid)) pages[sid].detached = true;
      return;
    }
    // Events from the browser session or from sessions never attached are ignored.
    if (session.empty() || !pages.count(session)) return;
    PageState& st = pages[session];
    const std::string frame = json::get_string(params, "frameId");
    // Until attach_page records the main frame id, no frame counts as main, so lifecycle events
    // before that change nothing.
    const bool main = !st.frame_id.empty() && frame == st.frame_id;
    // The loading flag is set by 'init' or frameStartedLoading and cleared by DOMContentLoaded or
    // frameStoppedLoading; a navigation thus sees init (true) and then DOMContentLoaded (false)
    // with its loader id recorded.
    if (method == "Page.lifecycleEvent" && main) {
      const std::string name = json::get_string(params, "name");
      if (name == "init") st.loading = true;
      if (name == "DOMContentLoaded") {
        // Page::navigate waits for exactly the loader id returned by Page.navigate.
        st.dom_loaded.insert(json::get_string(params, "loaderId"));
        st.loading = false;
      }
    } else if (method == "Page.frameStartedLoading" && main) {
      st.loading = true;
    } else if (method == "Page.frameStoppedLoading" && main) {
      st.loading = false;
    } else if (method == "Page.frameNavigated" && params.contains("frame") &&
               json::get_string(params["frame"], "id") == st.frame_id) {
      // Counts committed documents in the main frame only; subframe navigations leave it
      // unchanged.
      ++st.navigations;
    } else if (method == "Page.javascriptDialogOpening") {
      // Nobody answers dialogs in headless work: dismiss them as a browser without a user would,
      // unless the driver asked to accept them; a page that asks before unloading may go on.
      st.dialogs.push_back(json::get_string(params, "message"));
      // A beforeunload prompt is always accepted so that the pending navigation can continue.
      const bool accept = st.accept_dialogs || json::get_string(params, "type") == "beforeunload";
      // post rather than call: this runs inside the pump of another pending call, and waiting here
      // would nest a second pump.
      post("Page.handleJavaScriptDialog", {{"accept", accept}}, session);
    } else if (method == "Inspector.targetCrashed") {
      // Read by wait_until, which then throws for any wait on this session.
      st.crashed = true;
    }
  }

  // Owned descriptor of the browser end of the pipe; closed in the destructor.
  int fd_;
  int next_id_ = 1;
  // Bytes received after the last NUL, awaiting the rest of their message.
  std::string buffer_;
  // Replies that arrived but have not yet been taken by call.
  std::map<int, Json> responses_;
  // Ids whose replies are to be dropped on arrival.
  std::set<int> ignored_;
};

namespace detail {

// Feeds raw bytes to a Connection through a socket pair, chunk bytes at a time, and reports the
// state of one known session "S" whose main frame is "F". A chunk of 0 is treated as 1; with a
// chunk of 3, ten bytes go out as 3, 3, 3 and 1, so messages split across reads exercise buffer
// reassembly.
FeedOutcome _feed(std::string_view bytes, size_t chunk) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Error("LaunchError", "socketpair failed");
  const int peer = sv[1];
  FeedOutcome out;
  {
    Connection conn(sv[0]);
    conn.pages["S"].frame_id = "F";
    // A chunk of 0 would never advance the loop below.
    chunk = std::max<size_t>(1, chunk);
    // What the connection writes back (dialog answers) is read and dropped so it never blocks.
    auto discard = [&] {
      char sink[4096];
      while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    };
    try {
      for (size_t off = 0; off < bytes.size(); off += chunk) {
        const size_t n = std::min(chunk, bytes.size() - off);
        // A short or failed send ends the feeding early.
        if (::send(peer, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        conn.drain();
        discard();
      }
      ::shutdown(peer, SHUT_WR);
      // Bounded repeated drains so any data still queued is dispatched before the stream end is
      // seen.
      for (int i = 0; i < 1000; ++i) {
        conn.drain();
        discard();
      }
    } catch (const Error&) {
      // The end of the stream closes the connection.
    }
    // Read after the catch, so the result reflects every message dispatched before the stream
    // closed.
    const auto& st = conn.pages["S"];
    out.loading = st.loading;
    out.detached = st.detached;
    out.crashed = st.crashed;
    out.navigations = st.navigations;
    out.dialogs = st.dialogs;
    out.dom_loaded = st.dom_loaded;
    // Replies nobody requested stay unclaimed and are counted here.
    out.replies = conn.replies();
  }
  ::close(peer);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------- Page

Page::Page(Connection* conn, std::string session_id, std::string frame_id)
    : conn_(conn), session_id_(std::move(session_id)), frame_id_(std::move(frame_id)) {}

// The page's own timeout from now, cut short by the hard deadline when one is set: with a 30 s
// timeout and a hard deadline 5 s away, the result is 5 s away.
Clock::time_point Page::deadline() const {
  const auto own = Clock::now() + timeout_;
  return hard_deadline_ ? std::min(own, *hard_deadline_) : own;
}

// These accessors use the connection's PageState for this session, so they see events only as far
// as the connection has pumped them.
void Page::set_accept_dialogs(bool accept) { conn_->pages[session_id_].accept_dialogs = accept; }

std::vector<std::string> Page::dialog_messages() const { return conn_->pages[session_id_].dialogs; }

int Page::navigation_count() const { return conn_->pages[session_id_].navigations; }

bool Page::loading() const { return conn_->pages[session_id_].loading; }

// Each send gets a fresh deadline from the page's timeout.
Json Page::send(const std::string& method, const Json& params) {
  return conn_->call(method, params, session_id_, deadline());
}

// One deadline covers both the request and the wait for the new document. A nonempty errorText
// becomes NavigationError; an empty loaderId marks a same-document navigation, which returns
// without waiting; otherwise it waits for DOMContentLoaded of that loader.
void Page::navigate(const std::string& url) {
  const auto until = deadline();
  const Json r = conn_->call("Page.navigate", {{"url", url}}, session_id_, until);
  const std::string error = json::get_string(r, "errorText");
  if (!error.empty()) throw Error("NavigationError", error + " at " + url);
  const std::string loader = json::get_string(r, "loaderId");
  if (loader.empty()) return;  // same-document navigation
  auto& st = conn_->pages[session_id_];
  // The reference into the map stays valid while other entries are inserted; only erasing this
  // session would invalidate it.
  if (!conn_->wait_until([&] { return st.dom_loaded.count(loader) > 0; }, until, session_id_))
    throw Error("TimeoutError", "Timeout " + std::to_string(timeout_.count()) + "ms exceeded navigating to " + url);
}

// Draining first lets events already received update the loading flag before it is tested; if no
// navigation is under way the wait ends at once.
void Page::wait_for_load() {
  auto& st = conn_->pages[session_id_];
  conn_->drain();
  if (!conn_->wait_until([&] { return !st.loading; }, deadline(), session_id_))
    throw Error("TimeoutError", "Timeout " + std::to_string(timeout_.count()) + "ms exceeded waiting for the page to load");
}

// Pumps events for the given time with a condition that never holds; a crash or detach of this
// page throws instead.
void Page::wait(milliseconds ms) {
  conn_->wait_until([] { return false; }, Clock::now() + ms, session_id_);
}

// Waits for the page to finish loading, then evaluates with returnByValue and awaitPromise, so a
// Promise is awaited and the result comes back as JSON. A page exception becomes a ProtocolError
// using the exception description or, failing that, the text. If the execution context was
// replaced by a navigation, it pumps for up to 50 ms and tries again until the deadline.
Json Page::evaluate(const std::string& expression) {
  const auto until = deadline();
  while (true) {
    auto& st = conn_->pages[session_id_];
    if (!conn_->wait_until([&] { return !st.loading; }, until, session_id_))
      throw Error("TimeoutError", "Timeout " + std::to_string(timeout_.count()) + "ms exceeded waiting for the page to load");
    try {
      const Json r = conn_->call("Runtime.evaluate",
                                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                 session_id_, until);
      if (r.contains("exceptionDetails")) {
        const Json& ex = r["exceptionDetails"];
        std::string text = ex.contains("exception") ? json::get_string(ex["exception"], "description") : "";
        if (text.empty()) text = json::get_string(ex, "text");
        throw Error("ProtocolError", "Evaluation failed: " + text);
      }
      // An undefined result has no value field and comes back as JSON null.
      return r["result"].value("value", Json());
    } catch (const Error& e) {
      // The document was replaced under us: wait for the new one and ask again.
      const std::string m = e.what();
      // The replaced-document case is recognised only by these substrings of the error message.
      const bool gone = m.find("context was destroyed") != std::string::npos ||
                        m.find("Cannot find context") != std::string::npos ||
                        m.find("Inspected target navigated") != std::string::npos;
      if (!gone || Clock::now() >= until) throw;
      // The short pump lets the new document's lifecycle events set loading again, so the next
      // pass waits for it.
      conn_->wait_until([] { return false; }, std::min(until, Clock::now() + milliseconds(50)), session_id_);
    }
  }
}

// The doctype serialised followed by the root element's markup; a non-string result gives an empty
// string.
std::string Page::content() {
  const Json v = evaluate(
      "(() => { let s = ''; if (document.doctype) s = new XMLSerializer().serializeToString(document.doctype);"
      " if (document.documentElement) s += document.documentElement.outerHTML; return s; })()");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Page::url() {
  const Json v = evaluate("location.href");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Captures the full content size rather than the viewport, using cssContentSize when present and
// contentSize otherwise, with 1280 x 900 when a field is missing. Sizes are rounded up; width is
// at least 1 and height lies in 1..16384, so a height of 20000.5 is captured as 16384 and 0.2 as
// 1. The decoded PNG is written over any existing file.
void Page::screenshot(const std::string& path) {
  conn_->drain();
  const Json metrics = send("Page.getLayoutMetrics");
  const Json size = metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics.value("contentSize", Json::object());
  const double width = std::max(1.0, std::ceil(size.value("width", 1280.0)));
  // Very tall pages are cut rather than failing the capture.
  const double height = std::clamp(std::ceil(size.value("height", 900.0)), 1.0, 16384.0);
  // The same pixels either way; the faster encoding only makes a somewhat larger file.
  const Json r = send("Page.captureScreenshot",
                      {{"format", "png"},
                       {"optimizeForSpeed", true},
                       {"captureBeyondViewport", true},
                       {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}});
  const std::string png = base64_decode(json::get_string(r, "data"));
  if (png.empty()) throw Error("ProtocolError", "Page.captureScreenshot returned no image");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("ProtocolError", "Cannot write screenshot " + path);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Checked again after writing, since a failed write leaves the stream in a failed state.
  if (!out) throw Error("ProtocolError", "Cannot write screenshot " + path);
}

// Without returnByValue the result is a remote object; a null match carries no objectId and gives
// nullopt. A selector the page rejects throws there and is reported as invalid.
std::optional<Element> Page::query(const std::string& css) {
  const auto until = deadline();
  const Json r = conn_->call("Runtime.evaluate", {{"expression", "document.querySelector(" + js_string(css) + ")"}},
                             session_id_, until);
  if (r.contains("exceptionDetails")) throw Error("ProtocolError", "Invalid selector: " + css);
  const Json& obj = r["result"];
  const std::string id = json::get_string(obj, "objectId");
  if (id.empty()) return std::nullopt;
  return Element(this, id);
}

// The array is built in the page so that query_script can list its elements by index.
std::vector<Element> Page::query_all(const std::string& css) {
  return query_script("Array.from(document.querySelectorAll(" + js_string(css) + "))");
}

// Evaluates the expression, lists the own properties of the resulting object, and keeps only
// all-digit names that hold objects, which skips length and any non-element entries. Indices are
// sorted numerically: names 0, 1, 10, 2 and length yield elements 0, 1, 2 and 10. A result without
// an objectId gives an empty list; the error message quotes at most 80 characters of the
// expression.
std::vector<Element> Page::query_script(const std::string& expression) {
  const auto until = deadline();
  const Json r = conn_->call("Runtime.evaluate", {{"expression", expression}}, session_id_, until);
  if (r.contains("exceptionDetails")) throw Error("ProtocolError", "Invalid element query: " + expression.substr(0, 80));
  const std::string array_id = json::get_string(r["result"], "objectId");
  if (array_id.empty()) return {};
  const Json props = conn_->call("Runtime.getProperties", {{"objectId", array_id}, {"ownProperties", true}},
                                 session_id_, until);
  std::vector<std::pair<long, std::string>> indexed;
  for (const auto& p : props.value("result", Json::array())) {
    const std::string name = json::get_string(p, "name");
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (!p.contains("value")) continue;
    const std::string id = json::get_string(p["value"], "objectId");
    if (!id.empty()) indexed.emplace_back(std::stol(name), id);
  }
  std::sort(indexed.begin(), indexed.end());
  std::vector<Element> out;
  for (auto& [i, id] : indexed) out.push_back(Element(this, id));
  return out;
}

// ------------------------------------------------------------------------------- Element

Json Element::call(const std::string& fn, const Json& args) {
  // Each argument is passed by value as {"value": a}; the function runs with this bound to the
  // element and within the page's timeout.
  Json arguments = Json::array();
  for (const auto& a : args) arguments.push_back({{"value", a}});
  const Json r = page_->send("Runtime.callFunctionOn", {{"functionDeclaration", fn},
                                                        {"objectId", object_id_},
                                                        {"arguments", arguments},
                                                        {"returnByValue", true},
                                                        {"awaitPromise", true}});
  if (r.contains("exceptionDetails")) {
    const Json& ex = r["exceptionDetails"];
    std::string text = ex.contains("exception") ? json::get_string(ex["exception"], "description") : "";
    if (text.empty()) text = json::get_string(ex, "text");
    throw Error("ProtocolError", text);
  }
  return r["result"].value("value", Json());
}

// False for a detached element, one hidden by visibility or display, or one with a zero-sized box.
bool Element::visible() {
  const Json v = call(
      "function() { if (!this.isConnected) return false;"
      " const s = getComputedStyle(this); if (s.visibility !== 'visible' || s.display === 'none') return false;"
      " const r = this.getBoundingClientRect(); return r.width > 0 && r.height > 0; }");
  return v.is_boolean() && v.get<bool>();
}

std::string Element::tag_name() {
  const Json v = call("function() { return this.tagName.toLowerCase(); }");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// getAttribute returns null for a missing attribute, which is not a string, so a missing attribute
// (nullopt) is told apart from an empty one.
std::optional<std::string> Element::attribute(const std::string& name) {
  const Json v = call("function(n) { return this.getAttribute(n); }", Json::array({name}));
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// innerText first, then textContent, then an empty string.
std::string Element::inner_text() {
  const Json v = call("function() { return this.innerText ?? this.textContent ?? ''; }");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A missing value attribute gives an empty value; an element without options yields an empty list.
std::vector<Element::Option> Element::options() {
  const Json v = call(
      "function() { return Array.from(this.options || []).map(o => ({value: o.getAttribute('value') ?? '',"
      " text: o.text})); }");
  std::vector<Option> out;
  if (!v.is_array()) return out;
  for (const auto& o : v) out.push_back({json::get_string(o, "value"), json::get_string(o, "text")});
  return out;
}

Json Element::evaluate(const std::string& function_declaration) { return call(function_declaration); }

// The first script checks the element and picks a mode: 'done' for date-like inputs whose value is
// set directly, 'emptied' when the value is empty, and 'type' otherwise, after focusing and
// selecting the existing content. The second script runs in every mode and fires the change event.
void Element::fill(const std::string& value) {
  const Json how = call(
      "function(v) { const el = this; const tag = el.tagName;"
      " if (tag === 'INPUT') { const t = (el.type || 'text').toLowerCase();"
      "   if (['checkbox','radio','file','button','submit','image','reset','hidden'].includes(t))"
      "     throw new Error('Input of type \"' + t + '\" cannot be filled');"
      "   if (['color','date','time','datetime-local','month','range','week'].includes(t)) {"
      "     el.value = v; el.dispatchEvent(new Event('input', {bubbles: true}));"
      "     el.dispatchEvent(new Event('change', {bubbles: true})); return 'done'; } }"
      " else if (tag !== 'TEXTAREA' && !el.isContentEditable)"
      "   throw new Error('Element is not an <input>, <textarea> or [contenteditable] element');"
      " if (el.disabled || el.readOnly) throw new Error('Element is not editable');"
      " el.focus(); if (typeof el.select === 'function') el.select();"
      " else { const r = document.createRange(); r.selectNodeContents(el);"
      "   const s = getSelection(); s.removeAllRanges(); s.addRange(r); }"
      " if (v === '') { if ('value' in el) el.value = ''; else el.textContent = '';"
      "   el.dispatchEvent(new Event('input', {bubbles: true})); return 'emptied'; }"
      " return 'type'; }",
      Json::array({value}));
  // Inserting text replaces the selection made above, as typing would, so the old content goes
  // away.
  if (how == "type") page_->send("Input.insertText", {{"text", value}});
  // A real user leaves the field afterwards, which is when pages see 'change'; a page that
  // rejects typed text (a script filter) still receives the value.
  call(
      "function(v) { const el = this;"
      " if ('value' in el && el.value !== v && !(el.maxLength > 0)) {"
      "   el.value = v; el.dispatchEvent(new Event('input', {bubbles: true})); }"
      " el.dispatchEvent(new Event('change', {bubbles: true})); }",
      Json::array({value}));
}

// Does nothing when the input is already checked; otherwise clicks it and requires that it is
// checked afterwards, or throws ProtocolError.
void Element::check() {
  const Json state = call(
      "function() { const t = (this.type || '').toLowerCase();"
      " if (this.tagName !== 'INPUT' || (t !== 'checkbox' && t !== 'radio'))"
      "   throw new Error('Not a checkbox or radio button'); return this.checked; }");
  if (state.is_boolean() && state.get<bool>()) return;
  click();
  const Json after = call("function() { return this.checked; }");
  if (!(after.is_boolean() && after.get<bool>())) throw Error("ProtocolError", "Clicking the checkbox did not change its state");
}

// Matches option values exactly; with no such option it throws in the page and call raises
// ProtocolError.
void Element::select_option(const std::string& value) {
  call(
      "function(v) { if (this.tagName !== 'SELECT') throw new Error('Element is not a <select> element');"
      " const o = Array.from(this.options).find(o => o.value === v);"
      " if (!o) throw new Error('No option with value ' + v);"
      " this.value = v; o.selected = true;"
      " this.dispatchEvent(new Event('input', {bubbles: true}));"
      " this.dispatchEvent(new Event('change', {bubbles: true})); }",
      Json::array({value}));
}

// The element is centred in the viewport and its centre hit-tested; if the centre lies on the
// element or a descendant, a real mouse move, press and release are sent there.
void Element::click() {
  // Scroll into view, then press the mouse where a user would; when something else covers
  // that point (an overlay, a styled label) fall back to the element's own click().
  const Json where = call(
      "function() { this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});"
      " const r = this.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
      " const hit = document.elementFromPoint(x, y);"
      " return {x, y, ok: r.width > 0 && r.height > 0 && !!hit && (hit === this || this.contains(hit))}; }");
  if (!where.is_object() || !where.value("ok", false)) {
    call("function() { this.click(); }");
    return;
  }
  // Viewport coordinates in CSS pixels, measured after the scroll above.
  const double x = where.value("x", 0.0), y = where.value("y", 0.0);
  page_->send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  page_->send("Input.dispatchMouseEvent",
              {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  page_->send("Input.dispatchMouseEvent",
              {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
}

// ------------------------------------------------------------------------------- Browser

namespace {

// Reads the first integer in the file: nonzero is true, and an unreadable file or non-numeric
// content returns absent.
bool read_flag(const char* path, bool absent) {
  std::ifstream in(path);
  long long v = 0;
  if (!(in >> v)) return absent;
  return v != 0;
}

// True when a root-owned, setuid chrome-sandbox exists next to the executable or at the system
// path; such a helper lets the sandbox start without user namespaces.
bool setuid_helper(const std::string& executable) {
  for (const fs::path& p : {fs::path(executable).parent_path() / "chrome-sandbox", fs::path("/usr/lib/chromium/chrome-sandbox")}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID)) return true;
  }
  return false;
}

// -1 until the first launch; then the Sandbox value it ended with.
std::atomic<int> g_last_sandbox{-1};

}  // namespace

// Short status codes; the trailing return covers values outside the four enumerators.
const char* sandbox_code(Sandbox s) {
  switch (s) {
    case Sandbox::on: return "on";
    case Sandbox::off_root: return "root";
    case Sandbox::off_unsupported: return "unsupported";
    case Sandbox::off_failed: return "failed";
  }
  return "unsupported";
}

// Running as root always plans without the sandbox. Otherwise each kernel flag is read with a
// default for a missing file: if max_user_namespaces reads 0, user namespaces are considered
// unavailable and the sandbox is planned only when a setuid helper exists.
Sandbox sandbox_plan(const std::string& executable) {
  if (::geteuid() == 0) return Sandbox::off_root;
  // Debian's switch, the namespace limit, and Ubuntu's AppArmor restriction each can forbid
  // the user namespaces Chromium's sandbox is built from.
  const bool userns = read_flag("/proc/sys/kernel/unprivileged_userns_clone", true) &&
                      read_flag("/proc/sys/user/max_user_namespaces", true) &&
                      !read_flag("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", false);
  return userns || setuid_helper(executable) ? Sandbox::on : Sandbox::off_unsupported;
}

// Before any launch this predicts from the system; afterwards it reports what the last launch
// ended with.
Sandbox last_sandbox(const std::string& executable) {
  const int v = g_last_sandbox.load();
  return v < 0 ? sandbox_plan(executable) : static_cast<Sandbox>(v);
}

// Holds the whole launched browser: process, connection, the single page from new_page and the
// temporary folder, all torn down by shutdown.
struct Browser::Impl {
  LaunchOptions options;
  Sandbox sandbox = Sandbox::off_root;
  process::Child child;
  std::shared_ptr<Connection> conn;  // shared with the contexts, which outlive it harmlessly
  std::unique_ptr<Page> page;
  // Temporary folder holding the profile, the home directory and stderr.log; removed by shutdown.
  fs::path temp;
  // Makes shutdown run once, and makes new_page and new_context refuse to work afterwards.
  bool closed = false;
  bool first_tab_closed = false;

  // Browser-level requests use the launch timeout from now.
  Clock::time_point browser_deadline() const { return Clock::now() + options.launch_timeout; }

  // Not polite: the browser stopped answering, so it is killed without being asked.
  void shutdown(bool polite = true) {
    if (closed) return;
    closed = true;
    if (conn && polite) {
      try {
        conn->call("Browser.close", Json::object(), "", Clock::now() + milliseconds(3000));
      } catch (const std::exception&) {
        // already gone or hung: the process group is killed below
      }
    }
    if (child.pid() > 0) {
      if (polite) child.wait_for(milliseconds(3000));
      child.terminate(polite ? milliseconds(2000) : milliseconds(0));  // also kills what is left of the group
    }
    // The page goes before the connection, since Page holds a raw pointer to it; contexts keep
    // only weak pointers and find the connection gone.
    page.reset();
    conn.reset();
    if (!temp.empty()) {
      std::error_code ec;
      fs::remove_all(temp, ec);
    }
  }
};

// An explicit sandbox option overrides the plan: true means on, false means off_unsupported. A
// failed sandboxed launch is retried without the sandbox and recorded as off_failed; a failure of
// the unsandboxed launch propagates. The outcome is stored for last_sandbox.
std::unique_ptr<Browser> Browser::launch(const LaunchOptions& options) {
  Sandbox plan = sandbox_plan(options.executable);
  if (options.sandbox) plan = *options.sandbox ? Sandbox::on : Sandbox::off_unsupported;
  std::unique_ptr<Browser> b;
  if (plan == Sandbox::on) {
    try {
      b = launch_once(options, true);
    } catch (const Error&) {
      // A sandbox the system cannot build stops Chromium at start; a page without it is still
      // better than no form sending, and the browser status says so.
      plan = Sandbox::off_failed;
    }
  }
  if (!b) b = launch_once(options, false);
  b->impl_->sandbox = plan;
  g_last_sandbox.store(static_cast<int>(plan));
  return b;
}

// Creates the temporary folders, the pipe and the child process, then confirms with
// Browser.getVersion that Chromium answers before returning.
std::unique_ptr<Browser> Browser::launch_once(const LaunchOptions& options, bool sandboxed) {
  std::unique_ptr<Browser> b(new Browser());
  b->impl_ = std::make_unique<Impl>();
  Impl& im = *b->impl_;
  im.options = options;

  // mkdtemp replaces the trailing XXXXXX in place and creates the directory.
  std::string pattern = (fs::temp_directory_path() / "voramo-chromium-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw Error("LaunchError", "Cannot create a temporary profile folder");
  im.temp = pattern;
  std::error_code ec;
  // Failures here are ignored; Chromium is left to report any unusable folder.
  fs::create_directories(im.temp / "profile", ec);
  fs::create_directories(im.temp / "home", ec);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw Error("LaunchError", std::string("socketpair: ") + std::strerror(errno));
  // The socket pair is two-way: the parent keeps one end, the child gets the other as both
  // descriptor 3 and 4, the pair Chromium's pipe mode reads from and writes to.
  const int ours = high_fd(sv[0]);
  const int theirs = high_fd(sv[1]);
  // stdout goes to /dev/null and stderr to a log read back if Chromium fails to answer, or to
  // /dev/null when the log cannot be opened.
  const int devnull = high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int errlog = high_fd(::open((im.temp / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // From here the connection owns the parent end; shutdown closes it through conn.reset().
  im.conn = std::make_shared<Connection>(ours);

  process::Options po;
  po.argv = {options.executable,
             "--headless",
             "--remote-debugging-pipe",
             "--disable-gpu",
             "--no-first-run",
             "--no-default-browser-check",
             "--disable-background-networking",
             "--disable-component-update",
             "--disable-sync",
             "--disable-quic",
             "--disable-extensions",
             "--disable-default-apps",
             "--disable-dev-shm-usage",
             "--disable-breakpad",
             "--disable-crash-reporter",
             "--password-store=basic",
             "--use-mock-keychain",
             "--mute-audio",
             "--hide-scrollbars",
             // A page we leave is never gone back to, and a renderer kept ready for the next
             // navigation of a context that is about to be disposed is never used: both only
             // hold memory.
             "--disable-features=Translate,MediaRouter,OptimizationHints,BackForwardCache,SpareRendererForSitePerProcess",
             "--user-data-dir=" + (im.temp / "profile").string(),
             "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height)};
  // Only the fallback launch adds --no-sandbox.
  if (!sandboxed) po.argv.push_back("--no-sandbox");
  if (!options.user_agent.empty()) po.argv.push_back("--user-agent=" + options.user_agent);
  for (const auto& a : options.extra_args) po.argv.push_back(a);
  // This startup tab is the one new_page reuses and new_context may close.
  po.argv.push_back("about:blank");
  // Chromium writes below $HOME even with its own profile folder.
  po.env = {{"HOME", (im.temp / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  // A process group lets terminate reach the renderer and helper processes too.
  po.new_process_group = true;
  // Child descriptor numbers mapped to the parent's descriptors.
  po.extra_fds = {{1, devnull}, {2, errlog >= 0 ? errlog : devnull}, {3, theirs}, {4, theirs}};
  try {
    im.child = process::spawn(po);
  } catch (const std::exception& e) {
    // On a failed spawn the parent's copies are closed and shutdown removes the temporary folder
    // before the error is raised.
    for (int fd : {theirs, devnull, errlog}) if (fd >= 0) ::close(fd);
    im.shutdown();
    throw Error("LaunchError", std::string("Cannot start Chromium: ") + e.what());
  }
  // After the spawn only the child holds its end, so when Chromium exits the parent's read sees
  // end of stream.
  for (int fd : {theirs, devnull, errlog}) if (fd >= 0) ::close(fd);

  try {
    // The first request doubles as a readiness check within launch_timeout; on failure up to 600
    // bytes of Chromium's stderr are added to the error.
    im.conn->call("Browser.getVersion", Json::object(), "", im.browser_deadline());
  } catch (const Error& e) {
    std::string tail = read_tail(im.temp / "stderr.log", 600);
    im.shutdown();
    throw Error("LaunchError", std::string("Chromium did not answer: ") + e.what() + (tail.empty() ? "" : "\n" + tail));
  }
  return b;
}

// A Browser whose construction failed may have no Impl.
Browser::~Browser() {
  if (impl_) impl_->shutdown();
}

void Browser::close() { impl_->shutdown(); }

// Skips Browser.close and the grace period, for a browser that stopped answering.
void Browser::kill() { impl_->shutdown(false); }

pid_t Browser::pid() const { return impl_->child.pid(); }

Sandbox Browser::sandbox() const { return impl_->sandbox; }

// Attaches to a page target and readies it: events on, its main frame known, the launch
// options' viewport and user agent.
std::unique_ptr<Page> Browser::attach_page(Connection& c, const std::string& target_id, const LaunchOptions& o,
                                           Clock::time_point until) {
  // With flatten, the page session's messages travel on this same connection tagged with
  // sessionId, which is how Connection routes them.
  const Json attached = c.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "", until);
  const std::string sid = json::get_string(attached, "sessionId");
  // The entry exists before Page.enable so events of this session are accepted, though lifecycle
  // events count only once the frame id is set below.
  c.pages[sid] = {};
  c.call("Page.enable", Json::object(), sid, until);
  c.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, sid, until);
  const Json tree = c.call("Page.getFrameTree", Json::object(), sid, until);
  const std::string frame = json::get_string(tree["frameTree"]["frame"], "id");
  c.pages[sid].frame_id = frame;
  // Applies the launch viewport and a device scale of 1, so screenshots come out at CSS pixel
  // size.
  c.call("Emulation.setDeviceMetricsOverride",
         {{"width", o.width}, {"height", o.height}, {"deviceScaleFactor", 1}, {"mobile", false}}, sid, until);
  if (!o.user_agent.empty()) c.call("Emulation.setUserAgentOverride", {{"userAgent", o.user_agent}}, sid, until);
  return std::unique_ptr<Page>(new Page(&c, sid, frame));
}

// Every call returns the same Page; the first call reuses an unattached page target or creates
// one.
Page& Browser::new_page() {
  Impl& im = *impl_;
  if (im.closed) throw Error("BrowserClosedError", "Browser has been closed");
  if (im.page) return *im.page;
  Connection& c = *im.conn;
  const auto until = im.browser_deadline();
  // The tab Chromium opened at start is ours to use; creating another one costs half a second.
  std::string target_id;
  const Json targets = c.call("Target.getTargets", Json::object(), "", until);
  for (const auto& t : targets.value("targetInfos", Json::array()))
    if (json::get_string(t, "type") == "page" && !t.value("attached", false)) {
      target_id = json::get_string(t, "targetId");
      break;
    }
  if (target_id.empty())
    target_id = json::get_string(c.call("Target.createTarget", {{"url", "about:blank"}}, "", until), "targetId");
  im.page = attach_page(c, target_id, im.options, until);
  return *im.page;
}

// Each call creates a new browser context that disposeOnDetach lets Chromium discard with its
// session, and a page in it. On the first call, only if new_page was never used, other unattached
// page tabs outside this context are closed.
std::unique_ptr<Context> Browser::new_context() {
  Impl& im = *impl_;
  if (im.closed) throw Error("BrowserClosedError", "Browser has been closed");
  Connection& c = *im.conn;
  const auto until = im.browser_deadline();
  const std::string context_id =
      json::get_string(c.call("Target.createBrowserContext", {{"disposeOnDetach", true}}, "", until), "browserContextId");
  // Owned from here on, so that a failure below still disposes of it.
  std::unique_ptr<Context> ctx(new Context(im.conn, context_id));
  const std::string target_id = json::get_string(
      c.call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context_id}}, "", until), "targetId");
  // Closing the startup tab happens at most once per browser.
  if (!im.page && !im.first_tab_closed) {
    // The tab Chromium opened at start is never used once pages have contexts of their own;
    // its renderer would only hold memory.
    im.first_tab_closed = true;
    const Json targets = c.call("Target.getTargets", Json::object(), "", until);
    for (const auto& t : targets.value("targetInfos", Json::array()))
      if (json::get_string(t, "type") == "page" && json::get_string(t, "targetId") != target_id &&
          !t.value("attached", false) && json::get_string(t, "browserContextId") != context_id)
        c.call("Target.closeTarget", {{"targetId", json::get_string(t, "targetId")}}, "", until);
  }
  ctx->page_ = attach_page(c, target_id, im.options, until);
  return ctx;
}

// False when closed, without a connection, or when the process has exited; otherwise a
// Browser.getVersion round trip must complete within the given time.
bool Browser::responsive(milliseconds within) {
  Impl& im = *impl_;
  if (im.closed || !im.conn || !im.child.running()) return false;
  try {
    // Pending events are handled first, so anything already received is processed before the round
    // trip.
    im.conn->drain();
    im.conn->call("Browser.getVersion", Json::object(), "", Clock::now() + within);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------------------- Context

Context::Context(std::weak_ptr<Connection> conn, std::string context_id)
    : conn_(std::move(conn)), context_id_(std::move(context_id)) {}

// Disposing in the destructor means a context left open still releases its browser context while
// the connection lives.
Context::~Context() { close(); }

// Idempotent: a second call returns true at once. Disposes of the browser context within the given
// time and drops its page's state from the connection; returns false when the connection is gone
// or the dispose request fails.
bool Context::close(milliseconds within) {
  if (closed_) return true;
  closed_ = true;
  const auto conn = conn_.lock();
  bool ok = false;
  if (conn) {
    try {
      conn->call("Target.disposeBrowserContext", {{"browserContextId", context_id_}}, "", Clock::now() + within);
      ok = true;
    } catch (const std::exception&) {
    }
    // Erased even when disposal failed, so no later event updates a page that no longer has an
    // owner.
    if (page_) conn->pages.erase(page_->session_id_);
  }
  page_.reset();
  return ok;
}

}  // namespace voramo::cdp
