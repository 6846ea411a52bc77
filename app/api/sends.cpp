/*
 * Sends one message to one company, by mail or through its contact form, either as a dry run or
 * for real. Each send starts with _guard, which loads the company and settings and refuses, in a
 * fixed order, on emergency stop, send mode, a blocked safety verdict or the rate limits. A dry
 * run commits, calls the sender with dry_run set, then inserts a manual Run and a SendResult. A
 * real send lets journal::open create the Run and the open row inside its decision, delivers the
 * message, then closes the row, or calls close_after_error when delivery throws. Completed sends
 * are audited and committed. send_verdict and send_smtp_test never write a send row.
 */
#include "app/api/sends.h"

#include <filesystem>

#include "app/base/app_settings.h"
#include "app/campaigns/runner.h"
#include "app/base/config.h"
#include "app/messages/disclosure.h"
#include "app/base/errors.h"
#include "app/sending/form_sender.h"
#include "app/messages/generator.h"
#include "app/rules/limits.h"
#include "app/sending/bounce_guard.h"
#include "app/sending/mailer.h"
#include "app/sending/recipient_check.h"
#include "app/api/company_json.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "app/rules/safety.h"
#include "app/sending/send_journal.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

// Joins the names listed under "missing" with ", ". For example, entries "a" and "b" produce "SMTP
// 設定が不足しています: a, b".
std::string missing_settings_text(const Json& status) {
  std::vector<std::string> missing;
  for (const auto& k : status["missing"]) missing.push_back(k.get<std::string>());
  return "SMTP 設定が不足しています: " + text::join(missing, ", ");
}

// Holds what _guard hands back: a copy of the company, its fresh verdict and one settings
// snapshot. Every later step of the same request reads from this snapshot instead of loading the
// settings again.
struct Checked {
  models::Company company;
  safety::SafetyVerdict verdict;
  app_settings::AppSettings settings;
};

// The single-send guard, in its order; answers the refusal itself.
Checked _guard(models::Session& s, long long company_id, bool dry_run) {
  auto company = models::get<models::Company>(s, company_id);
  if (!company) _err(404, "企業が見つかりません");
  Checked g{*company, {}, app_settings::load(s)};
  // The emergency stop, dry_run mode and a missing auto-send permission only stop real sends. A
  // dry run gets past them and can still preview during an emergency stop.
  if (!dry_run) {
    // The emergency stop halts every send, direct ones included, until it is cleared.
    if (runner::CampaignRunner::emergency_stopped())
      _err(409, "緊急停止中です。システム設定で解除してから実行してください。");
    if (g.settings.mode == app_settings::Mode::DryRun)
      _err(400, "現在 dry_run モードのため実送信できません。モードを変更してください。");
    if (g.settings.mode == app_settings::Mode::Auto && !g.settings.auto_send_allowed())
      _err(400, "完全自動送信が有効化されていません");
  }
  safety::EvaluateOptions opts;
  opts.priority = g.settings.priority;
  opts.dedupe_days = g.settings.dedupe_days;
  // send_verdict leaves this option at its default, so the verdict answered there can differ from
  // the one a send reaches.
  opts.allow_unknown_info = true;
  g.verdict = safety::evaluate_company(s, g.company, safety::load_suppression(s), opts);
  // Only the blocked status refuses here; every other status lets the send go on.
  if (g.verdict.status == safety::STATUS_BLOCKED)
    _err(409, "安全判定により送信できません: " + text::join(g.verdict.reasons, " / "));
  // A fault in the rate settings refuses dry runs too, while the actual rate count is only checked
  // for real sends.
  if (g.settings.rate_fault) _err(400, *g.settings.rate_fault);
  if (!dry_run) {
    if (auto reason = safety::rate_check(s, g.settings.rate)) _err(409, *reason);
  }
  return g;
}

// Only an integer campaign_id that names no campaign gives 404. An absent or non-integer value
// passes, and campaign_of then leaves the run without a campaign.
void _check_campaign(models::Session& s, const Json& body) {
  if (body.contains("campaign_id") && body["campaign_id"].is_number_integer() &&
      !models::get<models::Campaign>(s, body["campaign_id"].get<long long>()))
    _err(404, "キャンペーンが見つかりません");
}

