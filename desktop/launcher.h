// The desktop launcher: one instance, the server on a background thread, the window.
#pragma once

namespace voramo::desktop {

inline constexpr int EXIT_CLOSED = 0;         // window closed, server asked to stop
inline constexpr int EXIT_ALREADY_RUNNING = 1;
inline constexpr int EXIT_NOT_READY = 2;      // the server did not become ready
inline constexpr int EXIT_NO_WINDOW = 3;      // the window component is missing
inline constexpr int EXIT_FAILED = 4;         // anything else

inline constexpr int WINDOW_WIDTH = 1360, WINDOW_HEIGHT = 900;
inline constexpr int WINDOW_MIN_WIDTH = 900, WINDOW_MIN_HEIGHT = 640;

// What happens before main(): the packaged browsers folder, the configuration, and the
// working directory of a packaged build.
void prepare();

// A free TCP port on 127.0.0.1, as the system assigns it to a socket bound to port 0.
int _free_port();

// The whole launch; returns the exit code.
int main();

}  // namespace voramo::desktop
