#include "app/api/sends.h"

#include "app/api/company_json.h"
#include "app/api/settings.h"
#include "app/base/app_settings.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "app/sending/direct_send.h"
#include "app/sending/send_journal.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

direct::Request direct_request(const Json& body) {
  direct::Request d;
  d.company_id = body["company_id"].get<long long>();
  d.subject = body.value("subject", "");
  d.body = body["body"].get<std::string>();
  d.dry_run = body["dry_run"].get<bool>();
  if (body.contains("campaign_id") && body["campaign_id"].is_number_integer())
    d.campaign_id = body["campaign_id"].get<long long>();
  d.confirm_duplicate_risk = body.value("confirm_duplicate_risk", false);
  return d;
}

}  // namespace

Reply send_email(Request& r) {
  const auto req = direct_request(r.body);
  const auto sent = direct::send_email(req);
  Json out = Json::object();
  out["result"] = sent.result;
  out["message_id"] = sent.message_id.empty() ? Json(nullptr) : Json(sent.message_id);
  out["error_ja"] = sent.error_ja;
  out["dry_run"] = req.dry_run;
  out["note"] = req.dry_run ? "dry_run のため外部送信していません" : "送信しました";
  out["warnings"] = sent.warnings;
  return Reply::json(out);
}

Reply send_form_direct(Request& r) { return Reply::json(direct::send_form(direct_request(r.body))); }

Reply send_verdict(Request& r) {
  const auto raw = r.query("company_id");
  long long id = 0;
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
  // A real send would need the user's confirmation that the company may receive it twice.
  out["unconfirmed"] = journal::unconfirmed(s, *company);
  return Reply::json(out);
}

Reply send_smtp_test(Request& r) {
  const auto t = direct::smtp_test(r.body["to_address"].get<std::string>(), r.body["confirm_owned_address"] == Json(true));
  Json out = Json::object();
  out["result"] = t.result;
  out["error_ja"] = t.error_ja;
  out["message_id"] = t.message_id;
  return Reply::json(out);
}

}  // namespace voramo::api
