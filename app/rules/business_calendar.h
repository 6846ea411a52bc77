// The business calendar sends are judged by: the time zone of the settings (Japan time unless
// the user chose another), Japanese national holidays, and the company breaks at the year end
// and in summer (Obon). Stored times stay UTC; only these judgements use the zone.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/rules/holidays.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::calendar {

inline constexpr const char* DEFAULT_TIMEZONE = "Asia/Tokyo";

struct CalendarConfig {
  std::string timezone = DEFAULT_TIMEZONE;  // an IANA zone name
  bool holidays = true;                     // Japanese national holidays are not working days
  bool year_end_break = true;               // 12/29 to 1/3 are not working days
  bool obon_break = false;                  // 8/13 to 8/16 are not working days

  // From the application settings document (members `timezone` and `calendar`). Tolerant: a
  // member of the wrong type or an unknown zone reads as its default, so a damaged document
  // never stops the checks.
  static CalendarConfig from_settings(const Json& app_settings);
};

// The calendar of the stored application settings document.
CalendarConfig load_calendar(models::Session& s);

// Refuses a `timezone` member that is not a zone name the zone database knows, and a `calendar`
// member that is not an object of true/false flags. Throws InvalidArgument in Japanese.
void validate_settings(const Json& incoming);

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
