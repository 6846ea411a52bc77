// The legal basis of writing to a company's mail address: the page of its own website that
// published the address, when it was read, the words around the address and a digest of the
// page. Addresses from other sources (a CSV import, a register) have none.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::legal_basis {

// Shown where an address has no such record.
inline constexpr const char* NO_SOURCE = "出典なし";

// {"page_url", "fetched_at" (stored UTC text), "excerpt", "page_sha256"} for the company's
// current address; nothing when the record is absent, damaged or belongs to an earlier address.
std::optional<Json> of(const models::Company& c);

// The record as answered by the API: `fetched_at` in ISO 8601 form (UTC, without offset).
Json as_api(Json basis);

// For an e-mail send result: the record of the address written to, as answered by the API;
// null for other results and for addresses without one.
Json for_send(models::Session& s, const models::SendResult& r);

// Columns of exports: page address, read time (ISO 8601, UTC), excerpt, digest.
extern const std::vector<std::string> CSV_COLUMNS;
// The cells under CSV_COLUMNS: the record's values; NO_SOURCE in the first cell for an
// address without one; all empty for a company without an address.
std::vector<std::string> csv_cells(const models::Company& c);

}  // namespace voramo::legal_basis
