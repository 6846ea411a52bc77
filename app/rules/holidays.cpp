#include "app/rules/holidays.h"

#include <map>

namespace voramo::calendar {

namespace {

using namespace std::chrono;

// The law took effect on this day; nothing before it is a holiday.
constexpr Date kLawStart{year{1948}, month{7}, day{20}};
// Substitute holidays exist from this day (1973 amendment); from 2007 they move past any
// holiday that follows the Sunday instead of only to the Monday.
constexpr Date kSubstituteStart{year{1973}, month{4}, day{12}};
// The citizens' holiday exists from the 1985 amendment.
constexpr Date kCitizensStart{year{1985}, month{12}, day{27}};

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

Date nth_monday(int y, unsigned m, unsigned n) {
  return Date{sys_days{year_month_weekday{year{y}, month{m}, weekday_indexed{Monday, n}}}};
}

// Equinox days: the widely used approximation of the observatory's calculation. The division
// truncates towards zero, which is what makes the formula exact before 1980 too.
int equinox(int y, double base_before_1980, double base_to_2099, double base_after_2099) {
  const double drift = 0.242194 * (y - 1980);
  if (y < 1980) return static_cast<int>(base_before_1980 + drift - static_cast<int>((y - 1983) / 4));
  const double base = y <= 2099 ? base_to_2099 : base_after_2099;
  return static_cast<int>(base + drift - static_cast<int>((y - 1980) / 4));
}

// The holidays the law names (国民の祝日), without substitutes and citizens' holidays.
std::map<sys_days, std::string> named_holidays(int y) {
  std::map<sys_days, std::string> out;
  auto add = [&](Date d, const char* name) {
    if (d >= kLawStart) out[sys_days{d}] = name;
  };
  if (y >= 1949) add(ymd(y, 1, 1), "元日");
  if (y >= 1949) add(y >= 2000 ? nth_monday(y, 1, 2) : ymd(y, 1, 15), "成人の日");
  if (y >= 1967) add(ymd(y, 2, 11), "建国記念の日");
  if (y >= 2020) add(ymd(y, 2, 23), "天皇誕生日");
  if (y >= 1949) add(ymd(y, 3, static_cast<unsigned>(vernal_equinox_day(y))), "春分の日");
  if (y >= 1949) add(ymd(y, 4, 29), y <= 1988 ? "天皇誕生日" : y <= 2006 ? "みどりの日" : "昭和の日");
  if (y >= 1949) add(ymd(y, 5, 3), "憲法記念日");
  if (y >= 2007) add(ymd(y, 5, 4), "みどりの日");
  if (y >= 1949) add(ymd(y, 5, 5), "こどもの日");
  if (y == 2020) add(ymd(y, 7, 23), "海の日");
  else if (y == 2021) add(ymd(y, 7, 22), "海の日");
  else if (y >= 2003) add(nth_monday(y, 7, 3), "海の日");
  else if (y >= 1996) add(ymd(y, 7, 20), "海の日");
  if (y == 2020) add(ymd(y, 8, 10), "山の日");
  else if (y == 2021) add(ymd(y, 8, 8), "山の日");
  else if (y >= 2016) add(ymd(y, 8, 11), "山の日");
  if (y >= 2003) add(nth_monday(y, 9, 3), "敬老の日");
  else if (y >= 1966) add(ymd(y, 9, 15), "敬老の日");
  add(ymd(y, 9, static_cast<unsigned>(autumnal_equinox_day(y))), "秋分の日");
  if (y == 2020) add(ymd(y, 7, 24), "スポーツの日");
  else if (y == 2021) add(ymd(y, 7, 23), "スポーツの日");
  else if (y >= 2020) add(nth_monday(y, 10, 2), "スポーツの日");
  else if (y >= 2000) add(nth_monday(y, 10, 2), "体育の日");
  else if (y >= 1966) add(ymd(y, 10, 10), "体育の日");
  add(ymd(y, 11, 3), "文化の日");
  add(ymd(y, 11, 23), "勤労感謝の日");
  if (y >= 1989 && y <= 2018) add(ymd(y, 12, 23), "天皇誕生日");

  // Days the Diet made holidays once, by their own laws.
  static const struct {
    Date date;
    const char* name;
  } kOneOff[] = {
      {ymd(1959, 4, 10), "皇太子明仁親王の結婚の儀"},
      {ymd(1989, 2, 24), "昭和天皇の大喪の礼"},
      {ymd(1990, 11, 12), "即位礼正殿の儀"},
      {ymd(1993, 6, 9), "皇太子徳仁親王の結婚の儀"},
      {ymd(2019, 5, 1), "天皇の即位の日"},
      {ymd(2019, 10, 22), "即位礼正殿の儀"},
  };
  for (const auto& o : kOneOff)
    if (int(o.date.year()) == y) add(o.date, o.name);
  return out;
}

}  // namespace

int vernal_equinox_day(int y) { return equinox(y, 20.8357, 20.8431, 21.8510); }
int autumnal_equinox_day(int y) { return equinox(y, 23.2588, 23.2488, 24.2488); }

std::vector<std::pair<Date, std::string>> holidays_of_year(int y) {
  const auto named = named_holidays(y);
  std::map<sys_days, std::string> all = named;

  for (const auto& [d, name] : named) {
    if (weekday{d} != Sunday || Date{d} < kSubstituteStart) continue;
    sys_days next = d + days{1};
    if (y >= 2007) {
      while (named.count(next)) next += days{1};
    } else if (named.count(next)) {
      continue;  // before 2007 only the Monday could take a Sunday's holiday
    }
    // A substitute never moves into the next year: the last holiday of a year is 11/23 or 12/23.
    all.emplace(next, "振替休日");
  }

  if (y >= 1986) {
    for (const auto& [d, name] : named) {
      const sys_days between = d + days{1};
      if (Date{between} < kCitizensStart) continue;
      if (named.count(between + days{1}) && !all.count(between) && weekday{between} != Sunday)
        all.emplace(between, "国民の休日");
    }
  }

  std::vector<std::pair<Date, std::string>> out;
  for (auto& [d, name] : all)
    if (int(Date{d}.year()) == y) out.emplace_back(Date{d}, std::move(name));
  return out;
}

std::optional<std::string> holiday_name(Date day) {
  for (auto& [d, name] : holidays_of_year(int(day.year())))
    if (d == day) return std::move(name);
  return std::nullopt;
}

}  // namespace voramo::calendar