models::OptInt campaign_of(const Json& body) {
  if (body.contains("campaign_id") && body["campaign_id"].is_number_integer()) return body["campaign_id"].get<long long>();
  return std::nullopt;
}

// Builds a run that is already finished, with mode "manual", status "done" and finished_at set to
// now. counters must be JSON text such as {"sent": 0}.
models::Run one_off_run(const Json& body, bool dry_run, const std::string& counters) {
  models::Run run;
  run.campaign_id = campaign_of(body);
  run.mode = "manual";
  run.status = "done";
  run.dry_run = dry_run;
  run.counters_json = counters;
  run.finished_at = clock::utcnow_text();
  return run;
}


// Maps an empty string to a null column, so an empty message_id or error from the sender is stored
// as absent.
models::OptText non_empty(const std::string& v) { return v.empty() ? models::OptText{} : models::OptText{v}; }

// Whitespace-only text counts as missing, so "  " gives false. Callers still use the untrimmed
// value afterwards.
bool has_text(const models::OptText& v) { return v && !text::trim(*v).empty(); }

// Takes subject and body straight from the validated request body. This draft is the row the
// dry-run insert or the journal later completes.
models::SendResult draft_row(const models::Company& c, const char* method, const std::string& destination,
                             const Json& body) {
  models::SendResult row;
  row.company_id = c.id;
  row.company_name = c.name;
  row.method = method;
  row.destination = destination;
  row.subject = body["subject"].get<std::string>();
  row.body = body["body"].get<std::string>();
  row.retry_count = 0;
  return row;
}

// Opens the journal row of a real send; the one-off run is created inside the decision, so a
// refused send stores nothing. Answers 409 with the reason when the send may not happen.
models::SendResult open_journal(models::Session& s, const Checked& g, models::SendResult draft, const Json& body,
                                const std::string& counters, long long& run_id) {
  journal::OpenOptions jo;
  jo.rate = g.settings.rate;
  jo.dedupe_days = g.settings.dedupe_days;
  // Runs inside the journal's own session, only once it has decided to open the row. run_id is
  // captured by reference so the caller can later set the run's counters.
  jo.before_insert = [&](models::Session& inner, models::SendResult& row) {
    models::Run run = one_off_run(body, false, counters);
    models::insert(inner, run);
    row.run_id = run.id;
    run_id = *run.id;
  };
  journal::Decision d = journal::open(s, g.company, std::move(draft), jo);
  // Any verdict other than Open answers 409 with the journal's own reason text.
  if (d.verdict != journal::Verdict::Open) _err(409, d.reason);
  return std::move(d.row);
}

// A delivery that threw: before anything left the computer it failed, otherwise it may have
// happened and stays unknown. The journal row is closed either way.
void close_after_error(models::Session& s, models::SendResult& row, const std::exception& e) {
  // Only these two exception types count as failing before anything was sent. Anything else, a
  // network error for instance, is recorded as "unknown".
  const bool before_sending =
      dynamic_cast<const SmtpNotConfigured*>(&e) || dynamic_cast<const std::filesystem::filesystem_error*>(&e);
  row.result = before_sending ? "failed" : "unknown";
  row.error = error_kind(e) + ": " + e.what();
  row.error_ja = e.what();
  journal::close(s, row);
}

void audit_send(models::Session& s, const char* action, long long company_id, bool dry_run, const std::string& result) {
  Json detail = Json::object();
  detail["company_id"] = company_id;
  detail["dry_run"] = dry_run;
  detail["result"] = result;
  models::audit(s, action, detail);
}

}  // namespace

