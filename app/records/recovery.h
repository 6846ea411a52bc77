// Settling, at start-up, the work an earlier process left running.
#pragma once

namespace voramo::recovery {

// Runs left "running" become "interrupted" (their campaigns "paused"), searches "stopped",
// targets caught "sending" become "sent" or "pending". The number of runs marked interrupted.
int recover_interrupted_runs();

}  // namespace voramo::recovery
