/*
 * Campaign operations over one models::Session: creation screens each chosen company with the
 * safety rules and stores the ones not blocked as pending targets, approval and edits move target
 * statuses, and start, stop and emergency stop drive the process-wide runner registry. Each
 * function that writes ends with an audit entry and a single commit of everything it changed.
 * to_approval and start_run share one mutex, so the test that no runner of the campaign is alive
 * and the change that follows it cannot interleave with another start. The read functions never
 * write and batch their company lookups.
 */
#include "app/campaigns/campaigns.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "app/campaigns/runner.h"
#include "app/base/errors.h"
#include "app/base/reason_codes.h"
#include "app/rules/safety.h"
#include "app/sending/emergency.h"
#include "app/sending/send_journal.h"

namespace voramo::campaigns {

namespace {

const char* const NOT_FOUND = "キャンペーンが見つかりません";

[[noreturn]] void refuse(int status, const std::string& detail) { throw ApiError(status, detail); }

// Serialises the test "is a runner alive" with the registration of the next one.
std::mutex& start_section() {
  // A function-local static, built on first use and shared by to_approval and start_run.
  static std::mutex mu;
  return mu;
}

// `where` is appended after the fixed status test, so it must start with " AND" or be empty; its
// params follow message and finished_at. stop passes " AND campaign_id = ?" with {id}, giving
// {message, now, id}.
void set_running_runs_stopped(models::Session& s, const std::string& where, const std::vector<sqlite::Value>& params,
                              const std::string& message) {
  std::vector<sqlite::Value> all = {message, clock::utcnow_text()};
  all.insert(all.end(), params.begin(), params.end());
  s.exec("UPDATE runs SET status = 'stopped', message = ?, finished_at = ? WHERE status = 'running'" + where, all);
}

}  // namespace

Created create(models::Session& s, const Json& body, bool auto_send_enabled) {
  // Missing mode means dry_run; auto is refused unless the application setting allows it, before
  // anything is stored.
  const std::string mode = body.value("mode", "dry_run");
  if (mode == "auto" && !auto_send_enabled)
    refuse(400, "完全自動送信が有効化されていません。システム設定で有効化してください。");

  // The defaults are written into settings_json, so the runner later reads concrete values rather
  // than its own fallbacks.
  Json settings = Json::object();
  settings["sender_profile"] = body.value("sender_profile", Json::object());
  settings["rate"] = body.value("rate", Json::object());
  settings["priority"] = body.value("priority", "email_first");
  settings["dedupe_days"] = body.value("dedupe_days", 90);
  settings["form_max_chars"] = body.value("form_max_chars", 500);
  settings["tone"] = body.value("tone", "丁寧");

  Created out;
  out.campaign.name = body.value("name", "");
  out.campaign.mode = mode;
  out.campaign.status = "draft";
  out.campaign.settings_json = json::dumps(settings);
  models::insert(s, out.campaign);

  // The suppression list is loaded once and used for every company of the request.
  const auto lookup = safety::load_suppression(s);
  safety::EvaluateOptions eo;
  eo.priority = settings["priority"].get<std::string>();
  eo.dedupe_days = settings["dedupe_days"].get<long long>();
  eo.allow_unknown_info = true;
  // Repeated ids are taken once: [3, 3, 5] gives at most two targets, and the second 3 is neither
  // added nor reported as skipped.
  std::set<long long> seen;
  for (const auto& v : body.value("company_ids", Json::array())) {
    const long long id = v.get<long long>();
    if (!seen.insert(id).second) continue;
    const auto company = models::get<models::Company>(s, id);
    if (!company) {
      // No name here, since no company record exists for the id.
      out.skipped.push_back({id, std::nullopt, "企業が見つかりません", reasons::COMPANY_MISSING});
      continue;
    }
    const auto verdict = safety::evaluate_company(s, *company, lookup, eo);
    // Only a blocked verdict skips; any other status, review included, still becomes a pending
    // target.
    if (verdict.status == safety::STATUS_BLOCKED) {
      out.skipped.push_back({id, company->name, verdict.reason_text(), verdict.code});
      continue;
    }
    models::CampaignTarget t;
    t.campaign_id = out.campaign.id;
    t.company_id = id;
    t.send_method = verdict.method;
    // Only the chosen channel's destination is copied; approve fixes it again from the company's
    // current data.
    if (verdict.method == safety::METHOD_EMAIL) t.to_address = company->email;
    if (verdict.method == safety::METHOD_FORM) t.form_url = company->contact_form_url;
    t.status = "pending";
    models::insert(s, t);
    ++out.added;
  }
  // With nothing added (an empty list, or every company blocked) the campaign stays a draft.
  if (out.added > 0) {
    out.campaign.status = "ready";
    models::update_columns(s, out.campaign, {"status"});
  }
  Json detail = Json::object();
  detail["campaign_id"] = *out.campaign.id;
  detail["mode"] = mode;
  detail["added"] = out.added;
  detail["skipped"] = out.skipped.size();
  models::audit(s, "campaign.create", detail);
  s.commit();
  return out;
}

models::Campaign require(models::Session& s, long long campaign_id) {
  auto c = models::get<models::Campaign>(s, campaign_id);
  if (!c) refuse(404, NOT_FOUND);
  return *c;
}

std::vector<models::Campaign> list(models::Session& s) { return models::select<models::Campaign>(s, "ORDER BY id DESC"); }

Detail detail(models::Session& s, long long campaign_id) {
  // The campaign's companies in one query, not one per target: the screen polls this while it runs.
  std::unordered_map<long long, models::Company> companies;
  // One query for all companies of the campaign; targets are then matched through the map.
  for (auto& co : models::select<models::Company>(
           s, "WHERE id IN (SELECT company_id FROM campaign_targets WHERE campaign_id = ?)", {campaign_id}))
    companies.emplace(*co.id, std::move(co));
  Detail out;
  for (auto& t : models::select<models::CampaignTarget>(s, "WHERE campaign_id = ? ORDER BY id", {campaign_id})) {
    models::Company company;
    // A target with no company id looks up 0, and one whose company is gone gets an empty record
    // carrying only its id.
    if (auto found = companies.find(t.company_id.value_or(0)); found != companies.end()) company = found->second;
    else company.id = t.company_id;
    out.targets.push_back({std::move(t), std::move(company)});
  }
  out.runs = runs(s, campaign_id);
  return out;
}

TargetPage target_page(models::Session& s, long long campaign_id, const TargetQuery& q) {
  std::string where = "WHERE campaign_id = ?";
  std::vector<sqlite::Value> params{campaign_id};
  // Empty filter values add no condition; column names come only from the literals below, values
  // always go through placeholders.
  auto add = [&](const std::string& column, const std::string& value) {
    if (value.empty()) return;
    where += " AND " + column + " = ?";
    params.emplace_back(value);
  };
  // "pending" also matches a missing status, as status_counts reports a null status as pending.
  if (q.status == "pending") where += " AND (status = 'pending' OR status IS NULL)";
  else add("status", q.status);
  add("send_method", q.method);
  add("reason_code", q.reason_code);
  if (!q.name.empty()) {
    where += " AND company_id IN (SELECT id FROM companies WHERE instr(name, ?) > 0)";
    params.emplace_back(q.name);
  }
  TargetPage out;
  // The total uses the filters but not LIMIT and OFFSET, so it is the same on every page.
  out.total = s.count("SELECT COUNT(*) FROM campaign_targets " + where, params);
  auto page_params = params;
  // Limit before offset, in the order of "LIMIT ? OFFSET ?".
  page_params.emplace_back(q.limit);
  page_params.emplace_back(q.offset);
  auto rows = models::select<models::CampaignTarget>(s, where + " ORDER BY id LIMIT ? OFFSET ?", page_params);
  // The page's companies in one query.
  std::unordered_map<long long, models::Company> companies;
  // No company query for an empty page.
  if (!rows.empty()) {
    std::string ids;
    std::vector<sqlite::Value> id_params;
    for (const auto& t : rows) {
      // One placeholder per row: three rows give "?, ?, ?"; a company on several rows just repeats
      // its id.
      ids += ids.empty() ? "?" : ", ?";
      id_params.emplace_back(t.company_id.value_or(0));
    }
    for (auto& co : models::select<models::Company>(s, "WHERE id IN (" + ids + ")", id_params))
      companies.emplace(*co.id, std::move(co));
  }
  for (auto& t : rows) {
    models::Company company;
    if (auto found = companies.find(t.company_id.value_or(0)); found != companies.end()) company = found->second;
    else company.id = t.company_id;
    out.targets.push_back({std::move(t), std::move(company)});
  }
  return out;
}

ApprovalCounts approval_counts(models::Session& s, long long campaign_id) {
  // The CASE order decides: sending or sent counts as done, approved and rejected as themselves,
  // and only then a missing body as unwritten, so an approved target without a body counts as
  // approved.
  auto st = s.prepare(
      "SELECT CASE WHEN status IN ('sent', 'sending') THEN 'done' WHEN status IN ('approved', 'rejected') THEN status "
      "WHEN body IS NULL THEN 'unwritten' ELSE 'pending' END, COUNT(*) FROM campaign_targets WHERE campaign_id = ? "
      "GROUP BY 1");
  st.bind(1, sqlite::Value(campaign_id));
  ApprovalCounts out;
  while (st.step()) {
    const std::string kind = st.get_text(0);
    // GROUP BY 1 yields each kind once, so each slot is assigned, not added to; any other kind
    // lands in pending.
    long long& slot = kind == "done"       ? out.done
                      : kind == "approved" ? out.approved
                      : kind == "rejected" ? out.rejected
                      : kind == "unwritten" ? out.unwritten
                                            : out.pending;
    slot = st.get_int(1);
  }
  return out;
}

std::vector<models::Run> runs(models::Session& s, long long campaign_id) {
  return models::select<models::Run>(s, "WHERE campaign_id = ? ORDER BY id DESC", {campaign_id});
}

std::vector<models::SendResult> latest_attempts(models::Session& s, long long campaign_id, int count) {
  // Attempts of every run of the campaign, mixed, newest result row first.
  return models::select<models::SendResult>(
      s, "WHERE run_id IN (SELECT id FROM runs WHERE campaign_id = ?) ORDER BY id DESC LIMIT ?",
      {campaign_id, static_cast<long long>(count)});
}

long long count_with_status(models::Session& s, long long campaign_id, const std::string& status) {
  return s.count("SELECT COUNT(*) FROM campaign_targets WHERE campaign_id = ? AND status = ?", {campaign_id, status});
}

long long count_with_method(models::Session& s, long long campaign_id, const std::string& method) {
  return s.count("SELECT COUNT(*) FROM campaign_targets WHERE campaign_id = ? AND send_method = ?", {campaign_id, method});
}

std::vector<std::pair<std::string, long long>> status_counts(models::Session& s, long long campaign_id) {
  auto st = s.prepare(
      "SELECT COALESCE(status, 'pending'), COUNT(*) FROM campaign_targets WHERE campaign_id = ? GROUP BY 1 ORDER BY 1");
  st.bind(1, sqlite::Value(campaign_id));
  std::vector<std::pair<std::string, long long>> out;
  while (st.step()) out.emplace_back(st.get_text(0), st.get_int(1));
  return out;
}

Approval approve(models::Session& s, long long campaign_id, const std::vector<long long>& target_ids, bool approve,
                 const std::string& approved_by, bool confirm_duplicate_risk) {
  require(s, campaign_id);
  // An empty list selects every target of the campaign.
  const std::set<long long> wanted(target_ids.begin(), target_ids.end());
  Approval out;
  const std::string now = clock::utcnow_text();
  for (auto& t : models::select<models::CampaignTarget>(s, "WHERE campaign_id = ? ORDER BY id", {campaign_id})) {
    if (!wanted.empty() && !wanted.count(*t.id)) continue;
    const std::string status = t.status.value_or("");
    // Targets being sent or already sent are never changed or counted.
    if (status == "sent" || status == "sending") continue;
    if (approve) {
      // A target without a message is never approved, counted or reported.
      if (!t.body || t.body->empty()) continue;
      // A rejected target is approved again only when exactly one id was asked for; an empty list
      // (all) or ids {4, 7} with 4 rejected leave 4 rejected and count it.
      if (status == "rejected" && wanted.size() != 1) {
        ++out.skipped_rejected;
        continue;
      }
      const auto company = models::get<models::Company>(s, t.company_id.value_or(0));
      // A target whose company is gone is left as it is without being reported.
      if (!company) continue;
      // The approval is for this text to this destination: the runner sends it nowhere else.
      const std::string method = t.send_method.value_or("");
      if (method == safety::METHOD_EMAIL) t.to_address = company->email;
      if (method == safety::METHOD_FORM) t.form_url = company->contact_form_url;
      const models::OptText& destination = method == safety::METHOD_EMAIL ? t.to_address : t.form_url;
      // An earlier send to the company may have arrived: only a person who knows it may send again.
      const bool risky = status == "unknown" || journal::unconfirmed(s, *company, destination.value_or(""));
      if (risky && !confirm_duplicate_risk) {
        out.needs_confirmation.push_back({*t.id, *company->id, company->name});
        continue;
      }
      t.status = "approved";
      t.approved_at = now;
      t.approved_by = approved_by;
      // The confirmation mark lets the runner accept the unconfirmed earlier send; without risk
      // any earlier mark is cleared.
      if (risky) t.resend_confirmed_at = now;
      else t.resend_confirmed_at.reset();
    } else {
      // A rejection needs no message or company and clears every approval field.
      t.status = "rejected";
      t.approved_at.reset();
      t.approved_by.reset();
      t.resend_confirmed_at.reset();
    }
    // The same columns in both branches; on a rejection the destinations are written back
    // unchanged.
    models::update_columns(s, t, {"status", "approved_at", "approved_by", "to_address", "form_url", "resend_confirmed_at"});
    ++out.updated;
  }
  Json detail = Json::object();
  detail["campaign_id"] = campaign_id;
  detail["approve"] = approve;
  detail["count"] = out.updated;
  if (confirm_duplicate_risk) detail["confirm_duplicate_risk"] = true;
  models::audit(s, "campaign.approve", detail);
  s.commit();
  return out;
}

models::Campaign to_approval(models::Session& s, long long campaign_id) {
  // Held so no run can start between the alive test and the mode change.
  std::lock_guard<std::mutex> section(start_section());
  auto c = require(s, campaign_id);
  // A campaign without a stored mode is taken as dry_run.
  if (c.mode.value_or("dry_run") != "dry_run") refuse(409, "テスト用（dry_run）のキャンペーンではありません");
  if (auto r = runner::CampaignRunner::get(campaign_id); r && r->alive())
    refuse(409, "実行中は変更できません。停止するか終わるのを待ってください");
  c.mode = "approval";
  models::update_columns(s, c, {"mode"});
  Json detail = Json::object();
  detail["campaign_id"] = campaign_id;
  detail["from"] = "dry_run";
  detail["to"] = "approval";
  models::audit(s, "campaign.mode", detail);
  s.commit();
  return c;
}

models::CampaignTarget edit_target(models::Session& s, long long campaign_id, long long target_id,
                                   const std::string& subject, const std::string& body) {
  require(s, campaign_id);
  auto t = models::get<models::CampaignTarget>(s, target_id);
  // A target of another campaign gets the same 404 as a missing one.
  if (!t || t->campaign_id != campaign_id) refuse(404, "送信対象が見つかりません");
  const std::string status = t->status.value_or("");
  if (status == "sending") refuse(409, "送信中の対象は編集できません");
  if (status == "sent") refuse(409, "送信済みの対象は編集できません");
  t->subject = subject;
  t->body = body;
  // Only an approved target falls back to pending; rejected and other statuses keep theirs with
  // the new text.
  if (status == "approved") {
    t->status = "pending";
    t->approved_at.reset();
    t->approved_by.reset();
    t->resend_confirmed_at.reset();
  }
  models::update_columns(s, *t, {"subject", "body", "status", "approved_at", "approved_by", "resend_confirmed_at"});
  Json detail = Json::object();
  detail["campaign_id"] = campaign_id;
  detail["target_id"] = target_id;
  // True only when the edit undid an approval.
  detail["reapproval"] = status == "approved";
  models::audit(s, "campaign.target_edit", detail);
  s.commit();
  return *t;
}

long long start_run(models::Session& s, long long campaign_id, const std::string& mode, bool dry_run) {
  std::lock_guard<std::mutex> section(start_section());
  // Checked inside the section, so an emergency stop stored before the lock was taken is seen.
  if (emergency::engaged(s)) refuse(409, emergency::STOPPED_TEXT);
  if (auto r = runner::CampaignRunner::get(campaign_id); r && r->alive())
    refuse(409, "このキャンペーンは既に実行中です");

  models::Run run;
  run.campaign_id = campaign_id;
  run.mode = mode;
  run.status = "running";
  run.dry_run = dry_run;
  run.counters_json = "{}";
  models::insert(s, run);
  Json detail = Json::object();
  detail["campaign_id"] = campaign_id;
  detail["run_id"] = *run.id;
  detail["mode"] = mode;
  detail["dry_run"] = dry_run;
  models::audit(s, "campaign.run", detail);
  // Committed before the thread exists, so the runner's own session finds the run row by its id.
  s.commit();

  auto runner = std::make_shared<runner::CampaignRunner>(campaign_id, *run.id);
  // Registration and start both happen under the lock, so the next start_run sees a live runner.
  runner::CampaignRunner::register_runner(runner);
  runner->start();
  return *run.id;
}

void stop(models::Session& s, long long campaign_id) {
  // Only sets the runner's flag; the statuses below are written while it may still be finishing
  // its current target.
  if (auto r = runner::CampaignRunner::get(campaign_id)) r->stop();
  // The campaign is marked stopped even when no runner is registered.
  s.exec("UPDATE campaigns SET status = 'stopped', updated_at = ? WHERE id = ?", {clock::utcnow_text(), campaign_id});
  set_running_runs_stopped(s, " AND campaign_id = ?", {campaign_id}, "利用者の操作により停止しました");
  Json detail = Json::object();
  detail["campaign_id"] = campaign_id;
  models::audit(s, "campaign.stop", detail);
  s.commit();
}

int emergency_stop(models::Session& s) {
  // Stored first: a runner waiting for the decision section reads it there.
  emergency::engage(s);
  s.commit();
  // Counts every registered runner, including ones whose thread has ended.
  const int n = runner::CampaignRunner::stop_runners();
  // The empty condition stops every running run in the database, of every campaign.
  set_running_runs_stopped(s, "", {}, "緊急停止ボタンにより停止しました");
  // Only campaigns stored as running are changed.
  s.exec("UPDATE campaigns SET status = 'stopped', updated_at = ? WHERE status = 'running'", {clock::utcnow_text()});
  Json detail = Json::object();
  detail["runners"] = n;
  models::audit(s, "app.emergency_stop", detail);
  s.commit();
  return n;
}

void clear_emergency(models::Session& s) {
  // Releasing the stop restarts nothing; runs stopped by it stay stopped.
  emergency::release(s);
  models::audit(s, "app.emergency_stop_clear", Json::object());
  s.commit();
}

}  // namespace voramo::campaigns
