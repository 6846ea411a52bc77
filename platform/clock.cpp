/*
 * Converts between microsecond system-clock time points and the stored UTC text, both ways, and
 * derives an ISO 8601 form and local-time views from them. db_time writes the stored form,
 * parse_db_time reads it back, and iso_utc runs one through the other.
 */
#include "platform/clock.h"

#include <ctime>

namespace voramo::clock {

TimePoint utcnow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string db_time(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Flooring to whole seconds first keeps this fraction in 0..999999, even before the epoch.
  const auto micros = (t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::string utcnow_text() { return db_time(utcnow()); }

std::optional<TimePoint> parse_db_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 19) return std::nullopt;
  const std::string head(s.substr(0, 19));
  char sep = 0;
  // Only the first 19 characters are scanned; %c captures the date-time separator for the check
  // below.
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &sec) != 7) return std::nullopt;
  if (sep != ' ' && sep != 'T') return std::nullopt;
  long long micros = 0;
  // At most six fraction digits are read and fewer are scaled up, so ".5" gives 500000; a lone
  // trailing "." adds nothing.
  if (s.size() > 20 && s[19] == '.') {
    int digits = 0;
    for (size_t i = 20; i < s.size() && digits < 6 && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      micros = micros * 10 + (s[i] - '0');
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, unlike mktime.
  const std::time_t tt = ::timegm(&tm);
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::from_time_t(tt)) +
         std::chrono::microseconds(micros);
}

std::string iso_utc(std::string_view db_text) {
  auto t = parse_db_time(db_text);
  // Text that does not parse is returned unchanged.
  if (!t) return std::string(db_text);
  std::string s = db_time(*t);
  // Index 10 is the blank between date and time.
  s[10] = 'T';
  return s + "+00:00";
}

LocalTime to_local(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_wday counts from Sunday as 0; (0 + 6) % 7 puts Sunday at 6 and Monday at 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (tm.tm_wday + 6) % 7};
}

std::string local_stamp(TimePoint t) {
  const LocalTime l = to_local(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

}  // namespace voramo::clock
