// Sending limits and working time, and the Japanese wording of send errors with the rule for
// which errors are never retried. Every real send (mail or form, campaign or single send) counts
// against the same limits, tested right before each send.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/app_settings.h"
#include "app/rules/business_calendar.h"
#include "app/base/reason_codes.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::safety {

// The limits of the settings (their "rate" section, or a campaign's own copy of it).
using RateConfig = app_settings::RateConfig;

// Real sends (not dry runs; result "success" or "unknown") in the rolling windows, UTC.
struct SendCounts {
  long long day = 0;
  long long hour = 0;
  Json as_dict() const;  // {"day", "hour"}
};

SendCounts sent_counts(models::Session& s);

// Why no real send may happen now (working day, holiday, break, working hours, daily and
// hourly limits, in this order), or nullopt. `now` is the wall-clock time in the calendar's
// zone; absent means now, in that zone (never the computer's own zone).
std::optional<reasons::Refusal> rate_refusal(models::Session& s, const RateConfig& cfg,
                                             std::optional<clock::LocalTime> now = std::nullopt);
// The same, as its Japanese sentence.
std::optional<std::string> rate_check(models::Session& s, const RateConfig& cfg,
                                      std::optional<clock::LocalTime> now = std::nullopt);

// Refusal "limit.per_domain" when `per_domain_daily` real sends in the last 24 hours went to
// the registrable domain of `destination` (a mail address or a form URL); nullopt otherwise or
// when the destination has no domain.
std::optional<reasons::Refusal> per_domain_refusal(models::Session& s, const RateConfig& cfg,
                                                   std::string_view destination);

// daily_limit minus the day count, never below 0.
long long remaining_today(models::Session& s, const RateConfig& cfg);

// Why the calendar alone (working day, holiday, break, working hours, in this order) forbids
// sending at the wall-clock time `t`, or nullopt.
std::optional<reasons::Refusal> calendar_refusal(const RateConfig& cfg, const calendar::CalendarConfig& cal,
                                                 const clock::LocalTime& t);

struct CalendarPause {
  reasons::Refusal refusal;
  std::optional<clock::TimePoint> resumes_at;  // the first full hour the calendar allows again (within three weeks)
};
// The calendar's refusal at `now` and when sending may resume by it; nullopt while it allows sending.
std::optional<CalendarPause> calendar_pause(const RateConfig& cfg, const calendar::CalendarConfig& cal,
                                            clock::TimePoint now = clock::utcnow());

// A Japanese sentence for a technical send error; empty for an empty input.
std::string humanize_error(std::string_view error);
// Errors that must never be retried (authentication, permanent refusals, CAPTCHA, login, ...).
bool is_permanent_error(std::string_view error);

}  // namespace voramo::safety
