// The native window: WebKitGTK loaded at run time, so that a machine without it can still
// be told what is missing. Every function here runs on the main thread only.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace voramo::webview {

// Loads the web view library; empty text when it is there, otherwise the loader's reason.
std::string load();

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // The page gets `window.<bridge_name>.<op>(...args)` for each op, each returning a Promise.
  std::string bridge_name;
  std::vector<std::string> bridge_ops;
  // Called with the op and its argument array; what it returns resolves the page's Promise.
  // Only pages whose address begins with `trusted_origin` + "/" are answered.
  std::function<Json(const std::string& op, const Json& args)> on_call;
  std::string trusted_origin;
  // A link or script of the page asked for a new window (target="_blank", window.open): the
  // window never opens one itself; this gets the requested address and decides.
  std::function<void(const std::string& uri)> on_new_window;
  // Asked when the page objects to being closed (unsaved edits, its "beforeunload"): the
  // question and the two buttons of the window's own confirmation, in the page's language.
  std::string leave_question = "保存していない編集があります。ウィンドウを閉じると編集は失われます。閉じますか？";
  std::string leave_yes = "閉じる";
  std::string leave_no = "閉じない";
};

// Shows the window and runs the toolkit's loop until the user closes it.
// Throws std::runtime_error when the library is missing or no display can be opened.
void run_window(const WindowOptions& options);

// The toolkit's modal error dialog; false when there is no toolkit or no display.
bool error_dialog(const std::string& title, const std::string& message);

}  // namespace voramo::webview
