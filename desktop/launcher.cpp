/*
 * Runs the desktop app: it starts the API server on a free loopback port in a background thread,
 * waits until the server reports running, then opens the webview window on it. When the window
 * closes, it stops the server. main holds the single-instance lock around the whole run and turns
 * any exception into a log entry and an alert. prepare sets the browsers folder variable and the
 * working directory. ServerThread is shared between both threads, and its guarded ended flag,
 * signalled through cv, tells the waiters when run has returned.
 */
#include "desktop/launcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/api/server.h"
#include "desktop/alert.h"
#include "desktop/desktop_api.h"
#include "app/base/instance_lock.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/webview.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace voramo::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBrowsersVariable = "PLAYWRIGHT_BROWSERS_PATH";
constexpr const char* kBrowsersFolder = "ms-playwright";
constexpr auto kReadyTimeout = 30s;
constexpr auto kReadyPoll = 200ms;
constexpr auto kStopTimeout = 10s;

std::string log_path() { return (config::dirs().log_dir / "app.log").string(); }

// The server and the state its thread shares with the main thread.
struct ServerThread {
  api::Server server;
  std::condition_variable cv;
  // Set once, after listen returns or any start step throws, so every waiter is woken in every
  // outcome.
  Guarded<bool> ended{false};

  void run(int port) {
    const auto& log = logging::get_logger("desktop");
    try {
      server.startup();
      server.bind(port);
      if (!server.listen()) log.error("サーバの待ち受けを開始できませんでした");
    } catch (const std::exception& e) {
      log.exception("サーバの起動に失敗しました", e);
    } catch (...) {
      log.error("サーバの起動に失敗しました");
    }
    ended.with_lock([](bool& e) { e = true; });
    cv.notify_all();
  }

  // Polls the started flag; false when the deadline passed or the thread ended first.
  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (true) {
      // Checked before running(), so a server that failed to start is reported at once instead of
      // after the 30 second limit.
      if (ended.snapshot()) return false;
      if (server.running()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Sleeps at most 200 ms, because running() has no signal of its own. The predicate wakes the
      // wait early only when the thread ends.
      ended.wait_until(cv, std::min(now + kReadyPoll, deadline), [](bool e) { return e; });
    }
  }

  bool wait_ended(std::chrono::seconds limit) {
    return ended.wait_until(cv, std::chrono::steady_clock::now() + limit, [](bool e) { return e; });
  }
};

// Asks the server to stop and waits for it a bounded time; a thread that does not end is
// left behind and dies with the process.
void stop_server(const std::shared_ptr<ServerThread>& st, std::thread& thread) {
  // A thread already joined or detached is left alone, so a second call does nothing.
  if (!thread.joinable()) return;
  st->server.stop();
  if (st->wait_ended(kStopTimeout)) {
    thread.join();
  } else {
    logging::get_logger("desktop").warning("サーバが %s 秒以内に停止しませんでした", std::to_string(kStopTimeout.count()));
    thread.detach();  // its own copy of `st` keeps the server alive while it runs
  }
}

// Only open_path is served. A missing or non-string first argument yields false, and any other
// operation name throws.
Json bridge_call(const std::string& op, const Json& args) {
  if (op == "open_path") {
    if (args.empty() || !args[0].is_string()) return false;
    return open_path(args[0].get<std::string>());
  }
  throw std::runtime_error("unknown operation: " + op);
}

