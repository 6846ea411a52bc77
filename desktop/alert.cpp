/*
 * Reports a launcher error on every channel it can reach. It writes a bracketed line to the error
 * stream when one is open, then tries the platform's own dialog (an osascript alert on macOS,
 * MessageBoxW on Windows). It falls back to the toolkit's dialog when that dialog did not show,
 * and goes straight to it on other platforms. Each step is wrapped so that no exception leaves
 * _alert; applescript_escape and alert_script build the text for osascript.
 */
#include "desktop/alert.h"

#include <chrono>
#include <cstdio>

#include "platform/process.h"
#include "platform/webview.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace voramo::desktop {

namespace {

// A launch with no console has no descriptor 2 or standard error handle, and then the stderr line
// is skipped.
bool has_error_stream() {
#if defined(_WIN32)
  return ::GetStdHandle(STD_ERROR_HANDLE) != nullptr && ::GetStdHandle(STD_ERROR_HANDLE) != INVALID_HANDLE_VALUE;
#else
  return ::fcntl(2, F_GETFD) != -1;
#endif
}

#if defined(__APPLE__)
// True when osascript ran to its end, whatever its exit status.
bool osascript_alert(const std::string& title, const std::string& message) {
  process::Options o;
  o.argv = {"osascript", "-e", alert_script(title, message)};
  try {
    // A run that times out returns false, so _alert goes on to the toolkit dialog instead of
    // counting the alert as shown.
    const auto r = process::run(o, std::chrono::seconds(60));
    return !r.timed_out;
  } catch (...) {
    return false;
  }
}
#endif

#if defined(_WIN32)
std::wstring widen(const std::string& s) {
  // The first call measures the UTF-16 length and the second fills the buffer. The length is
  // passed explicitly, so no terminating null is counted.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
#endif

}  // namespace

std::string applescript_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Example: `say "hi"`, CR LF, `bye` becomes say \"hi\"\nbye on a single line.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF is one break
    else if (c == '\n' || c == '\r') out += "\\n";
    else out += c;
  }
  return out;
}

std::string alert_script(const std::string& title, const std::string& message) {
  return "display alert \"" + applescript_escape(title) + "\" message \"" + applescript_escape(message) +
         "\" as critical";
}

void _alert(const std::string& title, const std::string& message) {
  try {
    if (has_error_stream()) {
      const std::string line = "[" + title + "] " + message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  } catch (...) {
  }
#if defined(__APPLE__)
  // A shown alert ends here; a failed or timed-out osascript falls through to the toolkit dialog.
  if (osascript_alert(title, message)) return;
#elif defined(_WIN32)
  try {
    if (::MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), 16 /* MB_ICONERROR | MB_OK */) != 0)
      return;
  } catch (...) {
  }
#endif
  try {
    webview::error_dialog(title, message);
  } catch (...) {
  }
}

}  // namespace voramo::desktop
