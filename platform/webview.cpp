/*
 * Opens one native window around a web view, using WebKitGTK and GTK libraries opened with dlopen.
 * Each listed function is looked up into a pointer table, and load() must succeed before
 * run_window touches those tables. The toolkit's display is opened once and cached. run_window
 * wires the page's messages and the window's close sequence to handlers, which share a Bridge
 * living on run_window's stack while gtk_main runs. Builds for other platforms get stubs that only
 * report the absence.
 */
#include "platform/webview.h"

#include <stdexcept>

#if defined(__linux__) && defined(VORAMO_WEBKIT_HEADERS)
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Only the headers are used: every call goes through a pointer looked up at run time, so the
// program starts (and can say what is missing) on a machine without these libraries.
namespace voramo::webview {

namespace {

constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";
constexpr const char* kGtkLibrary = "libgtk-3.so.0";

// Each name expands both into a table field and into a dlsym lookup, so it must match a function
// declared in the headers exactly; adding a call means adding its name here.
#define VORAMO_GTK_FUNCTIONS(X)                                                                  \
  X(gtk_init_check) X(gtk_window_new) X(gtk_window_set_title) X(gtk_window_set_default_size)    \
  X(gtk_window_set_geometry_hints) X(gtk_container_add) X(gtk_widget_show_all)                  \
  X(gtk_widget_grab_focus) X(gtk_widget_destroy) X(gtk_main) X(gtk_main_quit)                   \
  X(gtk_message_dialog_new) X(gtk_dialog_run) X(gtk_events_pending) X(gtk_main_iteration_do)     \
  X(gtk_window_set_keep_above) X(g_signal_connect_data) X(g_object_unref) X(g_free)                \
  X(gtk_dialog_add_button) X(gtk_dialog_set_default_response)

#define VORAMO_WEBKIT_FUNCTIONS(X)                                                               \
  X(webkit_user_content_manager_new) X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new) X(webkit_user_content_manager_add_script) X(webkit_user_script_unref)              \
  X(webkit_web_view_new_with_user_content_manager) X(webkit_web_view_load_uri) X(webkit_web_view_get_uri)      \
  X(webkit_script_message_reply_return_value) X(webkit_script_message_reply_return_error_message)              \
  X(jsc_value_is_string) X(jsc_value_to_string) X(jsc_value_get_context) X(jsc_value_new_from_json)             \
  X(webkit_navigation_action_get_request) X(webkit_uri_request_get_uri) X(webkit_web_view_try_close)            \
  X(webkit_script_dialog_get_dialog_type) X(webkit_script_dialog_confirm_set_confirmed)

// One pointer per listed function, typed from the header's own declaration through decltype, so
// calls through the table are type-checked.
struct Gtk {
#define X(name) decltype(&::name) name = nullptr;
  VORAMO_GTK_FUNCTIONS(X)
#undef X
};
struct WebKit {
#define X(name) decltype(&::name) name = nullptr;
  VORAMO_WEBKIT_FUNCTIONS(X)
#undef X
};

// Looks up every name even after a failure; `missing` ends up holding the last name not found, and
// the result is true only when it stays empty.
bool resolve_gtk(void* handle, Gtk& t, std::string& missing) {
#define X(name)                                                        \
  t.name = reinterpret_cast<decltype(t.name)>(::dlsym(handle, #name)); \
  if (!t.name) missing = #name;
  VORAMO_GTK_FUNCTIONS(X)
#undef X
  return missing.empty();
}

bool resolve_webkit(void* handle, WebKit& t, std::string& missing) {
#define X(name)                                                        \
  t.name = reinterpret_cast<decltype(t.name)>(::dlsym(handle, #name)); \
  if (!t.name) missing = #name;
  VORAMO_WEBKIT_FUNCTIONS(X)
#undef X
  return missing.empty();
}

Gtk g_gtk;
WebKit g_webkit;
// Only success is cached; a failed load is tried again on the next call.
bool g_gtk_loaded = false;
bool g_webkit_loaded = false;
std::string g_webkit_error;
// gtk_init_check runs at most once; later calls reuse its answer.
int g_display = -1;  // -1 not tried, 0 no display, 1 toolkit initialised

bool load_gtk() {
  if (g_gtk_loaded) return true;
  // RTLD_NOW resolves every symbol at load time, and RTLD_GLOBAL makes GTK's symbols available to
  // libraries loaded afterwards.
  void* h = ::dlopen(kGtkLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!h) return false;
  std::string missing;
  g_gtk_loaded = resolve_gtk(h, g_gtk, missing);
  return g_gtk_loaded;
}

bool open_display() {
  if (g_display < 0) g_display = g_gtk.gtk_init_check(nullptr, nullptr) ? 1 : 0;
  return g_display == 1;
}

// Runs pending iterations without blocking (FALSE), so destroyed widgets actually disappear before
// control returns.
void pump_events() {
  while (g_gtk.gtk_events_pending()) g_gtk.gtk_main_iteration_do(FALSE);
}

// The cast hides the handler's signature, so each handler's parameter list must match its
// signal's.
template <class F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// User data for every signal except "destroy"; `view` is filled in once the view exists.
struct Bridge {
  const WindowOptions* options = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
};

bool trusted(const Bridge& b) {
  const char* uri = g_webkit.webkit_web_view_get_uri(b.view);
  if (!uri || b.options->trusted_origin.empty()) return false;
  const std::string u(uri);
  const std::string origin = b.options->trusted_origin + "/";
  return u.compare(0, origin.size(), origin) == 0;
}

// Checks the page's current address on every message, not once at load. The value must be a JSON
// string whose text is an object with a string "op"; "args" becomes an empty array when absent or
// not an array. The result is dumped to JSON and rebuilt as a value in the message's own
// JavaScript context. Any exception turns into an error reply, and TRUE tells WebKit the reply has
// been handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* b = static_cast<Bridge*>(data);
  if (!trusted(*b)) {
    g_webkit.webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  try {
    if (!g_webkit.jsc_value_is_string(value)) throw std::runtime_error("bad message");
    char* raw = g_webkit.jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    // The text is copied before the buffer is freed; a null result reads as empty text.
    g_gtk.g_free(raw);
    const Json msg = json::loads(text);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) throw std::runtime_error("bad message");
    const Json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : Json::array();
    const Json result = b->options->on_call(msg["op"].get<std::string>(), args);
    JSCValue* v = g_webkit.jsc_value_new_from_json(g_webkit.jsc_value_get_context(value), json::dumps(result).c_str());
    g_webkit.webkit_script_message_reply_return_value(reply, v);
    // The local reference is dropped once the value has been handed to the reply.
    if (v) g_gtk.g_object_unref(v);
  } catch (const std::exception& e) {
    g_webkit.webkit_script_message_reply_return_error_message(reply, e.what());
  }
  return TRUE;
}

// Ends gtk_main, which lets run_window return.
void on_destroy(GtkWidget*, gpointer) { g_gtk.gtk_main_quit(); }

// A new window is never made here: the address goes to the launcher's handler, and WebKit is
// told there is no view for it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* b = static_cast<Bridge*>(data);
  try {
    WebKitURIRequest* request = g_webkit.webkit_navigation_action_get_request(action);
    const char* uri = request ? g_webkit.webkit_uri_request_get_uri(request) : nullptr;
    if (uri && b->options->on_new_window) b->options->on_new_window(uri);
  } catch (...) {
    // a failing hand-over only means the page stays where it is
  }
  // Swallowing the exception keeps it from crossing back into the toolkit's C code.
  return nullptr;
}

// The window's close button asks the page first: a page with unsaved edits objects through
// "beforeunload", and WebKit emits "close" only when it does not or the user agrees.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE stops GTK from destroying the window itself; it goes only when "close" arrives.
  g_webkit.webkit_web_view_try_close(static_cast<Bridge*>(data)->view);
  return TRUE;
}

// Destroying the window emits "destroy", which ends the main loop through on_destroy.
void on_close(WebKitWebView*, gpointer data) { g_gtk.gtk_widget_destroy(static_cast<Bridge*>(data)->window); }

// The page's objection, asked in the window's own words.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // Alerts, confirms and prompts return FALSE so that WebKit shows them its own way.
  if (g_webkit.webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  auto* b = static_cast<Bridge*>(data);
  GtkWidget* ask = g_gtk.gtk_message_dialog_new(reinterpret_cast<GtkWindow*>(b->window), GTK_DIALOG_MODAL,
                                                GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                                b->options->leave_question.c_str());
  g_gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(ask), b->options->title.c_str());
  g_gtk.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(ask), b->options->leave_no.c_str(), GTK_RESPONSE_CANCEL);
  g_gtk.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(ask), b->options->leave_yes.c_str(), GTK_RESPONSE_OK);
  // Enter or Escape keeps the edits: only a deliberate choice loses them.
  g_gtk.gtk_dialog_set_default_response(reinterpret_cast<GtkDialog*>(ask), GTK_RESPONSE_CANCEL);
  // Runs a nested loop until a button is pressed or the dialog is closed; closing it gives a
  // response other than OK, which keeps the page open.
  const gint answer = g_gtk.gtk_dialog_run(reinterpret_cast<GtkDialog*>(ask));
  g_gtk.gtk_widget_destroy(ask);
  g_webkit.webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
  return TRUE;
}

