/*
 * Works out once per process the name that identifies this desktop, taken from an environment
 * override or from the user and host names.
 */
#include "app/base/desktop_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace voramo::desktop {

namespace {

std::string os_user() {
  // getpwuid_r fills this 16 KiB scratch buffer with the entry's strings. A failed lookup or an
  // empty name falls through to USER, then LOGNAME.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "uid " + std::to_string(::geteuid());
}

std::string host_name() {
  char buf[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "unknown-host";
  return buf;
}

}  // namespace

const std::string& user() {
  static const std::string value = [] {
    // A name the environment gives (a second desktop on one machine, as the tests start them).
    if (const char* given = std::getenv("KELVARO_DESKTOP_USER"); given && *given)
      return text::utf8_prefix(text::trim(given), 128);
    return text::utf8_prefix(os_user() + "@" + host_name(), 128);
  }();
  return value;
}

}  // namespace voramo::desktop
