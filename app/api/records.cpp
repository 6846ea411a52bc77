/*
 * HTTP handlers for records and status, each opening its own database session and answering with
 * JSON, CSV or file bytes. Query values go through the q helpers with their defaults and bounds.
 * The history page and its CSV share one filter builder, which reads dates in the zone of the
 * stored app settings. Backup and evidence use the filesystem. Backup is refused unless the
 * database URL is SQLite, and it audits the copy it makes. Evidence is served only when
 * records::find_evidence does not report the path as outside the evidence directory.
 */
#include "app/api/records.h"

#include <fstream>
#include <sstream>

#include "app/base/app_settings.h"
#include "app/rules/business_calendar.h"
#include "app/base/config.h"
#include "app/base/desktop_user.h"
#include "app/rules/legal_basis.h"
#include "platform/timezone.h"
#include "app/rules/limits.h"
#include "app/campaigns/runner.h"
#include "app/api/campaigns.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "app/records/records.h"
#include "app/records/replies.h"

namespace voramo::api {

namespace q = query;

namespace {

// Health and the dashboard both take the stop flag from the campaign runner.
bool emergency_stop_set() { return runner::CampaignRunner::emergency_stopped(); }

// Converts send results to their dicts, keeping their order.
Json results_json(const std::vector<models::SendResult>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(records::send_result_dict(r));
  return out;
}

}  // namespace

Reply health(Request&) {
  const auto settings = config::get_settings();
  auto s = models::session_scope();
  const auto app = app_settings::load(s);
  Json out = Json::object();
  out["status"] = "ok";
  out["time"] = clock::iso_utc(clock::utcnow_text());
  out["mode"] = app_settings::code(app.mode);
  out["default_dry_run"] = settings->default_dry_run;
  out["emergency_stop"] = emergency_stop_set();
  // Only the "configured" member of the public settings dict is exposed.
  out["configured"] = settings->public_dict()["configured"];
  out["smtp"] = config::smtp_config_status();
  // The remaining count is worked out from the rate in the stored app settings, within this
  // session.
  out["remaining_today"] = safety::remaining_today(s, app.rate);
  return Reply::json(out);
}

Reply list_runs(Request& r) {
  // limit defaults to 50, with bounds 1 to 500.
  const long long limit = q::integer(r, "limit", 50, 1, 500);
  auto s = models::session_scope();
  Json runs = Json::array();
  for (const auto& run : records::list_runs(s, limit)) runs.push_back(run_dict(run));
  return Reply::json(Json{{"runs", runs}});
}

Reply get_run(Request& r) {
  const long long id = r.path_int("run_id");
  auto s = models::session_scope();
  const auto run = records::get_run(s, id);
  // An unknown run id answers 404 before its results are read.
  if (!run) _err(404, "実行が見つかりません");
  Json out = Json::object();
  out["run"] = run_dict(*run);
  out["results"] = results_json(records::run_results(s, id));
  return Reply::json(out);
}

namespace {

// The filters of the history screen, shared by its page and its CSV. Dates are days of the
// settings' zone, the zone the screen shows its times in.
records::HistoryFilter history_filter(Request& r, const calendar::CalendarConfig& zone) {
  records::HistoryFilter f;
  f.company = q::textual(r, "company");
  const std::string from = q::textual(r, "date_from"), to = q::textual(r, "date_to");
  if (!from.empty()) {
    // The second argument is false for date_from and true for date_to, marking a lower and an
    // upper bound in the settings' zone. A text that does not parse is refused with 400.
    const auto b = records::parse_bound(from, false, &zone);
    if (!b) _err(400, "date_from の形式が不正です（例: 2025-03-31 または 2025/03/31）");
    f.date_from = *b;
  }
  if (!to.empty()) {
    const auto b = records::parse_bound(to, true, &zone);
    if (!b) _err(400, "date_to の形式が不正です（例: 2025-03-31 または 2025/03/31）");
    f.date_to = *b;
  }
  f.method = q::textual(r, "method");
  f.result = q::textual(r, "result");
  f.run_id = q::optional_integer(r, "run_id");
  f.dry_run = q::boolean(r, "dry_run");
  f.reason_code = q::textual(r, "reason_code");
  f.reply = q::textual(r, "reply");
  f.desktop_user = q::textual(r, "desktop_user");
  // The reply filter is checked only after all texts are read. A value it does not accept is a
  // query fault of kind enum.
  if (!records::valid_reply_filter(f.reply)) q::fault("reply", "返信の絞り込みの値が不正です", "enum");
  // offset has no upper bound. limit defaults to 100, with bounds 1 to 1000.
  f.offset = q::integer(r, "offset", 0, 0, std::nullopt);
  f.limit = q::integer(r, "limit", 100, 1, 1000);
  return f;
}

}  // namespace

Reply get_history(Request& r) {
  auto s = models::session_scope();
  // The zone is read in the same session that runs the history query.
  const records::HistoryFilter f = history_filter(r, app_settings::load(s).calendar);
  const auto page = records::history(s, f);
  Json out = Json::object();
  out["total"] = page.total;
  out["offset"] = f.offset;
  out["results"] = results_json(page.results);
  // Beside each address written to: where it was published, when the website reading found it.
  for (size_t i = 0; i < page.results.size(); ++i)
    out["results"][i]["legal_basis"] = legal_basis::for_send(s, page.results[i]);
  // Beside each send: the answer it got, the most telling first.
  std::vector<long long> ids;
  // A result without an id is looked up as 0, so it gets a mark only if 0 is a key of the marks.
  for (const auto& res : page.results) ids.push_back(res.id.value_or(0));
  const auto marks = records::reply_marks(s, ids);
  for (size_t i = 0; i < page.results.size(); ++i) {
    auto it = marks.find(page.results[i].id.value_or(0));
    // A send without a mark gets a JSON null rather than a missing key.
    out["results"][i]["reply"] = it == marks.end() ? Json(nullptr) : it->second;
  }
  return Reply::json(out);
}

Reply export_history(Request& r) {
  auto s = models::session_scope();
  const auto zone = app_settings::load(s).calendar;
  // The CSV uses the same filter as the page, including offset and limit, and is given the same
  // zone.
  Reply reply = Reply::bytes(records::history_csv(s, history_filter(r, zone), zone), "text/csv; charset=utf-8");
  // The header makes the browser save the answer as history.csv instead of showing it.
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"history.csv\"");
  return reply;
}

