// Wall-clock time in a named time zone (IANA names such as "Asia/Tokyo"), whatever zone the
// computer itself is set to. Backed by ICU's zone data; safe to call from any thread.
#pragma once
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace voramo::timezone {

// True for a zone name the zone database knows ("Asia/Tokyo", "America/New_York", "UTC");
// false for anything else, custom offsets ("GMT+09:00") included.
bool known_zone(std::string_view name);

// The wall-clock time of `t` in the zone; nullopt for an unknown zone.
std::optional<clock::LocalTime> in_zone(clock::TimePoint t, std::string_view name);

// Minutes east of UTC in the zone at `t`; nullopt for an unknown zone.
std::optional<int> offset_minutes(clock::TimePoint t, std::string_view name);

}  // namespace voramo::timezone
