// What the page's script may ask of the launcher on the local machine.
#pragma once
#include <string>

namespace voramo::desktop {

// Hands an existing path to the system's default application without waiting for it.
// False when the path does not exist or the hand-over failed.
bool open_path(const std::string& path);

}  // namespace voramo::desktop
