// Builders for campaign tests and benchmarks: companies, campaigns, targets and runs written
// straight into the current database, a complete sender profile, and limits that never wait.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::testing {

// A profile with every required entry.
Json sample_profile();
// Limits open every day and hour, without waits between sends.
Json open_rate(Json overrides = Json::object());
// The application calendar without holidays and breaks, so that tests do not depend on the date.
Json open_calendar();
// Stores open_calendar() in the application settings document of the current database.
void store_open_calendar();
// Stores a member of the application settings document of the current database, as the
// settings screen would ("mode", "auto_send_enabled", ...).
void store_setting(const std::string& key, const Json& value);
// The global mode that lets real sends go out: "approval", or "auto" with fully automatic
// sending switched on (the default), as the user sets it after the typed confirmation.
void allow_real_sending(const std::string& mode = "auto");
// Stores the emergency stop on or off, as its endpoints do (no runner is told).
void store_emergency_stop(bool on);

struct CompanySpec {
  std::string name;
  std::string email;              // empty: none
  std::string form_url;           // empty: none
  std::string corporate_number;   // empty: none
  std::string prefecture = "東京都";
  std::string safety_status = "送信可";
  std::string safety_reason;
};

long long add_company(const CompanySpec& row);
// A campaign with the given mode and settings (sender profile, rate, priority, dedupe days).
long long add_campaign(const std::string& mode, const Json& rate = open_rate(), long long dedupe_days = 90,
                       const std::string& priority = "email_first", const Json& profile = sample_profile());
long long add_target(long long campaign_id, long long company_id, const std::string& status = "pending",
                     const std::string& method = "email", const std::optional<std::string>& body = std::nullopt);
long long add_run(long long campaign_id, const std::string& mode, bool dry_run);
// `n` real mail sends already in the duplicate window, as a busy month leaves them (the
// benchmarks' starting point).
void add_past_real_sends(int n);

models::Run read_run(long long run_id);
models::CampaignTarget read_target(long long target_id);
// Send results of a target (or of the whole database when 0), ascending id.
std::vector<models::SendResult> results_of(long long target_id = 0);

}  // namespace voramo::testing
