// The one clock of the system. Stored times are UTC text "YYYY-MM-DD HH:MM:SS.ffffff".
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace voramo::clock {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint utcnow();
// The stored form of a moment.
std::string db_time(TimePoint t);
std::string utcnow_text();
// Reads the stored form (fraction optional, "T" accepted for the blank); nullopt when malformed.
std::optional<TimePoint> parse_db_time(std::string_view text);
// ISO 8601 with an explicit UTC offset, for API answers of stored times.
std::string iso_utc(std::string_view db_text);

struct LocalTime {
  int year, month, day, hour, minute, second;
  int weekday;  // 0 is Monday
};
LocalTime to_local(TimePoint t);
// Local time in the form YYYYMMDD_HHMMSS, for file names.
std::string local_stamp(TimePoint t);

}  // namespace voramo::clock
