/*
 * Sends one letter through the mail or form channel and copies that channel's result into a
 * send-result row. The usual order is draft_row, then deliver, then record. If deliver throws,
 * record_error is used in its place. may_press is the one piece of state read from outside: it is
 * handed to the form sender so the stored stop is checked at press time.
 */
#include "app/sending/delivery.h"

#include <filesystem>

#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/rules/limits.h"
#include "app/rules/safety.h"
#include "app/sending/emergency.h"
#include "app/sending/mailer.h"

namespace voramo::delivery {

namespace {

// An empty string becomes an absent value, so the row stores null instead of "".
models::OptText non_empty(const std::string& v) { return v.empty() ? models::OptText{} : models::OptText{v}; }

// Right before a press that may submit the form: the stop as stored now. A stop that cannot be
// read keeps the button unpressed.
bool may_press() {
  try {
    // This overload opens its own session and reads the stored switch, not the process mirror.
    return !emergency::engaged();
  } catch (const std::exception& e) {
    logging::get_logger("sending").warning("緊急停止の状態を読めないため送信ボタンを押しません: %s", error_kind(e));
    return false;
  }
}

}  // namespace

models::SendResult draft_row(const models::Company& company, const Letter& letter) {
  models::SendResult row;
  row.company_id = company.id;
  row.company_name = company.name;
  row.method = letter.method;
  row.destination = letter.destination;
  row.subject = letter.subject;
  row.body = letter.body;
  row.retry_count = 0;
  return row;
}

formsender::FormPayload form_payload(const generator::SenderProfile& p, const std::string& subject,
                                     const std::string& body) {
  formsender::FormPayload f;
  f.company_name = p.company_name;
  f.name = p.sender_name;
  f.department = p.department;
  f.title = p.title;
  f.email = p.sender_email;
  f.phone = p.phone;
  f.subject = subject;
  f.body = body;
  return f;
}

Attempt deliver(const Letter& letter, const Options& o) {
  Attempt a;
  // Any method other than the mail constant takes the form path.
  if (letter.method == safety::METHOD_EMAIL) {
    mailer::SendOptions mo;
    mo.dry_run = o.dry_run;
    // allow_send is always the inverse of dry_run, so a rehearsal can never send.
    mo.allow_send = !o.dry_run;
    mo.unsubscribe_url = o.unsubscribe_url;
    const mailer::MailResult m = mailer::send_email(letter.destination, letter.subject, letter.body, mo);
    a.result = m.result;
    a.error = m.error;
    a.error_ja = m.error_ja;
    a.permanent = m.permanent;
    a.message_id = m.message_id;
    a.account = m.account;
    return a;
  }
  formsender::SendOptions fo;
  fo.dry_run = o.dry_run;
  fo.allow_send = !o.dry_run;
  fo.tag = o.tag;
  fo.timeout_ms = o.form_timeout_ms;
  // The function itself is passed, not its value, so the stop is read again at each press.
  fo.may_press = may_press;
  const formsender::FormResult f =
      formsender::send_form(letter.destination, form_payload(o.profile, letter.subject, letter.body), fo);
  a.result = f.result;
  a.error = f.reason;
  a.error_ja = f.error_ja;
  a.permanent = f.permanent;
  // The form channel reports no account, so the profile's sender address is used; message_id stays
  // empty.
  a.account = o.profile.sender_email;
  a.evidence_dir = f.evidence_dir;
  a.page_message = f.page_message;
  a.form = f.as_dict();
  return a;
}

void record(models::SendResult& row, const Attempt& a, Evidence evidence) {
  row.result = a.result;
  row.error = non_empty(a.error);
  std::string error_ja = a.error_ja;
  // A fallback text is made only for a non-success result with a raw error. For example, "failed"
  // with error "timeout" and no channel text is humanised, while "success" gets none.
  if (error_ja.empty() && a.result != "success" && a.result != "dry_run" && !a.error.empty())
    error_ja = safety::humanize_error(a.error);
  row.error_ja = non_empty(error_ja);
  row.message_id = non_empty(a.message_id);
  row.account = non_empty(a.account);
  row.evidence_dir = non_empty(a.evidence_dir);
  if (evidence == Evidence::WholeForm) {
    // A mail attempt has a null form, so it stores no evidence json.
    row.evidence_json = a.form.is_null() ? models::OptText{} : models::OptText{json::dumps(a.form)};
  } else {
    // This branch always stores an object, even for a mail, e.g. {"page_message": ""}.
    Json e = Json::object();
    e["page_message"] = a.page_message;
    row.evidence_json = json::dumps(e);
  }
}

bool failed_before_sending(const std::exception& e) {
  // Only these two exception types count as failing before sending; every other one is "unknown".
  return dynamic_cast<const SmtpNotConfigured*>(&e) || dynamic_cast<const std::filesystem::filesystem_error*>(&e);
}

void record_error(models::SendResult& row, const std::exception& e) {
  row.result = failed_before_sending(e) ? "failed" : "unknown";
  row.error = error_kind(e) + ": " + e.what();
  row.error_ja = std::string(e.what());
}

}  // namespace voramo::delivery
