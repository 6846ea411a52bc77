/*
 * Serves one stored company's detail, saves the user's edits to its contact fields, and starts or
 * reports the background job that looks up contacts. get_company and patch_company both answer
 * through detail_of, which wraps company_dict with the list of verdict reasons, the counts from
 * the directory and the list of editable fields. patch_company checks the body before it opens a
 * session and builds its answer before committing, so the reply shows the edit just applied.
 * start_company_enrich checks and de-duplicates the ids, writes and commits an audit entry, and
 * only then starts the job, which company_enrich_state later looks up by its id.
 */
#include "app/api/company_detail.h"

#include <algorithm>

#include "app/companies/directory.h"
#include "app/companies/edit.h"
#include "app/companies/enrich_job.h"
#include "app/api/company_json.h"
#include "app/base/models.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

[[noreturn]] void refuse(const validation::Faults& f) { throw ValidationError(f.entries()); }

Json detail_of(models::Session& s, const models::Company& c) {
  Json out = Json::object();
  out["company"] = company_dict(c, std::nullopt, recipient_check::delivery_json(c.email, mail_domains_known(s, {c})));
  Json reasons = Json::array();
  // The stored reason is one string with its parts joined by " / ". Blank parts are dropped, so an
  // absent reason gives an empty list.
  for (const auto& part : text::split(c.safety_reason.value_or(""), " / "))
    if (!text::trim(part).empty()) reasons.push_back(text::trim(part));
  // Mail to a domain that cannot receive it is refused at send time; the verdict says so first.
  const Json& delivery = out["company"]["mail_delivery"];
  // When the delivery object has no reason, an empty string is added to the list.
  if (delivery.is_object() && delivery.value("status", "") == "undeliverable") reasons.push_back(delivery.value("reason", ""));
  out["reasons"] = std::move(reasons);
  const auto counts = directory::counts_of(s, *c.id);
  out["history_count"] = counts.history;
  out["real_sends"] = counts.real_sends;
  out["search_count"] = counts.searches;
  out["editable"] = company_edit::EDITABLE;
  return out;
}

}  // namespace

Reply get_company(Request& r) {
  const long long id = r.path_int("id");
  auto s = models::session_scope();
  const auto c = models::get<models::Company>(s, id);
  if (!c) _err(404, "企業が見つかりません");
  return Reply::json(detail_of(s, *c));
}

Reply patch_company(Request& r) {
  const long long id = r.path_int("id");
  const Json body = validation::parse_body(r.raw_body(), true);
  if (const auto faults = company_edit::check(body); !faults.empty()) refuse(faults);
  auto s = models::session_scope();
  auto c = models::get<models::Company>(s, id);
  if (!c) _err(404, "企業が見つかりません");
  company_edit::apply(s, *c, body);
  Json out = detail_of(s, *c);
  s.commit();
  return Reply::json(out);
}

Reply start_company_enrich(Request& r) {
  const Json body = validation::parse_body(r.raw_body(), true);
  validation::Faults f;
  std::vector<long long> ids;
  const Json list = body.is_object() ? body.value("ids", Json()) : Json();
  if (!list.is_array()) f.add(Json::array({"body", "ids"}), "ids は企業 ID のリストで指定してください", "list_type");
  else
    for (const auto& v : list) {
      // The first element that is not an integer records one fault and stops the scan, so a single
      // answer never holds more than one element fault.
      if (!v.is_number_integer()) {
        f.add(Json::array({"body", "ids"}), "ids の要素は整数で指定してください", "int_type");
        break;
      }
      // Duplicates are dropped and the first occurrence keeps its place, so [3, 1, 3] becomes [3,
      // 1].
      if (std::find(ids.begin(), ids.end(), v.get<long long>()) == ids.end()) ids.push_back(v.get<long long>());
    }
  if (!f.empty()) refuse(f);
  // An empty array passes the type check above and is refused here with a 400 instead.
  if (ids.empty()) _err(400, "調べる企業を選んでください");
  // The limit is checked after de-duplication, so repeated ids do not count against it.
  if (ids.size() > enrich_job::MAX_COMPANIES)
    _err(400, "一度に調べられるのは " + std::to_string(enrich_job::MAX_COMPANIES) + " 社までです");
  {
    // The audit entry is committed and its session closed before the job starts.
    auto s = models::session_scope();
    Json detail = Json::object();
    detail["ids"] = ids;
    models::audit(s, "company.enrich.start", detail);
    s.commit();
  }
  return Reply::json(enrich_job::start(std::move(ids))->as_dict());
}

Reply company_enrich_state(Request& r) {
  const auto job = enrich_job::get(r.path_int("job_id"));
  if (!job) _err(404, "調査ジョブが見つかりません");
  return Reply::json(job->as_dict());
}

}  // namespace voramo::api
