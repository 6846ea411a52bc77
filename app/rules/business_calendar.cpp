/*
 * Turns UTC instants into the wall-clock time and date of the configured zone, and judges dates as
 * working or not. judge decides one date in a fixed order: a named holiday (only when holidays are
 * enabled in the config), then the year-end and Obon breaks, then the weekday against
 * working_days. judge_day looks the holiday up on its own, while non_working_days walks a span of
 * days and reuses one year's holiday list with a moving cursor. date_text and parse_date write and
 * read the YYYY-MM-DD form.
 */
#include "app/rules/business_calendar.h"

#include "app/base/errors.h"
#include "app/base/models.h"
#include "platform/text.h"
#include "platform/timezone.h"

namespace voramo::calendar {

namespace {

using namespace std::chrono;

const char* const kWeekdayNames[] = {"月曜日", "火曜日", "水曜日", "木曜日", "金曜日", "土曜日", "日曜日"};

// c_encoding counts Sunday as 0; adding 6 mod 7 makes Monday 0 and Sunday 6, the order of
// kWeekdayNames and of working_days.
int monday_based(Date d) { return static_cast<int>((weekday{sys_days{d}}.c_encoding() + 6) % 7); }

bool in_range(Date d, unsigned from_month, unsigned from_day, unsigned to_month, unsigned to_day) {
  const unsigned m = unsigned(d.month()), dd = unsigned(d.day());
  // Month and day fold into one number, e.g. Dec 29 is 1229. When lo is above hi the span wraps
  // past New Year: for 12/29 to 1/3, Jan 2 (102 ≤ 103) and Dec 30 (1230 ≥ 1229) fall inside, while
  // June 1 (601) does not.
  const unsigned v = m * 100 + dd, lo = from_month * 100 + from_day, hi = to_month * 100 + to_day;
  return lo <= hi ? (lo <= v && v <= hi) : (v >= lo || v <= hi);
}

}  // namespace

CalendarConfig load_calendar(models::Session& s) { return app_settings::load(s).calendar; }

int utc_offset_minutes(const CalendarConfig& cfg, clock::TimePoint t) {
  if (auto m = timezone::offset_minutes(t, cfg.timezone)) return *m;
  // Only a zone the database lost can get here; Japan time is the safe reading.
  return timezone::offset_minutes(t, DEFAULT_TIMEZONE).value_or(0);
}

clock::LocalTime work_time(clock::TimePoint t, const CalendarConfig& cfg) {
  if (auto local = timezone::in_zone(t, cfg.timezone)) return *local;
  // Only a zone the database lost can get here; Japan time is the safe reading.
  return *timezone::in_zone(t, DEFAULT_TIMEZONE);
}

Date today(const CalendarConfig& cfg, clock::TimePoint now) {
  const auto t = work_time(now, cfg);
  return Date{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
}

namespace {

DayVerdict judge(Date d, const std::optional<std::string>& holiday, const std::vector<long long>& working_days,
                 const CalendarConfig& cfg) {
  if (holiday && cfg.holidays) return {DayKind::Holiday, *holiday};
  if (cfg.year_end_break && in_range(d, 12, 29, 1, 3)) return {DayKind::Break, "年末年始休業"};
  if (cfg.obon_break && in_range(d, 8, 13, 8, 16)) return {DayKind::Break, "お盆休業"};
  const int wd = monday_based(d);
  // Only a weekday listed in working_days makes the day Working; with an empty list every day that
  // is not a holiday or break comes out as a non-working Weekday.
  for (long long w : working_days)
    if (w == wd) return {DayKind::Working, {}};
  return {DayKind::Weekday, kWeekdayNames[wd]};
}

}  // namespace

DayVerdict judge_day(Date d, const std::vector<long long>& working_days, const CalendarConfig& cfg) {
  return judge(d, holiday_name(d), working_days, cfg);
}

std::vector<NonWorkingDay> non_working_days(Date from, int count, const std::vector<long long>& working_days,
                                            const CalendarConfig& cfg) {
  std::vector<NonWorkingDay> out;
  int cached_year = 0;
  std::vector<std::pair<Date, std::string>> holidays;
  size_t next_holiday = 0;
  for (int i = 0; i < count; ++i) {
    const Date d{sys_days{from} + days{i}};
    if (int(d.year()) != cached_year) {
      // One computation per year instead of one per day.
      cached_year = int(d.year());
      holidays = holidays_of_year(cached_year);
      next_holiday = 0;
    }
    while (next_holiday < holidays.size() && holidays[next_holiday].first < d) ++next_holiday;
    std::optional<std::string> holiday;
    if (next_holiday < holidays.size() && holidays[next_holiday].first == d) holiday = holidays[next_holiday].second;
    const DayVerdict v = judge(d, holiday, working_days, cfg);
    if (v.kind != DayKind::Working) out.push_back({d, v.name});
  }
  return out;
}

std::string date_text(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

std::optional<Date> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  const Date out{year{y}, month{m}, day{d}};
  // ok() turns away a well-formed but impossible date such as month 13 or February 30.
  if (!out.ok()) return std::nullopt;
  return out;
}

}  // namespace voramo::calendar
