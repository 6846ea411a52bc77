/*
 * Turns campaign requests into calls on the campaigns module and shapes the stored campaigns,
 * targets and runs into JSON. Each handler opens its own session; campaign_dict, target_dict and
 * run_dict give the common shapes, with target_row a slimmer table view. Real execution must pass
 * check_execute before a run is started, while a dry run is started without those checks. run_dict
 * consults the live runner so a run whose end was not recorded still shows it.
 */
#include "app/api/campaigns.h"

#include "app/base/app_settings.h"
#include "app/base/desktop_user.h"
#include "app/campaigns/runner.h"
#include "app/campaigns/campaigns.h"
#include "app/base/config.h"
#include "app/messages/disclosure.h"
#include "app/rules/limits.h"
#include "app/rules/safety.h"
#include "app/api/company_json.h"
#include "app/api/settings.h"
#include "app/sending/emergency.h"
#include "app/sending/send_journal.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

Json text_or_null(const models::OptText& v) { return v ? Json(*v) : Json(nullptr); }

// Parses stored JSON text; when the text is absent or does not give an array, the answer is an
// empty array.
Json json_list(const models::OptText& stored) {
  Json v = json::loads(stored.value_or(""), Json::array());
  return v.is_array() ? v : Json::array();
}

// counts holds each status's number of targets and total their sum, e.g. 3 approved and 2 pending
// give a total of 5.
Json campaign_dict(models::Session& s, const models::Campaign& c) {
  Json d = Json::object();
  d["id"] = *c.id;
  d["name"] = c.name;
  d["mode"] = text_or_null(c.mode);
  d["status"] = text_or_null(c.status);
  d["settings"] = c.settings();
  Json counts = Json::object();
  long long total = 0;
  for (const auto& [status, n] : campaigns::status_counts(s, *c.id)) {
    counts[status] = n;
    total += n;
  }
  d["counts"] = counts;
  d["total"] = total;
  d["created_at"] = iso_naive(c.created_at);
  return d;
}

Json target_dict(const models::CampaignTarget& t, const models::Company& company) {
  Json d = Json::object();
  d["id"] = *t.id;
  d["company"] = company_dict(company);
  d["status"] = text_or_null(t.status);
  d["send_method"] = text_or_null(t.send_method);
  // An approved target goes only where it was approved for; the others where the company is now.
  const models::OptText& fixed = t.send_method == "email" ? t.to_address : t.form_url;
  // For example, an approved email target with to_address set shows that address even if the
  // company's email has changed since; a pending one, or an approved one whose fixed value is
  // empty, shows company.email or contact_form_url.
  d["destination"] = text_or_null(t.status == "approved" && fixed && !fixed->empty()
                                      ? fixed
                                      : (t.send_method == "email" ? company.email : company.contact_form_url));
  d["subject"] = text_or_null(t.subject);
  d["body"] = text_or_null(t.body);
  d["subject_options"] = json_list(t.subject_options_json);
  d["evidence"] = json_list(t.evidence_json);
  d["generator"] = text_or_null(t.generator);
  d["skip_reason"] = text_or_null(t.skip_reason);
  d["reason_code"] = text_or_null(t.reason_code);
  d["approved_at"] = iso_naive(t.approved_at);
  d["approved_by"] = text_or_null(t.approved_by);
  return d;
}

// The common answer for a started run: its id, mode and a message for the screen.
Json run_answer(long long run_id, const std::string& mode, const std::string& message) {
  Json out = Json::object();
  out["run_id"] = run_id;
  out["mode"] = mode;
  out["message"] = message;
  return out;
}

