/*
 * Reads the stored source record of a company's address and hands it to the API and to CSV
 * exports. A record counts only when its own email equals the current address after trimming and
 * ASCII lowercasing, and every output here goes through of() to get that check. for_send checks
 * the record against the send's destination instead of the company's present address.
 */
#include "app/rules/legal_basis.h"

#include "platform/clock.h"
#include "platform/text.h"

namespace voramo::legal_basis {

std::optional<Json> of(const models::Company& c) {
  if (!c.email || text::trim(*c.email).empty() || !c.legal_basis_json) return std::nullopt;
  // Text that does not parse yields a null Json, which the object check below turns away.
  const Json stored = json::loads(*c.legal_basis_json, Json());
  if (!stored.is_object()) return std::nullopt;
  // An address replaced later (by an import, by hand) is not covered by the old page.
  if (text::lower_ascii(text::trim(json::get_string(stored, "email"))) != text::lower_ascii(text::trim(*c.email)))
    return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"page_url", "fetched_at", "excerpt", "page_sha256"}) out[key] = json::get_string(stored, key);
  return out;
}

Json as_api(Json basis) {
  std::string at = basis.value("fetched_at", "");
  // A stored "YYYY-MM-DD hh:mm:ss" gets the space at index 10 replaced by "T"; text of any other
  // shape passes unchanged.
  if (at.size() > 10 && at[10] == ' ') at[10] = 'T';
  basis["fetched_at"] = at;
  return basis;
}

Json for_send(models::Session& s, const models::SendResult& r) {
  if (r.method.value_or("") != "email" || !r.company_id || !r.destination) return nullptr;
  const auto company = models::get<models::Company>(s, *r.company_id);
  if (!company) return nullptr;
  // A throwaway company holds the address actually written to, so of() judges the stored record
  // against that address.
  models::Company to;
  to.email = r.destination;
  to.legal_basis_json = company->legal_basis_json;
  const auto basis = of(to);
  return basis ? as_api(*basis) : Json(nullptr);
}

const std::vector<std::string> CSV_COLUMNS = {"メール出典URL", "メール出典取得日時", "メール出典抜粋", "メール出典SHA-256"};

std::vector<std::string> csv_cells(const models::Company& c) {
  std::vector<std::string> cells(CSV_COLUMNS.size());
  if (!c.email || text::trim(*c.email).empty()) return cells;
  const auto basis = of(c);
  if (!basis) {
    cells[0] = NO_SOURCE;
    return cells;
  }
  cells[0] = (*basis)["page_url"].get<std::string>();
  cells[1] = clock::iso_utc((*basis)["fetched_at"].get<std::string>());
  cells[2] = (*basis)["excerpt"].get<std::string>();
  cells[3] = (*basis)["page_sha256"].get<std::string>();
  return cells;
}

}  // namespace voramo::legal_basis
