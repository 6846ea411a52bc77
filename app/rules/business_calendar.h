// The business calendar sends are judged by: the time zone of the settings (Japan time unless
// the user chose another), Japanese national holidays, and the company breaks at the year end
// and in summer (Obon). Stored times stay UTC; only these judgements use the zone.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/base/app_settings.h"
#include "app/rules/holidays.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::calendar {

// The zone, holidays and breaks of the settings.
using app_settings::CalendarConfig;
using app_settings::DEFAULT_TIMEZONE;

// The calendar of the stored application settings document.
CalendarConfig load_calendar(models::Session& s);

// Minutes east of UTC in the calendar's zone at `t`.
int utc_offset_minutes(const CalendarConfig& cfg, clock::TimePoint t = clock::utcnow());

// The wall-clock time of `t` in the calendar's zone.
clock::LocalTime work_time(clock::TimePoint t, const CalendarConfig& cfg);
// Today's date in the calendar's zone.
Date today(const CalendarConfig& cfg, clock::TimePoint now = clock::utcnow());

enum class DayKind { Working, Holiday, Break, Weekday };

struct DayVerdict {
  DayKind kind = DayKind::Working;
  std::string name;  // the holiday's name, "年末年始休業", "お盆休業" or the weekday ("土曜日")
};

// Why `day` is not a working day, holidays first, then the breaks, then weekdays outside
// `working_days` (Monday is 0).
DayVerdict judge_day(Date day, const std::vector<long long>& working_days, const CalendarConfig& cfg);

struct NonWorkingDay {
  Date date;
  std::string reason;
};
// The non-working days among `count` days from `from`, in date order.
std::vector<NonWorkingDay> non_working_days(Date from, int count, const std::vector<long long>& working_days,
                                            const CalendarConfig& cfg);

// YYYY-MM-DD, and its reading (nullopt when the text is not a real date in that form).
std::string date_text(Date d);
std::optional<Date> parse_date(std::string_view text);

}  // namespace voramo::calendar
