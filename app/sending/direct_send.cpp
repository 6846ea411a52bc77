#include "app/sending/direct_send.h"

#include <functional>

#include "app/base/app_settings.h"
#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "app/messages/disclosure.h"
#include "app/rules/limits.h"
#include "app/rules/safety.h"
#include "app/sending/bounce_guard.h"
#include "app/sending/delivery.h"
#include "app/sending/emergency.h"
#include "app/sending/mailer.h"
#include "app/sending/recipient_check.h"
#include "app/sending/send_journal.h"
#include "platform/text.h"

namespace voramo::direct {

namespace {

[[noreturn]] void refuse(int status, const std::string& detail, const std::string& code = "") {
  if (code.empty()) throw ApiError(status, detail);
  throw ApiError(status, detail, code);
}

std::string missing_settings_text(const Json& status) {
  std::vector<std::string> missing;
  for (const auto& k : status["missing"]) missing.push_back(k.get<std::string>());
  return "SMTP 設定が不足しています: " + text::join(missing, ", ");
}

bool has_text(const models::OptText& v) { return v && !text::trim(*v).empty(); }

struct Checked {
  models::Company company;
  app_settings::AppSettings settings;
};

// The quick checks, in their order; the first that fails answers.
Checked check(models::Session& s, const Request& r) {
  auto company = models::get<models::Company>(s, r.company_id);
  if (!company) refuse(404, "企業が見つかりません");
  Checked g{*company, app_settings::load(s)};
  if (!r.dry_run) {
    if (emergency::engaged(s)) refuse(409, emergency::STOPPED_TEXT, reasons::STOP_EMERGENCY);
    if (g.settings.mode == app_settings::Mode::DryRun) refuse(400, journal::DRY_RUN_MODE_TEXT, reasons::MODE_DRY_RUN);
    if (g.settings.mode == app_settings::Mode::Auto && !g.settings.auto_send_allowed())
      refuse(400, journal::AUTO_OFF_TEXT, reasons::MODE_AUTO_OFF);
  }
  safety::EvaluateOptions opts;
  opts.priority = g.settings.priority;
  // A real send is judged against the duplicate window by the decision section, which first
  // tells an unconfirmed earlier send (that the user may accept) from a confirmed one.
  opts.dedupe_days = r.dry_run ? g.settings.dedupe_days : 0;
  opts.allow_unknown_info = true;
  const auto verdict = safety::evaluate_company(s, g.company, safety::load_suppression(s), opts);
  if (verdict.status == safety::STATUS_BLOCKED)
    refuse(409, "安全判定により送信できません: " + verdict.reason_text(), verdict.code);
  if (g.settings.rate_fault) refuse(400, *g.settings.rate_fault);
  if (!r.dry_run) {
    if (auto limit = safety::rate_refusal(s, g.settings.rate)) refuse(409, limit->text, limit->code);
  }
  if (r.campaign_id && !models::get<models::Campaign>(s, *r.campaign_id)) refuse(404, "キャンペーンが見つかりません");
  return g;
}

models::Run one_off_run(const Request& r, bool dry_run, const std::string& counters) {
  models::Run run;
  run.campaign_id = r.campaign_id;
  run.mode = "manual";
  run.status = "done";
  run.dry_run = dry_run;
  run.counters_json = counters;
  run.finished_at = clock::utcnow_text();
  return run;
}

// A refusal of the decision section, as the answer of a direct send.
[[noreturn]] void refuse_decision(const journal::Decision& d) {
  switch (d.verdict) {
    case journal::Verdict::ModeOff: refuse(400, d.reason, d.code);
    case journal::Verdict::Blocked:
    case journal::Verdict::Duplicate: refuse(409, "安全判定により送信できません: " + d.reason, d.code);
    default: refuse(409, d.reason, d.code);
  }
}

// The decision section for a real send; the one-off run is created inside it, so a refused
// send stores nothing.
models::SendResult open_row(models::Session& s, const Checked& g, const Request& r, models::SendResult draft,
                            const std::string& counters) {
  journal::OpenOptions jo;
  jo.rate = g.settings.rate;
  jo.dedupe_days = g.settings.dedupe_days;
  jo.accept_unconfirmed = r.confirm_duplicate_risk;
  jo.before_insert = [&](models::Session& inner, models::SendResult& row) {
    models::Run run = one_off_run(r, false, counters);
    models::insert(inner, run);
    row.run_id = run.id;
  };
  journal::Decision d = journal::open(s, g.company, std::move(draft), jo);
  if (d.verdict != journal::Verdict::Open) refuse_decision(d);
  return std::move(d.row);
}

// Delivers a real send whose row is open and closes the row, whatever happens.
delivery::Attempt deliver_real(models::Session& s, models::SendResult& row, const delivery::Letter& letter,
                               const delivery::Options& o, delivery::Evidence evidence) {
  delivery::Attempt a;
  try {
    a = delivery::deliver(letter, o);
  } catch (const std::exception& e) {
    delivery::record_error(row, e);
    journal::close(s, row);
    if (dynamic_cast<const SmtpNotConfigured*>(&e)) refuse(400, e.what());
    throw;
  }
  delivery::record(row, a, evidence);
  journal::close(s, row);
  return a;
}

// One direct send, dry or real, recorded with its one-off run; `counters` gives the run's
// counters for a result.
delivery::Attempt deliver_one(models::Session& s, const Checked& g, const Request& r, models::SendResult row,
                              const delivery::Letter& letter, const delivery::Options& o,
                              const std::function<std::string(const std::string&)>& counters) {
  delivery::Attempt a;
  if (r.dry_run) {
    s.commit();  // no transaction stays open across the delivery
    a = delivery::deliver(letter, o);
    models::Run run = one_off_run(r, true, counters(a.result));
    models::insert(s, run);
    row.run_id = run.id;
    row.dry_run = true;
    delivery::record(row, a, delivery::Evidence::WholeForm);
    models::insert(s, row);
    return a;
  }
  const std::string pending = counters("unknown");
  row = open_row(s, g, r, std::move(row), pending);
  a = deliver_real(s, row, letter, o, delivery::Evidence::WholeForm);
  if (counters(a.result) != pending) {
    if (auto run = models::get<models::Run>(s, row.run_id.value_or(0))) {
      run->counters_json = counters(a.result);
      models::update_columns(s, *run, {"counters_json"});
    }
  }
  return a;
}

void audit_send(models::Session& s, const char* action, long long company_id, bool dry_run, const std::string& result) {
  Json detail = Json::object();
  detail["company_id"] = company_id;
  detail["dry_run"] = dry_run;
  detail["result"] = result;
  models::audit(s, action, detail);
}

}  // namespace

MailOutcome send_email(const Request& r) {
  auto s = models::session_scope();
  const Checked g = check(s, r);
  if (!has_text(g.company.email)) refuse(400, "この企業にはメールアドレスが登録されていません");
  if (!r.dry_run) {
    const Json status = config::smtp_config_status();
    if (!status.value("configured", false)) refuse(400, missing_settings_text(status));
    if (auto paused = bounce_guard::refusal(s)) refuse(409, paused->text, paused->code);
    // DNS is asked with no transaction open, before the journal decides.
    s.commit();
    const auto destination = recipient_check::check(*g.company.email);
    if (const auto* no = std::get_if<recipient_check::Undeliverable>(&destination)) refuse(409, no->text, no->code);
    if (const auto* later = std::get_if<recipient_check::TryLater>(&destination))
      refuse(503, later->text, reasons::ADDRESS_UNCHECKED);
  }
  // The law asks every sales mail for the sender disclosure: a real send without it is refused
  // before anything is stored, a dry run only warns; the lines the text lacks are added.
  const auto profile = generator::SenderProfile::from_dict(g.settings.sender_profile());
  const disclosure::SenderDisclosure sender = disclosure::sender_disclosure(profile);
  const auto missing = sender.missing();
  if (!r.dry_run && !missing.empty()) refuse(400, disclosure::refusal_text(missing), disclosure::REASON_CODE);
  MailOutcome out;
  if (!missing.empty()) out.warnings.push_back(disclosure::warning_text(missing));

  delivery::Letter letter{safety::METHOD_EMAIL, *g.company.email, r.subject,
                          disclosure::ensure_lines(r.body, sender).body};
  delivery::Options o;
  o.dry_run = r.dry_run;
  o.profile = profile;
  o.unsubscribe_url = g.settings.unsubscribe_url;
  const delivery::Attempt a =
      deliver_one(s, g, r, delivery::draft_row(g.company, letter), letter, o, [](const std::string& result) {
        return result == "success" || result == "dry_run" ? R"({"sent": 1})" : R"({"sent": 0})";
      });
  audit_send(s, "send.email", r.company_id, r.dry_run, a.result);
  s.commit();
  out.result = a.result;
  out.message_id = a.message_id;
  out.error_ja = a.error_ja;
  return out;
}

Json send_form(const Request& r) {
  auto s = models::session_scope();
  const Checked g = check(s, r);
  if (!has_text(g.company.contact_form_url)) refuse(400, "この企業には問い合わせフォームURLが登録されていません");

  const delivery::Letter letter{safety::METHOD_FORM, *g.company.contact_form_url, r.subject, r.body};
  delivery::Options o;
  o.dry_run = r.dry_run;
  o.profile = generator::SenderProfile::from_dict(g.settings.sender_profile());
  o.tag = g.company.name;
  const delivery::Attempt a = deliver_one(s, g, r, delivery::draft_row(g.company, letter), letter, o,
                                         [](const std::string&) { return std::string("{}"); });
  audit_send(s, "send.form", r.company_id, r.dry_run, a.result);
  s.commit();
  return a.form;
}

TestOutcome smtp_test(const std::string& to, bool confirmed) {
  if (!confirmed) refuse(400, "テスト送信は管理者自身が所有するアドレスにのみ行えます。確認チェックが必要です。");
  const Json status = config::smtp_config_status();
  if (!status.value("configured", false)) refuse(400, missing_settings_text(status));

  // Only the stop applies: the mail goes to the operator, not to a company, so it is no send
  // for the duplicate window or the limits. Its start is on record before it leaves.
  {
    models::WriteIntent writes;
    auto s = models::session_scope();
    if (auto stopped = journal::diagnostic_refusal(s)) refuse(409, *stopped, reasons::STOP_EMERGENCY);
    models::audit(s, "smtp.test.start", Json::object());
    s.commit();
  }
  mailer::MailResult result;
  try {
    result = mailer::smtp_test(to);
  } catch (const SmtpNotConfigured& e) {
    // The settings changed between the check above and the send.
    refuse(400, e.what());
  }
  auto s = models::session_scope();
  models::audit(s, "smtp.test", Json{{"result", result.result}});
  s.commit();
  return {result.result, result.error_ja, result.message_id};
}

}  // namespace voramo::direct
