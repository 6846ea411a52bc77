// The application settings: one JSON document (the "app" row of the settings table) with its
// defaults, its reading into typed values, the checks of a change and its saving. Every reader
// takes the typed values from here (mode, limits, time zone, calendar); sections owned by other
// units (the sender profile, the autoresponder, the inbox check) are handed over as they stand.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace voramo::models {
class Session;
}

namespace voramo::app_settings {

// ---- the sending mode ------------------------------------------------------------------------

enum class Mode { DryRun, Approval, Auto };

// "dry_run", "approval", "auto": the stable codes the document and the API use.
std::string_view code(Mode mode);
// The mode of a code; nullopt for anything else (an empty text included).
std::optional<Mode> parse_mode(std::string_view text);
inline const std::vector<std::string> MODE_CODES = {"dry_run", "approval", "auto"};

// ---- the business calendar -------------------------------------------------------------------

inline constexpr const char* DEFAULT_TIMEZONE = "Asia/Tokyo";

struct CalendarConfig {
  std::string timezone = DEFAULT_TIMEZONE;  // an IANA zone name the zone database knows
  bool holidays = true;                     // Japanese national holidays are not working days
  bool year_end_break = true;               // 12/29 to 1/3 are not working days
  bool obon_break = false;                  // 8/13 to 8/16 are not working days

  // From the members `timezone` and `calendar` of a settings document. Tolerant: a member of the
  // wrong type or an unknown zone reads as its default, so a damaged document never stops the
  // checks.
  static CalendarConfig from_settings(const Json& app_settings);
};

// ---- sending limits --------------------------------------------------------------------------

struct RateConfig {
  long long daily_limit = 50;         // real sends in the last 24 hours
  long long hourly_limit = 10;        // real sends in the last 60 minutes
  long long interval_seconds = 60;    // fixed wait after each real send
  long long random_wait_seconds = 30; // upper bound of the random extra wait
  std::vector<long long> working_days = {0, 1, 2, 3, 4};  // Monday is 0
  // start <= hour < end in the calendar's zone; a start after the end is a window that
  // passes midnight (22, 6 means 22:00 to 6:00); equal start and end are never open.
  std::pair<long long, long long> working_hours = {9, 18};
  long long max_retries = 2;
  long long max_consecutive_failures = 5;
  long long per_domain_daily = 1;  // real sends to one registrable domain in the last 24 hours
  // Zone, holidays and breaks; absent means those of the stored application settings. Not part
  // of the "rate" section.
  std::optional<CalendarConfig> calendar;

  // Reads a "rate" section (null counts as empty); missing keys take the defaults. Counts may be
  // numbers (fraction dropped) or texts holding a whole number. Values are not clamped. A
  // malformed section throws InvalidArgument with a Japanese message.
  static RateConfig from_dict(const Json& section);
  Json to_dict() const;
};

// ---- website reading -------------------------------------------------------------------------

// Website readings running at once in one search (the `enrich_concurrency` setting).
inline constexpr int ENRICH_CONCURRENCY_DEFAULT = 8;
inline constexpr int ENRICH_CONCURRENCY_MAX = 32;

// An https address for one-click unsubscribing (RFC 8058); anything else is not one.
bool valid_unsubscribe_url(const std::string& url);

// ---- DNS -------------------------------------------------------------------------------------

// The `dns_server` setting: the one DNS server the deliverability checks ask ("192.0.2.1:53",
// "[2001:db8::1]:53"); empty: the computer's own resolver. The checked form of a typed value;
// nullopt when it is no IP address with an optional port.
std::optional<std::string> parse_dns_server(const std::string& text);

// ---- the document ----------------------------------------------------------------------------

struct AppSettings {
  // The defaults with the stored document laid over them (top level only): what the settings
  // screen shows and what a change is applied to.
  Json document = Json::object();

  Mode mode = Mode::DryRun;
  bool auto_send_enabled = false;
  std::string priority = "email_first";
  long long dedupe_days = 90;
  long long form_max_chars = 500;
  std::string provider = "nta_bulk";
  RateConfig rate;               // its calendar is `calendar` below
  std::optional<std::string> rate_fault;  // why the stored "rate" section could not be read
  CalendarConfig calendar;
  int enrich_concurrency = ENRICH_CONCURRENCY_DEFAULT;
  std::string unsubscribe_url;
  std::string dns_server;  // checked form, empty for the computer's resolver

  // The sections other units own, {} when absent or not an object.
  Json section(const char* key) const;
  Json sender_profile() const { return section("sender_profile"); }

  // Fully automatic sending may run: switched on through its typed confirmation. The one place
  // this gate is read.
  bool auto_send_allowed() const { return auto_send_enabled; }
  // A real delivery may be made under the global mode: approval, or auto when allowed.
  bool real_sending_allowed() const {
    return mode == Mode::Approval || (mode == Mode::Auto && auto_send_allowed());
  }

  // Typed values from a document (tolerant: a damaged member reads as its default; a damaged
  // rate section is reported in `rate_fault`).
  static AppSettings from_document(Json document);
};

// A fresh copy of the defaults.
Json defaults();
// The stored document read anew, with the defaults under it.
AppSettings load(models::Session& s);
// Stores the document (does not commit).
void save(models::Session& s, const Json& document);

struct Change {
  Json document;  // the new document
  Json applied;   // the members as stored (secrets dropped, texts trimmed): for the audit trail
};
// Applies a change (top-level members replace the stored ones). Secrets are dropped; every
// member is checked first: ranges are answered as ValidationError (all faults at once, located
// as ["body", "settings", ...]); other refusals throw InvalidArgument in Japanese. Fully
// automatic sending is never switched on here, only off.
Change apply_change(const Json& current, Json incoming);

// The typed confirmation that switches fully automatic sending on.
inline constexpr const char* AUTO_CONFIRM_TEXT = "完全自動送信を有効にします";

}  // namespace voramo::app_settings