Reply get_dashboard(Request&) {
  auto s = models::session_scope();
  return Reply::json(records::dashboard(s, app_settings::load(s), emergency_stop_set()));
}

Reply get_dashboard_daily(Request& r) {
  // days defaults to 30, with bounds 1 to 366.
  const long long days = q::integer(r, "days", 30, 1, 366);
  auto s = models::session_scope();
  return Reply::json(records::daily(s, static_cast<int>(days), app_settings::load(s).calendar));
}

Reply get_desktop_users(Request&) {
  auto s = models::session_scope();
  Json out = Json::object();
  out["current"] = desktop::user();
  out["users"] = records::desktop_users(s);
  Json names = Json::object();
  // Names are returned as an object keyed by desktop user.
  for (const auto& [user, name] : records::desktop_user_names(s)) names[user] = name;
  out["names"] = names;
  return Reply::json(out);
}

Reply get_audit_logs(Request& r) {
  const long long limit = q::integer(r, "limit", 200, 1, 1000);
  const long long offset = q::integer(r, "offset", 0, 0, std::nullopt);
  // The actor filter is trimmed, so a value of only spaces becomes empty.
  const std::string actor = text::trim(q::textual(r, "actor"));
  auto s = models::session_scope();
  const auto page = records::audit_logs(s, limit, offset, actor);
  Json out = Json::object();
  out["logs"] = page.logs;
  out["total"] = page.total;
  out["offset"] = offset;
  return Reply::json(out);
}

Reply post_backup(Request&) {
  const std::string url = config::get_settings()->database_url;
  const std::string prefix = "sqlite:///";
  if (!text::starts_with(url, prefix)) _err(400, "チームで共有するデータベース（PostgreSQL）のバックアップは、データベースサーバーの側で取ってください（pg_dump など）");
  const std::filesystem::path db = url.substr(prefix.size());
  std::error_code ec;
  // The error_code overload keeps a filesystem error from throwing. An empty path, a path that is
  // not a regular file, or an error all answer 404.
  if (db.empty() || !std::filesystem::is_regular_file(db, ec)) _err(404, "データベースファイルが見つかりません");

  const auto backup = records::backup_database(db);
  auto s = models::session_scope();
  // The audit entry is written after the backup exists and records its path.
  models::audit(s, "app.backup", Json{{"path", backup.path.string()}});
  s.commit();
  Json out = Json::object();
  out["path"] = backup.path.string();
  out["size"] = backup.size;
  return Reply::json(out);
}

Reply get_evidence(Request& r) {
  const auto raw = r.query("path");
  // An absent path parameter is a missing-field fault. An empty one still goes on to the lookup.
  if (!raw) q::fault("path", "必須項目です", "missing");
  const auto found = records::find_evidence(config::dirs().evidence_dir, *raw);
  // kOutside answers 403 and kNotFound answers 404. Any other status goes on to read the file.
  if (found.status == records::EvidenceStatus::kOutside) _err(403, "証跡ディレクトリ外のファイルにはアクセスできません");
  if (found.status == records::EvidenceStatus::kNotFound) _err(404, "ファイルが見つかりません");
  std::ifstream in(found.path, std::ios::binary);
  // A file that cannot be opened also answers 404.
  if (!in) _err(404, "ファイルが見つかりません");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  Reply reply = Reply::bytes(bytes.str(), records::evidence_content_type(found.path));
  // nosniff holds the browser to the content type chosen from the path.
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace voramo::api