// The execution checks, in their order; the first that fails answers.
void check_execute(models::Session& s, const models::Campaign& c, const Json& body) {
  // A campaign without a mode counts as dry_run, which is refused here.
  const std::string mode = c.mode.value_or("dry_run");
  if (mode == "dry_run") _err(400, "このキャンペーンは dry_run です。実送信するにはモードを変更してください。");
  // Auto mode needs the setting that allows it, the risk box sent as exactly true, and the
  // confirmation phrase typed exactly, surrounding spaces aside.
  if (mode == "auto") {
    if (!app_settings::load(s).auto_send_allowed())
      _err(400, "完全自動送信が有効化されていません。システム設定で有効化してください。");
    if (body.value("confirm_understood_risks", Json(false)) != Json(true))
      _err(400, "完全自動送信には警告内容の確認チェックが必要です");
    if (text::trim(body.value("confirm_text", "")) != app_settings::AUTO_CONFIRM_TEXT)
      _err(400, std::string("確認のため「") + app_settings::AUTO_CONFIRM_TEXT + "」と正確に入力してください");
  }
  // The global mode binds every run: with テスト送信のみ nothing real goes out.
  if (app_settings::load(s).mode == app_settings::Mode::DryRun)
    throw ApiError(400, journal::DRY_RUN_MODE_TEXT, reasons::MODE_DRY_RUN);
  // An approval campaign needs at least one approved target to send.
  if (mode == "approval" &&
      campaigns::count_with_status(s, *c.id, "approved") == 0)
    _err(400, "承認済みの送信対象がありません。送信前承認で承認してください。");
  // SMTP and the sender disclosure are checked only when the campaign has email targets, so a
  // form-only campaign passes without them.
  if (campaigns::count_with_method(s, *c.id, safety::METHOD_EMAIL) > 0) {
    const Json status = config::smtp_config_status();
    if (!status.value("configured", false)) {
      std::vector<std::string> missing;
      for (const auto& k : status["missing"]) missing.push_back(k.get<std::string>());
      _err(400, "SMTP 設定が不足しているためメール送信できません: " + text::join(missing, ", "));
    }
    const Json own = c.settings();
    // The campaign's own sender profile is combined with the address now in the app settings; any
    // disclosure item still missing refuses with the disclosure reason code.
    const auto profile = disclosure::with_current_address(
        generator::SenderProfile::from_dict(own.value("sender_profile", Json::object())),
        app_settings::load(s).sender_profile());
    const auto missing = disclosure::sender_disclosure(profile).missing();
    if (!missing.empty()) throw ApiError(400, disclosure::refusal_text(missing), disclosure::REASON_CODE);
  }
  // The rate limit comes last and uses the campaign's own rate settings; a reason from rate_check
  // answers 409.
  const auto rate = safety::RateConfig::from_dict(c.settings().value("rate", Json::object()));
  if (auto reason = safety::rate_check(s, rate)) _err(409, *reason);
}

}  // namespace

// The subject is required and at most 300 characters; the body is required with at least one
// character.
const validation::Schema TargetEdit{
    "TargetEdit",
    {
        [] {
          auto f = validation::required(validation::text("subject", "", "件名"));
          f.max_length = 300;
          return f;
        }(),
        [] {
          auto f = validation::required(validation::text("body", "", "本文"));
          f.min_length = 1;
          return f;
        }(),
    },
    "送信対象の件名・本文の修正",
    nullptr,
};

// Only confirm; campaign_to_approval further requires it to be exactly true.
const validation::Schema ToApproval{
    "ToApproval",
    {validation::boolean("confirm", false, "テスト用から送信前承認への切り替えの確認")},
    "テスト用キャンペーンの送信前承認への切り替え",
    nullptr,
};

// A run without a dry_run value is shown as a dry run.
Json run_dict(const models::Run& run) {
  Json d = Json::object();
  d["id"] = *run.id;
  d["campaign_id"] = run.campaign_id ? Json(*run.campaign_id) : Json(nullptr);
  d["mode"] = text_or_null(run.mode);
  d["status"] = text_or_null(run.status);
  d["dry_run"] = run.dry_run.value_or(true);
  // Counters that are absent, unparsable or not an object are shown as an empty object.
  const Json counters = json::loads(run.counters_json.value_or(""), Json::object());
  d["counters"] = counters.is_object() ? counters : Json::object();
  d["message"] = text_or_null(run.message);
  d["started_at"] = iso_naive(run.started_at);
  d["finished_at"] = iso_naive(run.finished_at);
  d["reason_code"] = text_or_null(run.reason_code);
  // A run whose end the database would not take shows the end its runner holds.
  if (run.status == "running" && run.campaign_id) {
    // The runner's end replaces the stored fields only when the live runner for this campaign
    // holds this same run id; a runner for a newer run leaves this row as stored.
    const auto runner = runner::CampaignRunner::get(*run.campaign_id);
    if (runner && runner->run_id() == *run.id) {
      if (const auto end = runner->unrecorded_end()) {
        d["status"] = end->status;
        d["message"] = end->message;
        d["finished_at"] = iso_naive(end->finished_at);
        d["reason_code"] = end->reason_code;
      }
    }
  }
  return d;
}

// Whether auto sending is allowed is passed to create; each skipped company comes back with its
// reason and code, and its name only when known.
Reply create_campaign(Request& r) {
  auto s = models::session_scope();
  const auto created = campaigns::create(s, r.body, app_settings::load(s).auto_send_allowed());
  Json skipped = Json::array();
  for (const auto& k : created.skipped) {
    Json e = Json::object();
    e["company_id"] = k.company_id;
    if (k.name) e["name"] = *k.name;
    e["reason"] = k.reason;
    e["reason_code"] = k.code;
    skipped.push_back(e);
  }
  Json out = Json::object();
  out["campaign"] = campaign_dict(s, created.campaign);
  out["added"] = created.added;
  out["skipped"] = skipped;
  return Reply::json(out);
}

