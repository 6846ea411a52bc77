/*
 * Finds, reports and downloads the Chromium used for form sending. Lookups go through the browser
 * location variable BROWSERS_ENV. When the variable is unset, _ensure_env() sets it to whichever
 * of the default cache or the app's browser folder already holds a usable Chromium, else to the
 * app folder. chromium_executable() prefers that managed copy over a configured or system binary.
 * InstallJob runs the library's installer under Node on a detached thread, one live job at a time,
 * and publishes state, message and error through a guarded Progress that status screens read.
 */
#include "app/sending/browser_setup.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <map>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "platform/cdp.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace voramo::browser_setup {

namespace {

// Recursive because locked functions call each other on the same thread: chromium_executable calls
// _ensure_env, which calls _probe.
std::recursive_mutex g_lock;  // probes, the variable, browser starts

// Filled on the first BROWSERS_DIR call and kept afterwards.
Guarded<std::optional<fs::path>> g_browsers_dir;
Guarded<std::shared_ptr<InstallJob>> g_job;

// Thirty minutes by default, shared by reading the installer's output and waiting for it to exit.
std::atomic<long long> g_time_limit_ms{1800LL * 1000};

const logging::Logger& log() { return logging::get_logger("browser"); }

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An unreadable file yields an empty string, which expected_revision treats as having no revision.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The playwright-core package: its installer script and the browser revision it expects.
fs::path package_dir() {
  // The configured path is used even when it holds no cli.js. Otherwise the first root with cli.js
  // wins, and failing both, the resource path is returned anyway.
  const std::string configured = config::env("KELVARO_PLAYWRIGHT_CORE");
  if (!configured.empty()) return configured;
  const auto& d = config::dirs();
  for (const fs::path& root : {d.resource_dir, d.base_dir}) {
    const fs::path p = root / "node_modules" / "playwright-core";
    std::error_code ec;
    if (fs::exists(p / "cli.js", ec)) return p;
  }
  return d.resource_dir / "node_modules" / "playwright-core";
}

// The first chromium entry with a non-empty revision decides.
std::optional<std::string> expected_revision() {
  const Json doc = json::loads(read_file(package_dir() / "browsers.json"), Json());
  if (!doc.is_object() || !doc.contains("browsers") || !doc["browsers"].is_array()) return std::nullopt;
  for (const auto& b : doc["browsers"])
    if (json::get_string(b, "name") == "chromium") {
      const std::string rev = json::get_string(b, "revision");
      if (!rev.empty()) return rev;
    }
  return std::nullopt;
}

fs::path executable_in(const fs::path& browser_folder) {
#if defined(__APPLE__)
#if defined(__aarch64__)
  const char* platform_dir = "chrome-mac-arm64";
#else
  const char* platform_dir = "chrome-mac-x64";
#endif
  return browser_folder / platform_dir / "Google Chrome for Testing.app" / "Contents" / "MacOS" /
         "Google Chrome for Testing";
#elif defined(_WIN32)
  return browser_folder / "chrome-win64" / "chrome.exe";
#elif defined(__aarch64__)
  return browser_folder / "chrome-linux-arm64" / "chrome";
#else
  return browser_folder / "chrome-linux64" / "chrome";
#endif
}

// Where the installer would put Chromium below `root`: the revision the package names, or,
// without the package, the newest chromium-<revision> folder present.
std::optional<fs::path> managed_executable(const fs::path& root) {
  // With a known revision, only that exact folder counts; older downloads beside it are ignored.
  std::error_code ec;
  if (const auto rev = expected_revision()) {
    const fs::path exe = executable_in(root / ("chromium-" + *rev));
    if (fs::is_regular_file(exe, ec)) return exe;
    return std::nullopt;
  }
  std::optional<fs::path> best;
  long long best_rev = -1;
  // An iteration error ends the scan. Folders whose suffix is not a number are skipped. With
  // chromium-1140 and chromium-1155 both holding an executable, 1155 wins.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long long rev = 0;
    if (!text::starts_with(name, "chromium-") || !text::parse_int(name.substr(9), rev)) continue;
    const fs::path exe = executable_in(it->path());
    if (rev > best_rev && fs::is_regular_file(exe, ec)) {
      best = exe;
      best_rev = rev;
    }
  }
  return best;
}

// Where the library looks without an explicit folder: the variable, else its default cache.
fs::path current_root() {
  const auto v = getenv_opt(BROWSERS_ENV);
  if (v && !v->empty()) return *v;
  return _default_cache();
}