// Names go through JSON encoding so any quote in them becomes a valid JavaScript string literal.
// For bridge "app" with op "save" it adds `"save": (...args) => call("save", args),` and defines
// window["app"]. defineProperty with only a value makes the property read-only and not deletable,
// and freeze stops the page from replacing ops.
std::string bridge_script(const WindowOptions& o) {
  const std::string handler = json::dumps(Json(o.bridge_name));
  std::string ops;
  for (const auto& op : o.bridge_ops) {
    const std::string name = json::dumps(Json(op));
    ops += name + ": (...args) => call(" + name + ", args),";
  }
  return "(() => {\n"
         "  const call = (op, args) => window.webkit.messageHandlers[" + handler + "]"
         ".postMessage(JSON.stringify({op, args}));\n"
         "  Object.defineProperty(window, " + handler + ", {value: Object.freeze({" + ops + "})});\n"
         "})();";
}

}  // namespace

// Loads WebKit first, then GTK through load_gtk, and caches only success. A failed dlopen keeps
// the loader's reason in g_webkit_error. A missing symbol is named after the library, e.g.
// "libwebkit2gtk-4.1.so.0: webkit_web_view_try_close". The GTK library's name appears only when
// every WebKit symbol resolved but GTK did not load, since the || skips load_gtk otherwise.
std::string load() {
  if (g_webkit_loaded) return {};
  void* h = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* why = ::dlerror();
    g_webkit_error = why ? why : kWebKitLibrary;
    return g_webkit_error;
  }
  std::string missing;
  if (!resolve_webkit(h, g_webkit, missing) || !load_gtk()) {
    return std::string(kWebKitLibrary) + ": " + (missing.empty() ? std::string(kGtkLibrary) : missing);
  }
  g_webkit_loaded = true;
  return {};
}

