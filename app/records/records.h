// What has been recorded, read back for the user: runs and their send results, the sending
// history with its filters and CSV, the dashboard figures, the suppression list with its CSV,
// the audit trail, the database backup and the evidence files. Every query of these screens
// lives here; the HTTP handlers only parse and shape.
#pragma once
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_settings.h"
#include "app/base/models.h"
#include "app/rules/business_calendar.h"
#include "platform/json.h"

namespace voramo::records {

// ---- shapes ------------------------------------------------------------------------------------

// The send result object, keys in the order the API documents.
Json send_result_dict(const models::SendResult& r);

// ---- runs and history --------------------------------------------------------------------------

std::vector<models::Run> list_runs(models::Session& s, long long limit);
std::optional<models::Run> get_run(models::Session& s, long long run_id);
std::vector<models::SendResult> run_results(models::Session& s, long long run_id);

// A date (2025-03-31 or 2025/3/31, as the screens write it) or an ISO 8601 date and time as
// the stored UTC time text; nullopt when unparseable. A time without an offset is a wall-clock
// time of `zone` (UTC when absent); "Z" or "+09:00" say their own. With `next_day`, one day
// later (a date then covers its whole day).
std::optional<std::string> parse_bound(std::string_view text, bool next_day,
                                       const calendar::CalendarConfig* zone = nullptr);

struct HistoryFilter {
  std::string company;    // contained in the stored company name
  std::string date_from;  // stored time text, inclusive; empty for none
  std::string date_to;    // stored time text, inclusive; empty for none
  std::string method, result;
  std::optional<long long> run_id;
  std::optional<bool> dry_run;
  std::string reason_code;  // equal; empty for any
  std::string reply;        // "any", "none", "review" or a reply class code; empty for any
  std::string desktop_user; // equal; empty for anyone's
  long long offset = 0;
  long long limit = 100;
};

struct HistoryPage {
  long long total = 0;
  std::vector<models::SendResult> results;  // newest first
};

HistoryPage history(models::Session& s, const HistoryFilter& filter);

// The send results the filter selects (paging ignored), in ascending id, as the history CSV:
// BOM, CR LF rows, quoting where needed, spreadsheet formulas neutralised; Japanese labels
// beside the codes, times in `zone` and in UTC.
std::string history_csv(models::Session& s, const HistoryFilter& filter, const calendar::CalendarConfig& zone);

// ---- dashboard ---------------------------------------------------------------------------------

// The dashboard object under the application settings.
Json dashboard(models::Session& s, const app_settings::AppSettings& app, bool emergency_stop);

// Why nothing (or less) was sent today, in the settings' zone: skips and refusals recorded
// since the day began and runs stopped by a rule, counted by reason code, most first:
// [{"code", "label", "count"}].
Json reasons_today(models::Session& s, const app_settings::AppSettings& app, clock::TimePoint now = clock::utcnow());

// Per calendar day in the calendar's zone, the last `days` days up to today:
// {"timezone", "days": [{"date", "success", ..., "email", "form", "total"}]} oldest first.
Json daily(models::Session& s, int days, const calendar::CalendarConfig& cal, clock::TimePoint now = clock::utcnow());

// ---- suppression list --------------------------------------------------------------------------

Json suppression_entry_dict(const models::SuppressionEntry& e);
std::vector<models::SuppressionEntry> list_suppression(models::Session& s);
// Deletes the entry, audits it and judges again the companies it covered; false when there is
// none. Does not commit.
bool delete_suppression(models::Session& s, long long id);

struct SuppressionImport {
  long long added = 0;
  long long existing = 0;  // already on the list (same kind and value, ignoring case)
  long long refused = 0;
  std::vector<std::string> errors;  // "N 行目: ..." in file order
  std::vector<std::string> notes;   // "N 行目: ..." for values rewritten (a web address cut to its domain)
  long long rejudged = 0;           // stored companies judged again because a new entry covers them
};
// Rows of kind,value,reason (a header row is recognised and skipped). Does not commit.
SuppressionImport import_suppression(models::Session& s, std::string_view csv_text);
// The list as CSV (BOM, CR LF), oldest first, importable again.
std::string suppression_csv(models::Session& s);

// ---- audit trail -------------------------------------------------------------------------------

struct AuditPage {
  long long total = 0;
  std::vector<Json> logs;  // {"id", "at", "actor", "action", "detail"}, newest first
};
// Every desktop user the records name (send results, suppression entries, audit lines), sorted;
// this desktop's own among them.
std::vector<std::string> desktop_users(models::Session& s);
// The display name each desktop user chose in their sender profile, by user; users without one
// are absent.
std::map<std::string, std::string> desktop_user_names(models::Session& s);
// Records (or, when empty, forgets) the display name of this desktop's user.
void name_desktop_user(models::Session& s, const std::string& display_name);

// `actor` non-empty: only that actor's lines.
AuditPage audit_logs(models::Session& s, long long limit, long long offset = 0, const std::string& actor = "");

// ---- backup ------------------------------------------------------------------------------------

struct Backup {
  std::filesystem::path path;
  long long size = 0;
};
// Copies the database file `db_path` beside itself as backup_<local stamp>_<name> through
// SQLite's online backup, consistent while other connections write. Throws sqlite::Error.
Backup backup_database(const std::filesystem::path& db_path, clock::TimePoint now = clock::utcnow());

// ---- evidence files ----------------------------------------------------------------------------

enum class EvidenceStatus { kFound, kOutside, kNotFound };
struct EvidenceFile {
  EvidenceStatus status = EvidenceStatus::kNotFound;
  std::filesystem::path path;  // resolved; set when found
};
// Resolves `requested` (symbolic links followed) and accepts it only when it is a regular file
// at or below `evidence_dir` (also resolved), compared by whole path components.
EvidenceFile find_evidence(const std::filesystem::path& evidence_dir, std::string_view requested);
// Content type of an evidence file by its extension; anything unknown is served as bytes.
std::string evidence_content_type(const std::filesystem::path& p);

}  // namespace voramo::records