int run_locked() {
  const auto& log = logging::get_logger("desktop");
  const int port = _free_port();
  auto st = std::make_shared<ServerThread>();
  // The lambda holds its own copy of st, so the ServerThread stays alive even if this function
  // returns and the thread is detached.
  std::thread thread([st, port] { st->run(port); });

  // Declared after thread, so it is destroyed first and stop_server runs on every return or
  // exception below. Destroying a still-joinable std::thread would call std::terminate.
  struct StopOnExit {
    std::shared_ptr<ServerThread> st;
    std::thread& thread;
    ~StopOnExit() { stop_server(st, thread); }
  } stop_on_exit{st, thread};

  if (!st->wait_ready()) {
    _alert("起動エラー", "バックエンドの起動に失敗しました。\nログを確認してください: " + log_path());
    return EXIT_NOT_READY;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  log.info("デスクトップウィンドウを開きます: %s", url);

  // An empty string means the window library loaded; otherwise it holds the reason.
  const std::string why = webview::load();
  if (!why.empty()) {
    log.error("ウィンドウ部品を読み込めません: %s", why);
    _alert("起動エラー",
           "画面を表示する部品（WebKitGTK 4.1）がインストールされていません。\n"
           "開発環境では次のコマンドでインストールしてください:\n"
           "sudo apt-get install libwebkit2gtk-4.1-0\n"
           "（scripts/install-deps でも入ります）\n\n"
           "詳細: " + why);
    return EXIT_NO_WINDOW;
  }

  webview::WindowOptions w;
  w.title = "Voramo";
  w.url = url;
  w.width = WINDOW_WIDTH;
  w.height = WINDOW_HEIGHT;
  w.min_width = WINDOW_MIN_WIDTH;
  w.min_height = WINDOW_MIN_HEIGHT;
  w.bridge_name = "DesktopApi";
  // The page's DesktopApi bridge may ask for open_path and nothing else; bridge_call throws for
  // other names.
  w.bridge_ops = {"open_path"};
  w.on_call = bridge_call;
  // Company websites and evidence pages open in the user's own browser; nothing else leaves.
  w.on_new_window = [&log](const std::string& uri) {
    if (!desktop::open_in_browser(uri)) log.warning("新しいウィンドウで開くリンクを開きませんでした（Web のアドレスではありません）: %s", uri.substr(0, 200));
  };
  w.trusted_origin = url;
  webview::run_window(w);

  log.info("ウィンドウが閉じられました。サーバを停止します。");
  return EXIT_CLOSED;
}

}  // namespace

// The browsers variable is set only when it is unset and the executable's path is known. It takes
// the first existing candidate two levels above the executable. Example: /opt/v/bin/voramo checks
// /opt/v/Resources/ms-playwright, then /opt/v/share/voramo/ms-playwright. setenv with 0 never
// overwrites a value. A frozen build then changes into base_dir, and a failure there is ignored.
void prepare() {
  const fs::path exe = process::self_exe();
  if (!exe.empty() && config::env(kBrowsersVariable).empty()) {
    const fs::path bundle = exe.parent_path().parent_path();
    // A macOS bundle keeps it in Contents/Resources; an installed Linux build beside its other
    // shared files.
    for (const fs::path& candidate : {bundle / "Resources" / kBrowsersFolder, bundle / "share" / "voramo" / kBrowsersFolder}) {
      std::error_code ec;
      if (fs::is_directory(candidate, ec)) {
#if defined(_WIN32)
        ::_putenv_s(kBrowsersVariable, candidate.string().c_str());
#else
        ::setenv(kBrowsersVariable, candidate.c_str(), 0);
#endif
        break;
      }
    }
  }
  const auto& d = config::load();
  if (d.is_frozen) {
    std::error_code ec;
    fs::current_path(d.base_dir, ec);
  }
}

int _free_port() {
#if defined(_WIN32)
  using socket_t = SOCKET;  // unsigned: a failure is INVALID_SOCKET, not a negative number
  const socket_t invalid = INVALID_SOCKET;
  auto close_socket = [](socket_t s) { ::closesocket(s); };
#else
  using socket_t = int;
  const socket_t invalid = -1;
  auto close_socket = [](socket_t s) { ::close(s); };
#endif
  const socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == invalid) throw std::runtime_error("空きポートを探せません（ソケットを作れません）");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(s);
    throw std::runtime_error("空きポートを探せません（127.0.0.1 に割り当てできません）");
  }
  close_socket(s);
  return ntohs(addr.sin_port);
}

int main() {
  // When the lock is held elsewhere, the user is told, and no server or window is started.
  if (!instance_lock::acquire()) {
    _alert("Voramo", "Voramoは既に起動しています。\n既存のウィンドウをご利用ください。");
    return EXIT_ALREADY_RUNNING;
  }
  // Stays EXIT_FAILED when run_locked throws, since both catch branches only log and alert.
  int code = EXIT_FAILED;
  try {
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);  // a page closed mid-answer must not end the process
#endif
    code = run_locked();
  } catch (const std::exception& e) {
    try {
      logging::get_logger("desktop").exception("起動に失敗しました", e);
    } catch (...) {
    }
    _alert("起動エラー", "Voramoの起動に失敗しました。\n\n" + error_kind(e) + ": " + e.what() + "\n\nログ: " + log_path());
  } catch (...) {
    _alert("起動エラー", "Voramoの起動に失敗しました。\n\nunknown: \n\nログ: " + log_path());
  }
  // Reached after success and after either catch branch, so the lock is released in each of these
  // cases.
  instance_lock::release();
  return code;
}

}  // namespace voramo::desktop
