// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with GoogleTest.
#pragma once
#include <string>

namespace voramo::testing {

// Sends a window what a window manager sends when the user clicks its close button.
bool x11_request_close(const std::string& display, unsigned long window);

}  // namespace voramo::testing
