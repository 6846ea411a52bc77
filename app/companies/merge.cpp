/*
 * Merges provider records into the companies table and copies website findings onto a company.
 * upsert_company normalizes the corporate number, finds an existing row through _match, overlays
 * only the record's non-empty values, recomputes the derived fields and inserts or updates;
 * matching_company_id runs the same lookup without writing. apply_enrichment fills only empty
 * fields, may mark the company blocked and stores what was read in reading_json.
 */
#include "app/companies/merge.h"

#include "app/base/corporate_number.h"
#include "app/base/refdata.h"
#include "app/base/web_address.h"
#include "app/rules/safety.h"

namespace voramo::search {

namespace {

using models::OptInt;
using models::OptText;

// Nullopt and empty text leave the field as it is, so a record can never clear a stored value.
void take(OptText& into, const std::optional<std::string>& value) {
  if (value && !value->empty()) into = *value;
}
// Zero is taken; only a missing number is skipped.
void take(OptInt& into, const std::optional<long long>& value) {
  if (value) into = *value;
}
void take(OptText& into, const std::string& value) {
  if (!value.empty()) into = value;
}

// A non-empty corporate number is tried first; if no row has it, name and prefecture decide. A
// record with a prefecture matches only rows with that prefecture, one without only rows whose
// prefecture is NULL, and the lowest id wins among duplicates.
std::optional<models::Company> _match(models::Session& s, const providers::CompanyRecord& r) {
  if (r.corporate_number && !r.corporate_number->empty()) {
    auto c = models::first<models::Company>(s, "WHERE corporate_number = ? ORDER BY id", {*r.corporate_number});
    if (c) return c;
  }
  if (r.prefecture)
    return models::first<models::Company>(s, "WHERE name = ? AND prefecture = ? ORDER BY id", {r.name, *r.prefecture});
  return models::first<models::Company>(s, "WHERE name = ? AND prefecture IS NULL ORDER BY id", {r.name});
}

}  // namespace

std::optional<std::string> company_domain(const models::Company& c) {
  // The website is used only when non-empty; otherwise the mail address is tried even if it too is
  // missing, and an empty domain becomes nullopt.
  const auto& source = c.website && !c.website->empty() ? c.website : c.email;
  std::string d = safety::extract_domain(source);
  if (d.empty()) return std::nullopt;
  return d;
}

std::optional<long long> matching_company_id(models::Session& s, const providers::CompanyRecord& r) {
  const auto c = _match(s, r);
  return c ? c->id : std::nullopt;
}

models::Company upsert_company(models::Session& s, const providers::CompanyRecord& given) {
  // One written form of the number whatever the source wrote, so it matches the stored one.
  providers::CompanyRecord r = given;
  // Normalized before the lookup so that differently written numbers find the same row.
  r.corporate_number = corpnum::normalize_corporate_number(r.corporate_number);
  std::optional<models::Company> found = _match(s, r);
  const bool is_new = !found;
  models::Company c = found ? std::move(*found) : models::Company{};
  // The name is always overwritten, so a company matched by corporate number takes the record's
  // name.
  c.name = r.name;

  take(c.corporate_number, r.corporate_number);
  take(c.corp_type, r.corp_type);
  take(c.prefecture, r.prefecture);
  take(c.city, r.city);
  take(c.address, r.address);
  take(c.postal_code, r.postal_code);
  take(c.name_kana, r.name_kana);
  take(c.industry, r.industry);
  // Only web pages are links to a company's own pages; anything else from outside data is dropped.
  take(c.website, web_address::only_web(r.website));
  take(c.description, r.description);
  take(c.services, r.services);
  take(c.phone, r.phone);
  take(c.email, r.email);
  take(c.contact_form_url, web_address::only_web(r.contact_form_url));
  take(c.press_url, web_address::only_web(r.press_url));
  take(c.employees, r.employees);
  take(c.capital, r.capital);
  take(c.revenue, r.revenue);
  take(c.founded_year, r.founded_year);
  take(c.listed, r.listed);
  take(c.source, r.source);
  take(c.source_url, r.source_url);
  take(c.fetched_at, r.fetched_at);
  take(c.confidence, r.confidence);
  take(c.match_reason, r.match_reason);

  // Certainties are replaced unless the record reports UNKNOWN.
  if (r.industry_certainty != providers::UNKNOWN) c.industry_certainty = r.industry_certainty;
  if (r.employees_certainty != providers::UNKNOWN) c.employees_certainty = r.employees_certainty;

  // Computed from the merged employees, so a stored count still yields a bucket when the record
  // has none.
  c.size_bucket = refdata::size_bucket_for(c.employees);
  c.domain = company_domain(c);
  take(c.send_method, r._send_method);
  take(c.memo, r._memo);
  take(c.contact_name, r._contact_name);

  if (is_new) models::insert(s, c);
  else models::update(s, c);
  return c;
}

void apply_enrichment(models::Company& c, const enrich::EnrichResult& found) {
  auto fill = [](OptText& into, const std::optional<std::string>& value) {
    // Unlike take, fill never overwrites a value the company already has.
    if (value && !value->empty() && (!into || into->empty())) into = *value;
  };
  // Read before fill, which would otherwise make the mail address look present already.
  const bool had_email = c.email && !c.email->empty();
  fill(c.email, found.email);
  // The proof of where the address was published goes with the address the reading supplied.
  if (!had_email && found.email && found.email_source)
    c.legal_basis_json = json::dumps(found.email_source->as_dict(*found.email));
  fill(c.contact_form_url, web_address::only_web(found.contact_form_url));
  fill(c.press_url, web_address::only_web(found.press_url));
  fill(c.phone, found.phone);
  fill(c.description, found.description);
  // A refusal notice overrides whatever status the company had, whatever else was found.
  if (found.no_solicitation && !found.no_solicitation->empty()) {
    c.safety_status = safety::STATUS_BLOCKED;
    c.safety_reason = "公式サイトに営業お断りの記載があります（" + *found.no_solicitation + "）";
    c.safety_reason_code = reasons::NOTICE_NO_SOLICITATION;
  }
  // Recomputed because fill may have supplied a mail address, which gives the domain when no
  // website is stored.
  c.domain = company_domain(c);
  // What was read, so the company's screen can say why nothing was found.
  Json reading = Json::object();
  // reading_json is replaced on each call, not merged; missing values are written as null.
  reading["at"] = found.fetched_at ? Json(clock::db_time(*found.fetched_at)) : Json(nullptr);
  reading["website"] = found.website ? Json(*found.website) : Json(nullptr);
  reading["pages"] = found.checked_urls;
  reading["robots_refused"] = found.robots_refused;
  reading["found_emails"] = found.found_emails;
  reading["email_reason"] = found.email_reason;
  reading["error"] = found.error ? Json(*found.error) : Json(nullptr);
  c.reading_json = json::dumps(reading);
}

}  // namespace voramo::search