std::optional<std::string> find_node() {
  const std::string configured = config::env("KELVARO_NODE");
  // A configured runtime is returned unchecked; InstallJob::run checks that it is executable.
  if (!configured.empty()) return configured;
  const std::string path = config::env("PATH");
  // An empty PATH falls back to three common folders; empty entries are skipped.
  for (const auto& dir : text::split(path.empty() ? "/usr/local/bin:/usr/bin:/bin" : path, ":")) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Counts code points rather than bytes, so a multi-byte text is not cut inside a character.
std::string last_chars(const std::string& s, size_t n) {
  const std::u32string u = text::to_u32(s);
  if (u.size() <= n) return s;
  return text::from_u32(u.substr(u.size() - n));
}

struct InstallerOutcome {
  int status = -1;
  bool timed_out = false;
  std::string out, err;
};

// The installer with stdout on a pipe and stderr in a temporary file, both kept apart because
// the failure text prefers the error output.
InstallerOutcome run_installer(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env) {
  InstallerOutcome r;
  std::string pattern = (fs::temp_directory_path() / "voramo-install-XXXXXX").string();
  // The file is unlinked right away, so nothing stays on disk once the descriptor closes; the
  // child writes its stderr to it through fd 2.
  const int err_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (err_fd < 0) throw std::runtime_error("一時ファイルを作成できません");
  ::unlink(pattern.c_str());
  process::Options o;
  o.argv = argv;
  o.env = env;
  o.capture_stdout = true;
  o.extra_fds = {{2, err_fd}};
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (...) {
    ::close(err_fd);
    throw;
  }
  // One deadline covers both loops, so a child that closes stdout but keeps running still gets
  // only the remaining time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_time_limit_ms.load());
  bool open = true;
  while (open && Clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // A 200 ms poll lets the deadline be rechecked. A read of 0 or less, meaning end of output or
    // an error, stops reading.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    else open = false;
  }
  std::optional<int> status;
  while (!(status = child.wait_for(std::chrono::milliseconds(200))) && Clock::now() < deadline) {
  }
  // On timeout, the child is terminated with a two-second grace, and status holds whatever
  // terminate reports.
  if (!status) {
    r.timed_out = true;
    r.status = child.terminate(std::chrono::milliseconds(2000));
  } else {
    r.status = *status;
    child.terminate(std::chrono::milliseconds(0));  // leftovers of its process group
  }
  ::lseek(err_fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(err_fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(err_fd);
  return r;
}

}  // namespace

fs::path BROWSERS_DIR() {
  // The variable is read only once; later changes, including _ensure_env's setenv, do not move
  // this folder.
  return g_browsers_dir.with_lock([](std::optional<fs::path>& dir) {
    if (!dir) {
      const auto v = getenv_opt(BROWSERS_ENV);
      dir = (v && !v->empty()) ? fs::path(*v) : config::dirs().data_dir / "browsers";
    }
    return *dir;
  });
}

std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(g_lock); }

fs::path _default_cache() {
  const std::string home = config::env("HOME");
#if defined(__APPLE__)
  return fs::path(home) / "Library" / "Caches" / CACHE_FOLDER_NAME;
#elif defined(_WIN32)
  const std::string local = config::env("LOCALAPPDATA");
  // On Windows, LOCALAPPDATA is preferred, with HOME used when it is empty.
  return fs::path(local.empty() ? home : local) / CACHE_FOLDER_NAME;
#else
  return fs::path(home) / ".cache" / CACHE_FOLDER_NAME;
#endif
}

// The folder is looked into directly rather than through the browser location variable: the
// environment is process-wide, and changing it while other threads read theirs is not safe.
bool _probe(const std::optional<fs::path>& folder) {
  auto guard = lock();
  try {
    // Any exception, such as an unreadable folder, counts as not found.
    return managed_executable(folder ? *folder : current_root()).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// An already set, non-empty variable is left alone. Otherwise the default cache is tried before
// the app folder. When neither holds Chromium, the variable names the app folder, where the
// installer will put it.
void _ensure_env() {
  auto guard = lock();
  const fs::path target = BROWSERS_DIR();
  const auto v = getenv_opt(BROWSERS_ENV);
  if (v && !v->empty()) return;
  for (const fs::path& candidate : {_default_cache(), target}) {
    if (_probe(candidate)) {
      ::setenv(BROWSERS_ENV, candidate.c_str(), 1);
      return;
    }
  }
  ::setenv(BROWSERS_ENV, target.c_str(), 1);
}

// Order: managed copy, then KELVARO_SYSTEM_CHROMIUM when set, then SYSTEM_HEADLESS_SHELL, then
// SYSTEM_CHROMIUM.
std::optional<std::string> chromium_executable() {
  auto guard = lock();
  _ensure_env();
  if (auto managed = managed_executable(current_root())) return managed->string();
  // KELVARO_SYSTEM_CHROMIUM names another distribution binary; set but empty, it is not used.
  if (const auto configured = getenv_opt("KELVARO_SYSTEM_CHROMIUM")) {
    if (!configured->empty() && ::access(configured->c_str(), X_OK) == 0) return *configured;
    return std::nullopt;
  }
  for (const char* system : {SYSTEM_HEADLESS_SHELL, SYSTEM_CHROMIUM})
    if (::access(system, X_OK) == 0) return std::string(system);
  return std::nullopt;
}

bool chromium_available() { return chromium_executable().has_value(); }

Json status() {
  const bool available = chromium_available();
  const auto v = getenv_opt(BROWSERS_ENV);
  Json out = Json::object();
  out["available"] = available;
  // The path shown is the variable when set, else the app's browser folder.
  out["path"] = (v && !v->empty()) ? *v : BROWSERS_DIR().string();
  out["message"] = available ? MSG_READY : MSG_NEEDED;
  // Without any executable, the sandbox result is looked up for /usr/bin/chromium.
  const auto sandbox = cdp::last_sandbox(chromium_executable().value_or("/usr/bin/chromium"));
  out["sandbox"] = cdp::sandbox_code(sandbox);
  out["sandbox_text"] = sandbox_text(sandbox);
  return out;
}

std::string sandbox_text(cdp::Sandbox s) {
  switch (s) {
    case cdp::Sandbox::on: return "有効（開いたページはサンドボックスの中で動きます）";
    case cdp::Sandbox::off_root: return "無効（管理者（root）として実行しているため）";
    case cdp::Sandbox::off_unsupported: return "無効（この環境ではサンドボックスを使えないため）";
    case cdp::Sandbox::off_failed: return "無効（サンドボックス付きでは起動できなかったため）";
  }
  return "";
}

// Returns "managed" or "system", or an empty string when no Chromium is found.
std::string executable_kind() {
  auto guard = lock();
  _ensure_env();
  if (managed_executable(current_root())) return "managed";
  return chromium_executable() ? "system" : "";
}

// Groups are tried in order and the first hit wins, so a text with both "etimedout" and
// "permission denied" gets the network message; matching runs on the lower-cased text.
std::string failure_reason(std::string_view raw) {
  const std::string t = text::lower(raw);
  const auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  // Node and the library word these in English; the first matching kind names the cause.
  if (any({"enotfound", "getaddrinfo", "eai_again", "econnrefused", "econnreset", "etimedout", "enetunreach",
           "socket hang up", "network", "offline", "タイムアウト"}))
    return "インターネットに接続できないため取得できませんでした。ネットワークの接続やプロキシの設定をご確認ください。";
  if (any({"enospc", "no space"})) return "ディスクの空き容量が足りないため取得できませんでした（約150MBが必要です）。";
  if (any({"eacces", "eperm", "permission denied", "フォルダを作成できません"}))
    return "保存先のフォルダに書き込めないため取得できませんでした。フォルダの権限をご確認ください。";
  if (any({"certificate", "self signed", "self-signed", "ssl", "tls"}))
    return "安全な接続を確認できないため取得できませんでした。社内のプロキシや証明書の設定をご確認ください。";
  if (any({"playwright の実行ファイル", "cannot find module"}))
    return "取得に必要なプログラムが見つからないため取得できませんでした。Voramo を入れ直してください。";
  return "ブラウザを取得できませんでした。時間をおいてもう一度お試しください。";
}

// ------------------------------------------------------------------------------ InstallJob

std::shared_ptr<InstallJob> InstallJob::start_if_needed() {
  // Checked and replaced under one lock, so two callers cannot both start an installer; a live job
  // makes the lambda return nullptr.
  auto job = g_job.with_lock([](std::shared_ptr<InstallJob>& current) -> std::shared_ptr<InstallJob> {
    if (current && current->alive()) return nullptr;
    current = std::shared_ptr<InstallJob>(new InstallJob());
    return current;
  });
  // A live job already runs, so its handle is returned instead.
  if (!job) return current();
  std::thread([job] {
    // Linux allows 15 characters.
    if (pthread_setname_np(pthread_self(), "chromium-install") != 0)
      pthread_setname_np(pthread_self(), "chromium-instal");
    job->run();
    // Cleared after run() ends, letting the next start_if_needed replace this job.
    job->alive_ = false;
  }).detach();
  return job;
}

std::shared_ptr<InstallJob> InstallJob::current() { return g_job.snapshot(); }

Json InstallJob::as_dict() const {
  // One snapshot, so state, message and error come from the same update.
  const Progress p = progress_.snapshot();
  return Json{{"state", p.state}, {"message", p.message}, {"error", p.error}};
}

std::string InstallJob::state() const { return progress_.snapshot().state; }
std::string InstallJob::message() const { return progress_.snapshot().message; }
std::string InstallJob::error() const { return progress_.snapshot().error; }

void InstallJob::set(const std::string& state, const std::string& message, const std::string& error) {
  // All three fields change together, so readers never see a new state with an old message.
  progress_.with_lock([&](Progress& p) { p = Progress{state, message, error}; });
}

void InstallJob::fail(const std::string& text) {
  // The error is shortened to 400 with utf8_prefix; the message adds a Japanese prefix.
  const std::string error = text::utf8_prefix(text, 400);
  set("failed", "ブラウザの取得に失敗しました: " + error, error);
}

// Checks run in order: target folder, then Node and cli.js, then the installer, then a probe of
// the result. Each failure logs an error kind, sets "failed" and returns.
void InstallJob::run() {
  try {
    _ensure_env();
    const fs::path target = BROWSERS_DIR();
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec || !fs::is_directory(target)) {
      log().warning("Chromium の取得に失敗: %s", "OSError");
      fail("フォルダを作成できません: " + target.string());
      return;
    }
    const auto node = find_node();
    const fs::path cli = package_dir() / "cli.js";
    // The installer is the runtime and the library's command-line script; either missing
    // would otherwise fail later with the runtime's own English message.
    if (!node || ::access(node->c_str(), X_OK) != 0 || !fs::is_regular_file(cli, ec)) {
      log().warning("Chromium の取得に失敗: %s", "FileNotFoundError");
      fail(std::string(LIBRARY_NAME) + " の実行ファイルが見つかりません");
      return;
    }
    set("running", "ブラウザを取得しています（約150MB）…", "");
    log().info("Chromium の取得を開始します: %s", target.string());

    // Colour codes would end up in the failure text the user reads.
    const InstallerOutcome r = run_installer({*node, cli.string(), "install", "chromium"},
                                             {{BROWSERS_ENV, target.string()}, {"FORCE_COLOR", "0"}, {"NO_COLOR", "1"}});
    // A timeout puts the same text in both message and error.
    if (r.timed_out) {
      const std::string m = "取得がタイムアウトしました。ネットワーク環境をご確認ください。";
      set("failed", m, m);
      log().warning("Chromium の取得に失敗: %s", "TimeoutExpired");
      return;
    }
    if (r.status != 0) {
      // Prefers the error output, then stdout, then the exit code; for example, status 1 with both
      // empty gives "終了コード 1". Output tails are cut to 400 code points.
      std::string tail;
      if (!text::trim(r.err).empty()) tail = last_chars(r.err, 400);
      else if (!text::trim(r.out).empty()) tail = last_chars(r.out, 400);
      else tail = "終了コード " + std::to_string(r.status);
      log().warning("Chromium の取得に失敗: %s", "CalledProcessError");
      fail(text::utf8_sanitize(tail));
      return;
    }
    // The distribution's Chromium does not count here: the download itself must be usable.
    if (!_probe()) {
      log().warning("Chromium の取得に失敗: %s", "RuntimeError");
      fail("取得後もブラウザを確認できませんでした");
      return;
    }
    set("done", "ブラウザの取得が完了しました。フォーム送信をご利用いただけます。", "");
    log().info("Chromium の取得が完了しました");
  } catch (const std::exception& e) {
    log().warning("Chromium の取得に失敗: %s", "Exception");
    fail(e.what());
  }
}

void _reset_for_tests() {
  // Only the cached folder and the job are cleared; the variable set by _ensure_env stays in the
  // environment.
  g_browsers_dir.with_lock([](auto& dir) { dir.reset(); });
  g_job.with_lock([](auto& job) { job.reset(); });
}

// Read at the start of each installer run, so it affects the next run_installer call.
void _set_install_time_limit_for_tests(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

}  // namespace voramo::browser_setup