Reply send_email(Request& r) {
  const long long company_id = r.body["company_id"].get<long long>();
  const bool dry_run = r.body["dry_run"].get<bool>();
  auto s = models::session_scope();
  const Checked g = _guard(s, company_id, dry_run);
  _check_campaign(s, r.body);
  // This check runs for dry runs too: a company without an address cannot be previewed.
  if (!has_text(g.company.email)) _err(400, "この企業にはメールアドレスが登録されていません");
  if (!dry_run) {
    const Json status = config::smtp_config_status();
    if (!status.value("configured", false)) _err(400, missing_settings_text(status));
    if (auto paused = bounce_guard::refusal(s)) throw ApiError(409, paused->text, paused->code);
    // DNS is asked with no transaction open, before the journal decides.
    s.commit();
    // The check gives one of three outcomes. An undeliverable address answers 409 with its own
    // code, a lookup to retry later answers 503 with ADDRESS_UNCHECKED, and any other outcome goes
    // on to the send.
    const auto delivery = recipient_check::check(*g.company.email);
    if (const auto* no = std::get_if<recipient_check::Undeliverable>(&delivery)) throw ApiError(409, no->text, no->code);
    if (const auto* later = std::get_if<recipient_check::TryLater>(&delivery))
      throw ApiError(503, later->text, reasons::ADDRESS_UNCHECKED);
  }
  // The law asks every sales mail for the sender disclosure: a real send without it is refused
  // before anything is stored, a dry run only warns; the lines the text lacks are added.
  const auto profile = generator::SenderProfile::from_dict(g.settings.sender_profile());
  const disclosure::SenderDisclosure sender = disclosure::sender_disclosure(profile);
  const auto missing = sender.missing();
  if (!dry_run && !missing.empty()) throw ApiError(400, disclosure::refusal_text(missing), disclosure::REASON_CODE);
  Json warnings = Json::array();
  if (!missing.empty()) warnings.push_back(disclosure::warning_text(missing));
  const std::string to = *g.company.email;
  models::SendResult row = draft_row(g.company, "email", to, r.body);
  // The missing disclosure lines are added to the row's body, and that same body is what the
  // mailer sends below, so the stored text matches the sent text.
  row.body = disclosure::ensure_lines(*row.body, sender).body;
  mailer::SendOptions mo;
  mo.dry_run = dry_run;
  mo.allow_send = !dry_run;
  mo.unsubscribe_url = g.settings.unsubscribe_url;

  mailer::MailResult mr;
  if (dry_run) {
    // Commits so that no transaction stays open while the mailer runs.
    s.commit();
    mr = mailer::send_email(to, *row.subject, *row.body, mo);
    // The count is 1 when the mailer reports "success" or "dry_run"; any other result counts 0.
    models::Run run = one_off_run(r.body, true, mr.result == "success" || mr.result == "dry_run" ? R"({"sent": 1})" : R"({"sent": 0})");
    models::insert(s, run);
    row.run_id = run.id;
    row.dry_run = true;
    row.result = mr.result;
    row.message_id = non_empty(mr.message_id);
    row.error = non_empty(mr.error);
    row.error_ja = non_empty(mr.error_ja);
    row.account = non_empty(mr.account);
    models::insert(s, row);
  } else {
    long long run_id = 0;
    // The run starts with {"sent": 0} and is only raised to 1 after a successful delivery below,
    // so failed or unknown sends keep 0.
    row = open_journal(s, g, std::move(row), r.body, R"({"sent": 0})", run_id);
    try {
      mr = mailer::send_email(to, *row.subject, *row.body, mo);
    } catch (const SmtpNotConfigured& e) {
      close_after_error(s, row, e);
      _err(400, e.what());
    } catch (const std::exception& e) {
      close_after_error(s, row, e);
      throw;
    }
    row.result = mr.result;
    row.message_id = non_empty(mr.message_id);
    row.error = non_empty(mr.error);
    row.error_ja = non_empty(mr.error_ja);
    row.account = non_empty(mr.account);
    journal::close(s, row);
    if (mr.result == "success") {
      // If the run can no longer be loaded, the counter update is skipped without an error.
      if (auto run = models::get<models::Run>(s, run_id)) {
        run->counters_json = R"({"sent": 1})";
        models::update_columns(s, *run, {"counters_json"});
      }
    }
  }
  audit_send(s, "send.email", company_id, dry_run, mr.result);
  s.commit();

  Json out = Json::object();
  out["result"] = mr.result;
  // An empty message_id is answered as JSON null, not as an empty string.
  out["message_id"] = mr.message_id.empty() ? Json(nullptr) : Json(mr.message_id);
  out["error_ja"] = mr.error_ja;
  out["dry_run"] = dry_run;
  out["note"] = dry_run ? "dry_run のため外部送信していません" : "送信しました";
  out["warnings"] = warnings;
  return Reply::json(out);
}