void run_window(const WindowOptions& o) {
  const std::string why = load();
  if (!why.empty()) throw std::runtime_error(why);
  if (!open_display()) throw std::runtime_error("画面（ディスプレイ）に接続できません");

  GtkWidget* window = g_gtk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), o.title.c_str());
  g_gtk.gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), o.width, o.height);
  // Only the minimum size is set: GDK_HINT_MIN_SIZE tells GTK to read no other field of `hints`.
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  g_gtk.gtk_window_set_geometry_hints(reinterpret_cast<GtkWindow*>(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // `view` is filled in once the view is made, before any page is loaded.
  Bridge bridge{&o, nullptr, window};
  WebKitUserContentManager* content = g_webkit.webkit_user_content_manager_new();
  // An empty bridge name registers no handler and injects no script, so the page gets no bridge
  // object.
  if (!o.bridge_name.empty()) {
    // The detail after "::" limits the signal to messages sent to this handler's name.
    const std::string signal = "script-message-with-reply-received::" + o.bridge_name;
    g_gtk.g_signal_connect_data(content, signal.c_str(), callback(&on_message), &bridge, nullptr, GConnectFlags{});
    g_webkit.webkit_user_content_manager_register_script_message_handler_with_reply(content, o.bridge_name.c_str(),
                                                                                     nullptr);
    // Injected at document start in the top frame only, so the object exists before the page's own
    // scripts run and subframes do not get it.
    WebKitUserScript* script = g_webkit.webkit_user_script_new(
        bridge_script(o).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    g_webkit.webkit_user_content_manager_add_script(content, script);
    // The local reference is released once the manager holds the script.
    g_webkit.webkit_user_script_unref(script);
  }
  GtkWidget* view = g_webkit.webkit_web_view_new_with_user_content_manager(content);
  bridge.view = reinterpret_cast<WebKitWebView*>(view);
  g_gtk.gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);
  g_gtk.g_signal_connect_data(window, "destroy", callback(&on_destroy), nullptr, nullptr, GConnectFlags{});
  g_gtk.g_signal_connect_data(window, "delete-event", callback(&on_delete), &bridge, nullptr, GConnectFlags{});
  g_gtk.g_signal_connect_data(view, "close", callback(&on_close), &bridge, nullptr, GConnectFlags{});
  g_gtk.g_signal_connect_data(view, "create", callback(&on_create), &bridge, nullptr, GConnectFlags{});
  g_gtk.g_signal_connect_data(view, "script-dialog", callback(&on_script_dialog), &bridge, nullptr, GConnectFlags{});
  // The page is loaded before the window is shown, and gtk_main blocks until on_destroy quits it.
  g_webkit.webkit_web_view_load_uri(bridge.view, o.url.c_str());
  g_gtk.gtk_widget_show_all(window);
  g_gtk.gtk_widget_grab_focus(view);
  g_gtk.gtk_main();
  // Lets the destroyed window finish disappearing before run_window returns.
  pump_events();
}

// Needs only GTK and a display, not WebKit, so a missing web view library can still be reported.
// The dialog has no parent and is kept above other windows.
bool error_dialog(const std::string& title, const std::string& message) {
  if (!load_gtk() || !open_display()) return false;
  GtkWidget* dialog = g_gtk.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                   "%s", message.c_str());
  if (!dialog) return false;
  g_gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(dialog), title.c_str());
  g_gtk.gtk_window_set_keep_above(reinterpret_cast<GtkWindow*>(dialog), TRUE);
  g_gtk.gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog));
  g_gtk.gtk_widget_destroy(dialog);
  pump_events();
  return true;
}

}  // namespace voramo::webview

#else

namespace voramo::webview {

// The window layers of macOS (WKWebView) and Windows (WebView2) are not part of this build.
std::string load() { return "このプラットフォーム用のウィンドウ部品は組み込まれていません"; }
// Throws the same text that load() reports.
void run_window(const WindowOptions&) { throw std::runtime_error(load()); }
bool error_dialog(const std::string&, const std::string&) { return false; }

}  // namespace voramo::webview

#endif