Reply list_campaigns(Request&) {
  auto s = models::session_scope();
  Json list = Json::array();
  for (const auto& c : campaigns::list(s)) list.push_back(campaign_dict(s, c));
  return Reply::json(Json{{"campaigns", list}});
}

// Answers the campaign with every target in full form and every run.
Reply campaign_detail(Request& r) {
  auto s = models::session_scope();
  const auto c = campaigns::require(s, r.path_int("cid"));
  const auto found = campaigns::detail(s, *c.id);
  Json targets = Json::array();
  for (const auto& t : found.targets) targets.push_back(target_dict(t.target, t.company));
  Json runs = Json::array();
  for (const auto& run : found.runs) runs.push_back(run_dict(run));
  Json out = Json::object();
  out["campaign"] = campaign_dict(s, c);
  out["targets"] = targets;
  out["runs"] = runs;
  return Reply::json(out);
}

Reply dry_run_campaign(Request& r) {
  auto s = models::session_scope();
  const auto c = campaigns::require(s, r.path_int("cid"));
  // A dry run is started with the dry-run flag set, whatever the campaign's mode, and without
  // check_execute.
  const long long run_id = campaigns::start_run(s, *c.id, "dry_run", true);
  return Reply::json(run_answer(run_id, "dry_run", "dry_run を開始しました。外部への送信は行いません。"));
}

Reply approve_campaign(Request& r) {
  auto s = models::session_scope();
  std::vector<long long> ids;
  for (const auto& v : r.body["target_ids"]) ids.push_back(v.get<long long>());
  const bool approve = r.body["approve"].get<bool>();
  // "local-user", the default, is whoever sits at this desktop.
  std::string by = r.body["approved_by"].get<std::string>();
  if (by == "local-user") by = desktop::user();
  // confirm_duplicate_risk defaults to false; targets that need that confirmation come back in
  // needs_confirmation with their company, along with the count of rejected targets skipped.
  const auto done = campaigns::approve(s, r.path_int("cid"), ids, approve, by,
                                       r.body.value("confirm_duplicate_risk", false));
  Json out = Json::object();
  out["updated"] = done.updated;
  out["approve"] = approve;
  Json held = Json::array();
  for (const auto& h : done.needs_confirmation)
    held.push_back(Json{{"target_id", h.target_id}, {"company_id", h.company_id}, {"name", h.name}});
  out["needs_confirmation"] = held;
  out["skipped_rejected"] = done.skipped_rejected;
  return Reply::json(out);
}

// A target as the campaign screen's table shows it: no message body, no evidence, and of the
// company only what the row names.
Json target_row(const models::CampaignTarget& t, const models::Company& company) {
  // The full dictionary is built first and then trimmed, so the row's remaining fields match the
  // full view.
  Json d = target_dict(t, company);
  for (const char* heavy : {"body", "subject_options", "evidence", "generator"}) d.erase(heavy);
  const Json full = d["company"];
  Json slim = Json::object();
  for (const char* k : {"id", "name", "prefecture", "safety_status", "safety_status_code", "safety_reason"})
    slim[k] = full.contains(k) ? full[k] : Json(nullptr);
  d["company"] = slim;
  return d;
}

Reply campaign_targets(Request& r) {
  auto s = models::session_scope();
  const auto c = campaigns::require(s, r.path_int("cid"));
  campaigns::TargetQuery q;
  q.status = text::trim(query::textual(r, "status"));
  q.method = text::trim(query::textual(r, "method"));
  q.reason_code = text::trim(query::textual(r, "reason_code"));
  q.name = text::trim(query::textual(r, "q"));
  // offset defaults to 0 with no upper bound.
  q.offset = query::integer(r, "offset", 0, 0, std::nullopt);
  // The approval screen's view: whole messages with their evidence and company, and the counts
  // over the whole campaign its buttons act on.
  const bool full = query::integer(r, "full", 0, 0, 1) == 1;
  // limit defaults to 50, at most 100 in the full view and 500 otherwise.
  q.limit = query::integer(r, "limit", 50, 1, full ? 100 : 500);
  const auto page = campaigns::target_page(s, *c.id, q);
  Json targets = Json::array();
  for (const auto& t : page.targets)
    targets.push_back(full ? target_dict(t.target, t.company) : target_row(t.target, t.company));
  Json out = Json::object();
  out["targets"] = targets;
  out["total"] = page.total;
  out["offset"] = q.offset;
  out["limit"] = q.limit;
  if (full) {
    const auto n = campaigns::approval_counts(s, *c.id);
    out["approval_counts"] = Json{{"approved", n.approved}, {"pending", n.pending}, {"rejected", n.rejected},
                                  {"unwritten", n.unwritten}, {"done", n.done}};
    out["campaign"] = campaign_dict(s, c);
  }
  return Reply::json(out);
}

