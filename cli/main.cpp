// voramo-cli: searches, imports, exports, dry runs and backups from a terminal, on the same
// database and through the same rules as the window. Real sending stays with the window.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = voramo::cli::main(args);
  // Background jobs may still hold threads; every answer is already written.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
