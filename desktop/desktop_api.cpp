/*
 * Hands paths and web addresses from the page's script to the system's default handler without
 * waiting. It uses ShellExecuteW on Windows, `open` on macOS and `xdg-open` elsewhere. Each opener
 * checks its input first: the path must exist, and the address must pass is_web_address. Each
 * opener also catches every exception, so its caller only ever sees true or false.
 */
#include "desktop/desktop_api.h"

#include <filesystem>

#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace voramo::desktop {

bool open_path(const std::string& path) {
  try {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return false;
    // Absolute, so that a name beginning with "-" is never read as an option.
    const std::string target = fs::absolute(path, ec).string();
    if (ec) return false;
#if defined(_WIN32)
    // With length -1 the terminating null is converted and counted in n, so the wide string ends
    // where the text ends.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, w.data(), n);
    const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value greater than 32; anything at or below that is an
    // error code.
    return rc > 32;
#elif defined(__APPLE__)
    return process::start_detached({"open", target});
#else
    return process::start_detached({"xdg-open", target});
#endif
  } catch (...) {
    return false;
  }
}

bool is_web_address(const std::string& url) {
  const auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  // One argument, never an option or a second word for the program that receives it.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

bool open_in_browser(const std::string& url) {
  try {
    if (!is_web_address(url)) return false;
#if defined(_WIN32)
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, w.data(), n);
    return reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
#elif defined(__APPLE__)
    return process::start_detached({"open", url});
#else
    return process::start_detached({"xdg-open", url});
#endif
  } catch (...) {
    return false;
  }
}

}  // namespace voramo::desktop
