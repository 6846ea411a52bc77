// What the page's script may ask of the launcher on the local machine.
#pragma once
#include <string>

namespace voramo::desktop {

// Hands an existing path to the system's default application without waiting for it.
// False when the path does not exist or the hand-over failed.
bool open_path(const std::string& path);

// Hands a web address (http or https only) to the user's own browser without waiting for it;
// anything else ("javascript:", "file:", "about:blank", a local program's scheme) is refused.
// What links that open a new window in the desktop window lead to.
bool open_in_browser(const std::string& url);
// Whether `url` is such an address.
bool is_web_address(const std::string& url);

}  // namespace voramo::desktop
