// Who works at this desktop, as the records name them: the operating system's user and the host
// name, "yamada@office-pc". Send results, suppression entries, approvals and audit lines carry
// it, so that records kept for a whole team say who did what.
#pragma once
#include <string>

namespace voramo::desktop {

// Read once per process; never empty ("uid 1000@unknown-host" at worst); at most 128 characters.
// KELVARO_DESKTOP_USER, when set, names the desktop instead.
const std::string& user();

}  // namespace voramo::desktop
