// One mailbox pass at a time (the "run now" buttons and the periodic check share the mailbox),
// and the periodic check while the application runs: on by default once the mailbox is
// configured, every 10 minutes. A refused login pauses it until the mailbox settings change,
// so a wrong password is reported once and the server is not asked again and again.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "app/inbox/inbox.h"
#include "platform/json.h"

namespace voramo::inbox {

// Runs `pass` unless another pass is running; nullopt when one was.
std::optional<Json> run_exclusive(const std::function<Json()>& pass);
bool pass_running();

// The periodic check's settings ("inbox_check" of the settings document): {"enabled": true,
// "interval_minutes": 10, "extra_folder": ""}. Throws InvalidArgument for a malformed value.
inline constexpr long long DEFAULT_INTERVAL_MINUTES = 10;
inline constexpr long long MIN_INTERVAL_MINUTES = 5;
inline constexpr long long MAX_INTERVAL_MINUTES = 1440;
void validate_check_settings(const Json& value);

// One reply check unless another pass is running (nullopt then); its outcome becomes the last
// result the header shows.
std::optional<CheckResult> check_exclusive(const CheckOptions& options);

// One periodic round: the reply check, then the autoresponder when it is enabled and set up.
// Returns what it did ({"at", "inbox", "autoresponder"}).
Json periodic_round(const Json& app_settings);

// Starts the background thread that runs periodic_round when it is due (idempotent). The
// thread holds no resources between rounds and never keeps the process alive.
void start_scheduler();
// {"enabled", "interval_minutes", "extra_folder", "last_at", "last_summary", "last_error",
//  "error_since", "paused", "running", "next_at"}.
Json scheduler_state(const Json& app_settings);

}  // namespace voramo::inbox
