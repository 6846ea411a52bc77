// The hard-bounce rate of the last seven days and the pause it calls for: of the real mails sent
// in the window (success or unknown, not dry runs), the share that came back as a permanent
// delivery failure (the inbox's "bounce" records tied to them). Above 3 % real mail pauses with
// `stop.bounces` until the user confirms they looked; a hard bounce that arrives after that
// confirmation pauses it again while the rate stays above.
//
// Reads only the database: the runner and the direct sends ask refusal() before each real mail,
// so a pause takes effect at the next target.
#pragma once
#include <optional>
#include <string>

#include "app/base/reason_codes.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::bounce_guard {

inline constexpr int WINDOW_DAYS = 7;
inline constexpr double PAUSE_ABOVE = 0.03;
// The settings row holding the user's confirmation ({"confirmed_at", "bounce_id", "rate"}).
inline constexpr const char* SETTING_KEY = "bounce_guard";

struct State {
  long long sends = 0;         // real mails sent in the window
  long long hard_bounces = 0;  // of those, the ones with a permanent failure recorded
  double rate = 0;             // hard_bounces / sends; 0 without sends
  bool above = false;          // rate > PAUSE_ABOVE
  long long last_bounce_id = 0;   // newest of those bounce records (inbox_events.id)
  std::string confirmed_at;       // stored time text of the confirmation that still holds
  bool paused = false;            // above, and not confirmed since the newest bounce
  std::string message;            // Japanese, when paused

  // {"window_days", "sends", "hard_bounces", "rate", "rate_text", "threshold", "above",
  //  "paused", "reason_code", "message", "confirmed_at"}.
  Json as_dict() const;
};

State state(models::Session& s, clock::TimePoint now = clock::utcnow());

// The refusal real mail gets while paused: {stop.bounces, the Japanese message}.
std::optional<reasons::Refusal> refusal(models::Session& s, clock::TimePoint now = clock::utcnow());

// Stores the user's confirmation that sending may resume despite the rate (audited; the caller
// commits). Returns the state afterwards. Throws InvalidArgument when nothing is paused.
State confirm_resume(models::Session& s, clock::TimePoint now = clock::utcnow());

// "3.2%" with one decimal.
std::string percent_text(double rate);

}  // namespace voramo::bounce_guard
