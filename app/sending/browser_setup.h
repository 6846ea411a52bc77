// Where the Chromium for contact forms lives, whether one is usable, and its one-time download.
//
// A managed Chromium is the one Playwright's installer puts into the folder named by
// PLAYWRIGHT_BROWSERS_PATH (layout chromium-<revision>/chrome-linux64/chrome). When none is
// found, the distribution's: its headless shell when installed (the lighter build made for
// pages without a window: half the memory and time per form), else its full Chromium.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/guarded.h"
#include "platform/cdp.h"
#include "platform/json.h"

namespace voramo::browser_setup {

inline constexpr const char* BROWSERS_ENV = "PLAYWRIGHT_BROWSERS_PATH";
inline constexpr const char* LIBRARY_NAME = "Playwright";
inline constexpr const char* CACHE_FOLDER_NAME = "ms-playwright";
inline constexpr const char* SYSTEM_CHROMIUM = "/usr/bin/chromium";
inline constexpr const char* SYSTEM_HEADLESS_SHELL = "/usr/bin/chromium-headless-shell";

inline constexpr const char* MSG_READY = "フォーム送信の準備ができています。";
inline constexpr const char* MSG_NEEDED =
    "問い合わせフォーム送信には、初回のみブラウザの取得が必要です（約150MB・1回だけ）。メール送信のみをお使いの場合は不要です。";

// The install target, settled once: the browsers variable as found at the first call, else
// DATA_DIR/browsers.
std::filesystem::path BROWSERS_DIR();

// The one process-wide lock around probes, the settling of the variable and browser starts.
std::unique_lock<std::recursive_mutex> lock();

std::filesystem::path _default_cache();
// Whether a managed Chromium is in `folder` (absent: where the variable points now).
bool _probe(const std::optional<std::filesystem::path>& folder = std::nullopt);
void _ensure_env();

bool chromium_available();
// The executable a form attempt launches: the managed one, else the distribution's.
std::optional<std::string> chromium_executable();
// How the browser for forms is kept away from the user's files, in words for the status panel.
std::string sandbox_text(cdp::Sandbox s);
// {"available", "path", "message", "sandbox", "sandbox_text"}.
Json status();
// Which Chromium a form attempt would launch: "managed" (downloaded into the browsers folder),
// "system" (the distribution's) or empty when none.
std::string executable_kind();
// A Japanese sentence for a failed download, chosen by what the installer's raw output says
// (network, disk space, permissions, certificates); the raw text itself is shown only on request.
std::string failure_reason(std::string_view raw);

class InstallJob {
 public:
  static std::shared_ptr<InstallJob> start_if_needed();
  static std::shared_ptr<InstallJob> current();

  Json as_dict() const;
  std::string state() const;
  std::string message() const;
  std::string error() const;
  bool alive() const { return alive_; }

 private:
  void run();
  void fail(const std::string& text);
  void set(const std::string& state, const std::string& message, const std::string& error);

  struct Progress {
    std::string state = "running";
    std::string message = "準備中…";
    std::string error;
  };
  Guarded<Progress> progress_;
  std::atomic<bool> alive_{true};
};

// Tests: forget the settled install target and the current job; change the installer's limit.
void _reset_for_tests();
void _set_install_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace voramo::browser_setup
