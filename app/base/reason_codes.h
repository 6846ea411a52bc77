// Stable codes for every skip, refusal and stop, next to their Japanese texts. The texts may
// be reworded; the codes never change, so the history can be filtered and the dashboard can
// count by them. The table (code -> Japanese label) is the one list of them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::reasons {

inline constexpr const char* SUPPRESSED_EMAIL = "suppressed.email";
inline constexpr const char* SUPPRESSED_DOMAIN = "suppressed.domain";
inline constexpr const char* SUPPRESSED_COMPANY = "suppressed.company";
inline constexpr const char* SUPPRESSED_CORPORATE_NUMBER = "suppressed.corporate_number";
inline constexpr const char* SUPPRESSED_KEYWORD = "suppressed.keyword";
inline constexpr const char* DUPLICATE_WINDOW = "duplicate.window";
inline constexpr const char* DUPLICATE_UNKNOWN = "duplicate.unknown";
inline constexpr const char* DUPLICATE_IN_FLIGHT = "duplicate.in_flight";
inline constexpr const char* DESTINATION_CHANGED = "destination.changed";
inline constexpr const char* NOTICE_NO_SOLICITATION = "notice.no_solicitation";
inline constexpr const char* CONTACT_NONE = "contact.none";
inline constexpr const char* ADDRESS_UNDELIVERABLE = "address.undeliverable";
inline constexpr const char* ADDRESS_UNCHECKED = "address.unchecked";
inline constexpr const char* BLOCKED_STORED = "blocked.stored";
inline constexpr const char* REVIEW_REQUIRED = "review.required";
inline constexpr const char* LIMIT_DAILY = "limit.daily";
inline constexpr const char* LIMIT_HOURLY = "limit.hourly";
inline constexpr const char* LIMIT_PER_DOMAIN = "limit.per_domain";
inline constexpr const char* CALENDAR_WEEKDAY = "calendar.weekday";
inline constexpr const char* CALENDAR_HOLIDAY = "calendar.holiday";
inline constexpr const char* CALENDAR_BREAK = "calendar.break";
inline constexpr const char* HOURS_OUTSIDE = "hours.outside";
inline constexpr const char* LOCK_BUSY = "lock.busy";
inline constexpr const char* PROFILE_INCOMPLETE = "profile.incomplete";
inline constexpr const char* MESSAGE_FAILED = "message.failed";
inline constexpr const char* COMPANY_MISSING = "company.missing";
inline constexpr const char* STOP_USER = "stop.user";
inline constexpr const char* STOP_FAILURES = "stop.failures";
inline constexpr const char* STOP_EMERGENCY = "stop.emergency";
inline constexpr const char* MODE_DRY_RUN = "mode.dry_run";
inline constexpr const char* MODE_AUTO_OFF = "mode.auto_off";
inline constexpr const char* STOP_BOUNCES = "stop.bounces";
inline constexpr const char* RUN_ERROR = "run.error";

struct ReasonCode {
  const char* code;
  const char* label;  // Japanese, shown in filters and counts
};

// Every code in a fixed order (the order of the filters and the documentation).
const std::vector<ReasonCode>& all();

// The Japanese label of a code; nullopt for a text that is no code.
std::optional<std::string> label(std::string_view code);
bool is_code(std::string_view code);

// A refusal as the checks give it: a code and the Japanese sentence for this case.
struct Refusal {
  std::string code;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

}  // namespace voramo::reasons
