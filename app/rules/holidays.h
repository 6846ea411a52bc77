// Japanese national holidays by the holiday law, computed by rule for any year from 1948 on:
// fixed days, Happy Monday days, the equinox days, substitute holidays (振替休日), the citizens'
// holiday between two holidays (国民の休日), and the one-off days set by particular laws.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voramo::calendar {

using Date = std::chrono::year_month_day;

// Every holiday of the year in date order, with its Japanese name.
std::vector<std::pair<Date, std::string>> holidays_of_year(int year);

// The holiday's name, or nullopt for an ordinary day.
std::optional<std::string> holiday_name(Date day);

// Day of the vernal / autumnal equinox in March / September by the standard approximation.
int vernal_equinox_day(int year);
int autumnal_equinox_day(int year);

}  // namespace voramo::calendar
