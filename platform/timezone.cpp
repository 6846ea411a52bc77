/*
 * Turns an instant into wall-clock fields or a UTC offset for a named zone, using ICU's zone data.
 * Each public call opens its own zone through open_zone, which filters the name's characters and
 * then requires ICU to list it as a system zone. offset_ms then gets the raw plus daylight offset
 * at that instant. in_zone shifts the instant by that offset and splits it with std::chrono; no
 * state is shared between calls.
 */
#include "platform/timezone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace voramo::timezone {

namespace {

// Accepts only 1 to 64 bytes of ASCII letters, digits and the characters /_-+, with no "..",
// before ICU sees the name; "GMT+09:00" already fails here on its ':'.
bool plausible_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

// The zone, or null when the database does not hold it. ICU hands out the "unknown" zone (a
// copy of GMT) for names it does not know and parses custom offsets; both are refused here.
std::unique_ptr<icu::TimeZone> open_zone(std::string_view name) {
  if (!plausible_name(name)) return nullptr;
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool system_id = false;
  icu::TimeZone::getCanonicalID(id, canonical, system_id, status);
  // system_id stays false for ids outside the database, so custom offsets such as "GMT+9" stop
  // here even though ICU can parse them.
  if (U_FAILURE(status) || !system_id) return nullptr;
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
  if (!tz || *tz == icu::TimeZone::getUnknown()) return nullptr;
  return tz;
}

std::optional<long long> offset_ms(clock::TimePoint t, std::string_view name) {
  const auto tz = open_zone(name);
  if (!tz) return std::nullopt;
  const double millis = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // false marks millis as UTC; the total offset is raw plus daylight saving, e.g. 32400000 + 0 for
  // Asia/Tokyo.
  tz->getOffset(millis, false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<long long>(raw) + dst;
}

}  // namespace

bool known_zone(std::string_view name) { return open_zone(name) != nullptr; }

std::optional<int> offset_minutes(clock::TimePoint t, std::string_view name) {
  const auto ms = offset_ms(t, name);
  if (!ms) return std::nullopt;
  // Integer division keeps whole minutes: 19800000 ms gives 330.
  return static_cast<int>(*ms / 60000);
}

std::optional<clock::LocalTime> in_zone(clock::TimePoint t, std::string_view name) {
  using namespace std::chrono;
  const auto ms = offset_ms(t, name);
  if (!ms) return std::nullopt;
  // The instant is floored to seconds and moved by the offset, so the UTC calendar fields of
  // `wall` read as the zone's local time.
  const auto wall = floor<seconds>(t) + milliseconds(*ms);
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(wall - day)};
  const weekday wd{day};
  return clock::LocalTime{int(ymd.year()),
                          static_cast<int>(unsigned(ymd.month())),
                          static_cast<int>(unsigned(ymd.day())),
                          static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()),
                          static_cast<int>((wd.c_encoding() + 6) % 7)};
}

}  // namespace voramo::timezone