// The sender fields of the form are filled from the saved sender profile; only subject and body
// come from the request.
Reply send_form_direct(Request& r) {
  const long long company_id = r.body["company_id"].get<long long>();
  const bool dry_run = r.body["dry_run"].get<bool>();
  auto s = models::session_scope();
  const Checked g = _guard(s, company_id, dry_run);
  _check_campaign(s, r.body);
  if (!has_text(g.company.contact_form_url)) _err(400, "この企業には問い合わせフォームURLが登録されていません");
  const std::string url = *g.company.contact_form_url;

  const auto profile = generator::SenderProfile::from_dict(g.settings.sender_profile());
  formsender::FormPayload payload;
  payload.company_name = profile.company_name;
  payload.name = profile.sender_name;
  payload.department = profile.department;
  payload.title = profile.title;
  payload.email = profile.sender_email;
  payload.phone = profile.phone;
  payload.subject = r.body["subject"].get<std::string>();
  payload.body = r.body["body"].get<std::string>();
  formsender::SendOptions fo;
  fo.dry_run = dry_run;
  fo.allow_send = !dry_run;
  fo.tag = g.company.name;

  models::SendResult row = draft_row(g.company, "form", url, r.body);
  formsender::FormResult fr;
  if (dry_run) {
    s.commit();  // no transaction stays open across the browser session
    fr = formsender::send_form(url, payload, fo);
    // Form runs carry "{}" on both paths, so they record no sent count.
    models::Run run = one_off_run(r.body, true, "{}");
    models::insert(s, run);
    row.run_id = run.id;
    row.dry_run = true;
  } else {
    long long run_id = 0;
    row = open_journal(s, g, std::move(row), r.body, "{}", run_id);
    try {
      fr = formsender::send_form(url, payload, fo);
    } catch (const std::exception& e) {
      close_after_error(s, row, e);
      throw;
    }
  }
  // Both paths share these fields. A dry run then inserts a new row, while a real send closes the
  // row the journal opened.
  row.result = fr.result;
  row.error = non_empty(fr.reason);
  row.error_ja = non_empty(fr.error_ja);
  row.evidence_dir = non_empty(fr.evidence_dir);
  // The full form result is stored as evidence and also returned as the answer below.
  row.evidence_json = json::dumps(fr.as_dict());
  if (dry_run) models::insert(s, row);
  else journal::close(s, row);
  audit_send(s, "send.form", company_id, dry_run, fr.result);
  s.commit();
  return Reply::json(fr.as_dict());
}

Reply send_verdict(Request& r) {
  const auto raw = r.query("company_id");
  long long id = 0;
  // A missing or non-integer company_id answers 422, shaped like a body fault at ["query",
  // "company_id"]. For example, company_id=abc fails here.
  if (!raw || !text::parse_int(*raw, id)) {
    validation::Faults f;
    f.add(Json::array({"query", "company_id"}), "整数で指定してください", "int_parsing");
    throw ValidationError(f.entries());
  }
  auto s = models::session_scope();
  const auto company = models::get<models::Company>(s, id);
  if (!company) _err(404, "企業が見つかりません");
  const auto settings = app_settings::load(s);
  safety::EvaluateOptions opts;
  opts.priority = settings.priority;
  opts.dedupe_days = settings.dedupe_days;
  const auto verdict = safety::evaluate_company(s, *company, safety::load_suppression(s), opts);
  Json out = Json::object();
  out["company"] = company_dict(*company);
  out["verdict"] = verdict.as_dict();
  return Reply::json(out);
}

Reply send_smtp_test(Request& r) {
  // Only JSON true passes: the string "true" or the number 1 is refused.
  if (r.body["confirm_owned_address"] != Json(true))
    _err(400, "テスト送信は管理者自身が所有するアドレスにのみ行えます。確認チェックが必要です。");
  const Json status = config::smtp_config_status();
  if (!status.value("configured", false)) _err(400, missing_settings_text(status));

  mailer::MailResult result;
  // Mailer exceptions other than SmtpNotConfigured propagate without an audit entry.
  try {
    result = mailer::smtp_test(r.body["to_address"].get<std::string>());
  } catch (const SmtpNotConfigured& e) {
    // The settings changed between the check above and the send.
    _err(400, e.what());
  }

  auto s = models::session_scope();
  // The audit keeps only the result, not the address the test went to.
  models::audit(s, "smtp.test", Json{{"result", result.result}});
  s.commit();

  Json out = Json::object();
  out["result"] = result.result;
  out["error_ja"] = result.error_ja;
  out["message_id"] = result.message_id;
  return Reply::json(out);
}

}  // namespace voramo::api
