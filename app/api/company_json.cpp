/*
 * Turns a stored company into the JSON object that every endpoint answers with, and adds two
 * helpers for it. company_dict fills each absent field with null or with a fixed default, and adds
 * a check-digit flag for the corporate number, the legal basis, stable safety codes and the parsed
 * website reading. iso_naive reformats stored times. mail_domains_known collects the domains of
 * the companies' addresses and asks recipient_check for the stored answers; the caller turns those
 * into the mail_delivery value it passes to company_dict.
 */
#include "app/api/company_json.h"

#include "app/rules/legal_basis.h"
#include "app/rules/safety.h"
#include "app/base/corporate_number.h"
#include "platform/clock.h"

namespace voramo::api {

namespace {

Json text_or_null(const models::OptText& v) { return v ? Json(*v) : Json(nullptr); }
Json int_or_null(const models::OptInt& v) { return v ? Json(*v) : Json(nullptr); }
// Unlike text_or_null, an empty string here counts as absent, so an industry stored as "" is
// answered as "不明".
std::string text_or(const models::OptText& v, const char* fallback) { return v && !v->empty() ? *v : fallback; }

}  // namespace

Json iso_naive(const models::OptText& stored) {
  if (!stored || stored->empty()) return nullptr;
  const auto t = clock::parse_db_time(*stored);
  // A stored value that does not parse as a time is returned unchanged instead of null.
  if (!t) return *stored;
  std::string s = clock::db_time(*t);
  // Index 10 is the separator after the ten-character date, and it becomes the ISO 'T'.
  s[10] = 'T';
  // Only an all-zero fraction is cut, so a time with real fractional seconds keeps its six digits.
  if (s.size() > 19 && s.substr(19) == ".000000") s.resize(19);
  return s;
}

std::map<std::string, recipient_check::Known> mail_domains_known(models::Session& s,
                                                                 const std::vector<models::Company>& companies) {
  std::vector<std::string> domains;
  // Companies with no address, or whose address gives no domain, add nothing; a domain shared by
  // several companies is passed once for each of them.
  for (const auto& c : companies)
    if (c.email)
      if (auto d = recipient_check::domain_of(*c.email)) domains.push_back(std::move(*d));
  return recipient_check::known(s, domains);
}

Json company_dict(const models::Company& c, const std::optional<std::string>& match_reason, Json mail_delivery) {
  Json d = Json::object();
  d["id"] = int_or_null(c.id);
  d["name"] = c.name;
  d["corporate_number"] = text_or_null(c.corporate_number);
  // A wrong check digit is kept as entered and flagged; null when there is no number.
  d["corporate_number_valid"] =
      c.corporate_number ? Json(corpnum::corporate_number_valid(*c.corporate_number)) : Json(nullptr);
  d["corp_type"] = text_or_null(c.corp_type);
  d["industry"] = text_or(c.industry, "不明");
  // The certainty fields use value_or, not text_or, so an empty stored string stays empty and only
  // an absent one becomes "不明".
  d["industry_certainty"] = c.industry_certainty.value_or("不明");
  d["prefecture"] = text_or_null(c.prefecture);
  d["city"] = text_or_null(c.city);
  d["address"] = text_or_null(c.address);
  d["postal_code"] = text_or_null(c.postal_code);
  d["size_bucket"] = text_or(c.size_bucket, "unknown");
  d["employees"] = int_or_null(c.employees);
  d["employees_certainty"] = c.employees_certainty.value_or("不明");
  d["capital"] = int_or_null(c.capital);
  d["revenue"] = int_or_null(c.revenue);
  d["founded_year"] = int_or_null(c.founded_year);
  d["listed"] = text_or(c.listed, "不明");
  d["website"] = text_or_null(c.website);
  d["email"] = text_or_null(c.email);
  d["mail_delivery"] = std::move(mail_delivery);
  d["contact_form_url"] = text_or_null(c.contact_form_url);
  d["press_url"] = text_or_null(c.press_url);
  d["phone"] = text_or_null(c.phone);
  d["description"] = text_or_null(c.description);
  d["services"] = text_or_null(c.services);
  d["source"] = text_or_null(c.source);
  d["source_url"] = text_or_null(c.source_url);
  d["fetched_at"] = iso_naive(c.fetched_at);
  d["confidence"] = c.confidence.value_or("低");
  d["send_method"] = c.send_method.value_or("undecided");
  d["safety_status"] = c.safety_status.value_or("未判定");
  d["safety_reason"] = text_or_null(c.safety_reason);
  // A given match_reason wins even when it is an empty string.
  d["match_reason"] = match_reason ? Json(*match_reason) : text_or_null(c.match_reason);
  d["memo"] = text_or_null(c.memo);
  d["domain"] = text_or_null(c.domain);
  const auto basis = legal_basis::of(c);
  d["legal_basis"] = basis ? legal_basis::as_api(*basis) : Json(nullptr);
  // Stable codes beside the Japanese texts above, for the screens to compare.
  const safety::Status status = safety::status_of(c.safety_status.value_or(safety::STATUS_UNJUDGED));
  d["safety_status_code"] = std::string(safety::status_code(status));
  // A reason code is only given for Blocked or Review; every other status answers null.
  d["safety_reason_code"] = status == safety::Status::Blocked || status == safety::Status::Review
                                ? Json(safety::stored_reason_code(c))
                                : Json(nullptr);
  d["contact_name"] = text_or_null(c.contact_name);
  // What the last reading of the website looked at; null when it was never read.
  const Json reading = json::loads(c.reading_json.value_or(""), Json());
  d["reading"] = reading.is_object() ? reading : Json(nullptr);
  // The reading's time is reformatted like fetched_at; an "at" value that is not a string is left
  // as it is.
  if (d["reading"].is_object() && d["reading"]["at"].is_string()) d["reading"]["at"] = iso_naive(d["reading"]["at"].get<std::string>());
  return d;
}

}  // namespace voramo::api
