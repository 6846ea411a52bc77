// One mailbox pass at a time (the "run now" buttons and the periodic check share the mailbox),
// and the optional periodic check while the application runs.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/json.h"

namespace voramo::inbox {

// Runs `pass` unless another pass is running; nullopt when one was.
std::optional<Json> run_exclusive(const std::function<Json()>& pass);
bool pass_running();

// The periodic check's settings ("inbox_check" of the settings document): {"enabled": false,
// "interval_minutes": 30}. Throws InvalidArgument for a malformed value.
inline constexpr long long MIN_INTERVAL_MINUTES = 5;
inline constexpr long long MAX_INTERVAL_MINUTES = 1440;
void validate_check_settings(const Json& value);

// One periodic round: the reply check, then the autoresponder when it is enabled and set up.
// Returns what it did ({"at", "inbox", "autoresponder"}).
Json periodic_round(const Json& app_settings);

// Starts the background thread that runs periodic_round when it is due (idempotent). The
// thread holds no resources between rounds and never keeps the process alive.
void start_scheduler();
// {"enabled", "interval_minutes", "last_at", "last_summary", "last_error", "running"}.
Json scheduler_state(const Json& app_settings);

}  // namespace voramo::inbox
