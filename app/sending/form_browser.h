// The Chromium that form attempts run in. Alone, an attempt starts its own and closes it at the
// end. Inside a BrowserScope, the attempts of that thread share one Chromium, started by the
// first of them; each attempt still gets a browser context of its own, so no cookie, storage or
// cache of one company's site is seen by the next attempt.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>

#include "platform/cdp.h"

namespace voramo::formsender {

// One per thread at a time (an inner scope leaves the outer one in charge). A browser that died
// or stopped answering is replaced at the next attempt; an attempt that ended in a browser error
// leaves it to be replaced too. Closed when the scope ends.
class BrowserScope {
 public:
  BrowserScope();
  ~BrowserScope();
  BrowserScope(const BrowserScope&) = delete;
  BrowserScope& operator=(const BrowserScope&) = delete;

  // Closes the browser now (a long wait lies ahead); the next attempt starts another.
  void release();
  // The browser's process id, 0 when none is running.
  pid_t pid() const;

 private:
  friend class AttemptBrowser;
  std::unique_ptr<cdp::Browser> browser_;
  BrowserScope* outer_ = nullptr;
};

// The browser side of one attempt: a page in a fresh context of the scope's browser, or the
// first tab of a browser of its own.
class AttemptBrowser {
 public:
  // Starts or checks the browser (within the attempt's deadline) and opens the context.
  explicit AttemptBrowser(std::chrono::steady_clock::time_point deadline);
  ~AttemptBrowser();
  AttemptBrowser(const AttemptBrowser&) = delete;
  AttemptBrowser& operator=(const AttemptBrowser&) = delete;

  cdp::Page& page() { return *page_; }
  // Ends the attempt: disposes of the context; a browser of its own is closed, the scope's is
  // kept unless `broken` or the disposal failed.
  void finish(bool broken);

 private:
  BrowserScope* scope_ = nullptr;
  std::unique_ptr<cdp::Browser> own_;
  cdp::Browser* browser_ = nullptr;
  std::unique_ptr<cdp::Context> context_;
  cdp::Page* page_ = nullptr;
  bool finished_ = false;
};

}  // namespace voramo::formsender
