#include "app/sending/form_browser.h"

#include <algorithm>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/sending/browser_setup.h"

namespace voramo::formsender {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

thread_local BrowserScope* g_scope = nullptr;

// A browser that does not answer this fast has hung; a live one answers in a millisecond.
constexpr milliseconds RESPONSIVE_WITHIN{2000};

const logging::Logger& log() { return logging::get_logger("formsender"); }

std::unique_ptr<cdp::Browser> launch(Clock::time_point deadline) {
  // The executable and the start belong to the same settled browser location.
  auto guard = browser_setup::lock();
  const auto exe = browser_setup::chromium_executable();
  if (!exe) throw cdp::Error("LaunchError", "Chromium is not installed");
  cdp::LaunchOptions lo;
  lo.executable = *exe;
  lo.user_agent = config::get_settings()->http_user_agent;
  lo.width = 1280;
  lo.height = 900;
  // The start counts against the attempt too.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  lo.launch_timeout = std::clamp(left, milliseconds(1), lo.launch_timeout);
  auto browser = cdp::Browser::launch(lo);
  if (browser->sandbox() == cdp::Sandbox::off_failed)
    log().warning("ブラウザをサンドボックスなしで起動しました（サンドボックス付きでは起動できませんでした）");
  return browser;
}

}  // namespace

BrowserScope::BrowserScope() : outer_(g_scope) {
  if (!outer_) g_scope = this;
}

BrowserScope::~BrowserScope() {
  if (g_scope == this) g_scope = nullptr;
  release();
}

void BrowserScope::release() {
  if (browser_) browser_->close();
  browser_.reset();
}

pid_t BrowserScope::pid() const {
  if (outer_) return outer_->pid();
  return browser_ ? browser_->pid() : 0;
}

AttemptBrowser::AttemptBrowser(Clock::time_point deadline) : scope_(g_scope) {
  if (!scope_) {
    own_ = launch(deadline);
    page_ = &own_->new_page();
    return;
  }
  auto& shared = scope_->browser_;
  if (shared && !shared->responsive(RESPONSIVE_WITHIN)) {
    log().warning("フォーム送信用のブラウザが応答しないため起動し直します");
    shared->kill();
    shared.reset();
  }
  if (shared) {
    try {
      context_ = shared->new_context();
    } catch (const cdp::Error& e) {
      log().warning("フォーム送信用のブラウザを起動し直します: %s", e.kind());
      shared->kill();
      shared.reset();
    }
  }
  if (!shared) {
    shared = launch(deadline);
    context_ = shared->new_context();
  }
  page_ = &context_->page();
}

AttemptBrowser::~AttemptBrowser() { finish(true); }

void AttemptBrowser::finish(bool broken) {
  if (finished_) return;
  finished_ = true;
  page_ = nullptr;
  if (own_) {
    own_->close();
    own_.reset();
    return;
  }
  if (!broken && context_ && context_->close()) {
    context_.reset();
    return;
  }
  // A browser that failed the attempt may hang: it is killed before anything else is asked of it.
  if (scope_ && scope_->browser_) {
    scope_->browser_->kill();
    scope_->browser_.reset();
  }
  context_.reset();
}

}  // namespace voramo::formsender
