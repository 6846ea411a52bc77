// Crash points for the tests that prove nothing is sent twice after a crash. In a build with
// VORAMO_FAULT_POINTS, `point("name")` kills the process outright (SIGKILL, no clean-up) when the
// environment variable VORAMO_FAULT names that point; elsewhere it does nothing.
#pragma once

namespace voramo::fault {

void point(const char* name);

}  // namespace voramo::fault
