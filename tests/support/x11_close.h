// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with GoogleTest.
#pragma once
#include <string>

namespace voramo::testing {

// Sends a window what a window manager sends when the user clicks its close button.
bool x11_request_close(const std::string& display, unsigned long window);

// Whether a client can open the display at all.
bool x11_can_connect(const std::string& display);

}  // namespace voramo::testing
