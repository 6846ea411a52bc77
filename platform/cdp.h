// A small Chrome DevTools Protocol client over --remote-debugging-pipe: one headless Chromium,
// its pages (the first tab, or one page per browser context), the handful of operations a
// contact form needs. Not thread-safe: one thread drives
// one Browser. The child runs in its own process group with its own temporary profile and HOME,
// and is always reaped when the Browser is closed or destroyed.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"

namespace voramo::cdp {

// kind(): "TimeoutError", "ProtocolError", "NavigationError", "BrowserClosedError", "LaunchError".
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Chromium's own sandbox keeps a hostile page away from the user's files. It is used whenever
// this process is not root and the system lets Chromium build it (unprivileged user namespaces,
// or the setuid helper); as root, or when a sandboxed start fails, Chromium runs without it.
enum class Sandbox { on, off_root, off_unsupported, off_failed };
// "on", "root", "unsupported", "failed": the stable code the API sends.
const char* sandbox_code(Sandbox s);
// What the next launch will try, judged from this process and the system.
Sandbox sandbox_plan(const std::string& executable = "/usr/bin/chromium");
// What the latest launch in this process used; the plan while nothing has been launched.
Sandbox last_sandbox(const std::string& executable = "/usr/bin/chromium");

struct LaunchOptions {
  std::string executable = "/usr/bin/chromium";
  std::optional<bool> sandbox;  // unset: sandbox_plan()
  std::string user_agent;  // empty keeps Chromium's own
  int width = 1280;
  int height = 900;
  std::chrono::milliseconds launch_timeout{30000};
  std::vector<std::string> extra_args;
};

class Connection;
class Page;
class Browser;

// A node of the page, held by its remote object id; dead once the page navigates away.
class Element {
 public:
  struct Option {
    std::string value, text;
  };

  bool visible();
  std::string tag_name();  // lower case
  std::optional<std::string> attribute(const std::string& name);
  std::string inner_text();
  std::vector<Option> options();
  // Calls `function_declaration` ("function() {...}") with `this` bound to the element.
  Json evaluate(const std::string& function_declaration);
  // Replaces the content with `value`, raising the input and change events a page listens to.
  void fill(const std::string& value);
  void check();
  void select_option(const std::string& value);
  void click();

 private:
  friend class Page;
  Element(Page* page, std::string object_id) : page_(page), object_id_(std::move(object_id)) {}
  Json call(const std::string& fn, const Json& args = Json::array());
  Page* page_;
  std::string object_id_;
};

class Page {
 public:
  // Applies to every later operation of this page (and its elements).
  void set_default_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds default_timeout() const { return timeout_; }
  // A bound no operation of this page passes, whatever its own time-out: one deadline for a
  // whole piece of work made of many operations.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> until) { hard_deadline_ = until; }
  // Earlier of now + the default time-out and the page's deadline.
  std::chrono::steady_clock::time_point deadline() const;

  // Dialogs (alert, confirm, prompt) are dismissed unless accepting is switched on; either way
  // their messages are kept, in the order they opened.
  void set_accept_dialogs(bool accept);
  std::vector<std::string> dialog_messages() const;
  // Documents committed in the main frame so far; a press that navigates raises it.
  int navigation_count() const;
  // Whether the main frame has a navigation whose DOM content is not loaded yet.
  bool loading() const;

  // Navigates and waits until the DOM content of the new document is loaded.
  void navigate(const std::string& url);
  // Waits for the DOM content of a navigation in progress; returns at once when none is.
  void wait_for_load();
  // Fixed wait; protocol events (dialogs, navigations) are still handled meanwhile.
  void wait(std::chrono::milliseconds ms);
  std::string content();
  std::string url();
  // Full-page PNG written to `path`.
  void screenshot(const std::string& path);
  std::optional<Element> query(const std::string& css);
  std::vector<Element> query_all(const std::string& css);
  // The elements of the array a script expression evaluates to, in array order.
  std::vector<Element> query_script(const std::string& expression);
  // Value of a script expression (promises awaited), by value.
  Json evaluate(const std::string& expression);

 private:
  friend class Browser;
  friend class Context;
  friend class Element;
  Page(Connection* conn, std::string session_id, std::string frame_id);
  Json send(const std::string& method, const Json& params = Json::object());

  Connection* conn_;
  std::string session_id_;
  std::string frame_id_;
  std::chrono::milliseconds timeout_{30000};
  std::optional<std::chrono::steady_clock::time_point> hard_deadline_;
};

// A browser context of its own (cookies, storage, cache, service workers) holding one page.
// Closing it disposes of the context and everything its page kept. Its page is usable only
// while its Browser is open; closing it after the Browser is harmless.
class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Page& page() { return *page_; }
  // Disposes of the context within `within`; false when the browser did not confirm it.
  bool close(std::chrono::milliseconds within = std::chrono::milliseconds(3000));

 private:
  friend class Browser;
  Context(std::weak_ptr<Connection> conn, std::string context_id);
  std::weak_ptr<Connection> conn_;
  std::string context_id_;
  std::unique_ptr<Page> page_;
  bool closed_ = false;
};

class Browser {
 public:
  // Starts Chromium headless and waits for its first reply; LaunchError when it does not come.
  static std::unique_ptr<Browser> launch(const LaunchOptions& options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens a page with the launch options' viewport and user agent.
  Page& new_page();
  // The same in a fresh browser context: nothing a page stored in another context is seen here.
  std::unique_ptr<Context> new_context();
  // The process is running and answers a protocol call within `within`.
  bool responsive(std::chrono::milliseconds within);
  // Asks Chromium to close, then kills its process group and removes the temporary profile.
  void close();
  // Kills its process group at once (a browser that stopped answering) and removes the profile.
  void kill();
  pid_t pid() const;
  Sandbox sandbox() const;

 private:
  Browser() = default;
  static std::unique_ptr<Browser> launch_once(const LaunchOptions& options, bool sandboxed);
  static std::unique_ptr<Page> attach_page(Connection& c, const std::string& target_id, const LaunchOptions& o,
                                           std::chrono::steady_clock::time_point until);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voramo::cdp
