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
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, w.data(), n);
    const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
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

}  // namespace voramo::desktop
