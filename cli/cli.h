// The command-line tool's commands. Each one is a sequence of API requests handled in this
// process (api::call), so validation, refusals and audit lines are the window's own.
#pragma once
#include <string>
#include <vector>

namespace voramo::cli {

// Exit codes, documented in the help text and the README.
enum Exit : int {
  kOk = 0,
  kFailed = 1,         // the request was refused or failed (the reason is on stderr)
  kUsage = 2,          // unknown command or option, missing value
  kServerRunning = 3,  // Voramo runs (window or server): this command would write
  kRealSendRefused = 4,  // real sending is done from the window only
  kInterrupted = 130,  // stopped with Ctrl+C; what was done so far is kept
};

// Runs one command line (without the program name); the exit code.
int main(const std::vector<std::string>& args);

}  // namespace voramo::cli
