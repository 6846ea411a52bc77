// voramo: the desktop application (one instance, the local server, the window).
#include <cstdio>
#include <cstdlib>

#include "desktop/launcher.h"

int main() {
  voramo::desktop::prepare();
  const int code = voramo::desktop::main();
  // Background jobs and the window toolkit may still run threads; end here without running
  // destructors under them. Every log line is already written.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