// What the screen polls while a run works: the counts, the runs and the latest attempts.
Reply campaign_progress(Request& r) {
  auto s = models::session_scope();
  const auto c = campaigns::require(s, r.path_int("cid"));
  Json runs = Json::array();
  for (const auto& run : campaigns::runs(s, *c.id)) runs.push_back(run_dict(run));
  Json latest = Json::array();
  // The five latest attempts; the error shown prefers error_ja and falls back to error.
  for (const auto& a : campaigns::latest_attempts(s, *c.id, 5)) {
    Json e = Json::object();
    e["target_id"] = a.target_id ? Json(*a.target_id) : Json(nullptr);
    e["company_name"] = text_or_null(a.company_name);
    e["method"] = text_or_null(a.method);
    e["result"] = text_or_null(a.result);
    e["error"] = text_or_null(a.error_ja ? a.error_ja : a.error);
    e["sent_at"] = iso_naive(a.sent_at);
    latest.push_back(e);
  }
  Json out = Json::object();
  out["campaign"] = campaign_dict(s, c);
  out["runs"] = runs;
  out["latest"] = latest;
  return Reply::json(out);
}

Reply campaign_to_approval(Request& r) {
  auto s = models::session_scope();
  // The confirmation must be exactly true, not just truthy, and is checked before anything
  // changes.
  if (r.body.value("confirm", Json(false)) != Json(true))
    _err(400, "送信前承認のキャンペーンに切り替えるには確認が必要です");
  const auto c = campaigns::to_approval(s, r.path_int("cid"));
  Json out = Json::object();
  out["campaign"] = campaign_dict(s, c);
  out["message"] = "送信前承認のキャンペーンに切り替えました。承認済みの文面はそのまま送信できます。";
  return Reply::json(out);
}

Reply execute_campaign(Request& r) {
  auto s = models::session_scope();
  const auto c = campaigns::require(s, r.path_int("cid"));
  // Every execution check must pass before a run is started; the run then takes the campaign's
  // mode with dry run off.
  check_execute(s, c, r.body);
  const std::string mode = c.mode.value_or("dry_run");
  const long long run_id = campaigns::start_run(s, *c.id, mode, false);
  return Reply::json(run_answer(run_id, mode, "本送信を開始しました"));
}

// Asks the campaign to stop and answers that no new sending starts.
Reply stop_campaign(Request& r) {
  auto s = models::session_scope();
  campaigns::stop(s, r.path_int("cid"));
  Json out = Json::object();
  out["stopped"] = true;
  out["message"] = "停止しました。新しい送信は開始されません。";
  return Reply::json(out);
}

Reply edit_target(Request& r) {
  auto s = models::session_scope();
  const auto t = campaigns::edit_target(s, r.path_int("cid"), r.path_int("tid"), r.body["subject"].get<std::string>(),
                                        r.body["body"].get<std::string>());
  models::Company company;
  // When the company row is gone, the target is shown with an empty company holding only its id.
  if (auto found = models::get<models::Company>(s, t.company_id.value_or(0))) company = *found;
  else company.id = t.company_id;
  return Reply::json(Json{{"target", target_dict(t, company)}});
}

Reply emergency_stop(Request&) {
  auto s = models::session_scope();
  // n is the number of runners the emergency stop halted.
  const int n = campaigns::emergency_stop(s);
  Json out = Json::object();
  out["stopped_runners"] = n;
  out["emergency_stop"] = true;
  out["message"] = "緊急停止しました。すべての送信を止め、新規実行を禁止しています。";
  return Reply::json(out);
}

Reply emergency_stop_clear(Request&) {
  auto s = models::session_scope();
  campaigns::clear_emergency(s);
  return Reply::json(Json{{"emergency_stop", false}});
}

// Lists every live runner with its campaign's name, null when the campaign row no longer exists,
// alongside whether the emergency stop is engaged.
Reply emergency_state(Request&) {
  auto s = models::session_scope();
  Json running = Json::array();
  for (const auto& runner : runner::CampaignRunner::alive_runners()) {
    Json e = Json::object();
    e["campaign_id"] = runner->campaign_id();
    e["run_id"] = runner->run_id();
    const auto c = models::get<models::Campaign>(s, runner->campaign_id());
    e["name"] = c ? Json(c->name) : Json(nullptr);
    running.push_back(e);
  }
  Json out = Json::object();
  out["emergency_stop"] = emergency::engaged(s);
  out["running"] = running;
  return Reply::json(out);
}

}  // namespace voramo::api
