// Merging a company record from a source into the companies table, and copying what the
// company's website revealed onto the company. Shared by the search job and the CSV import.
#pragma once
#include "app/reading/enrich.h"
#include "app/base/models.h"
#include "app/sources/provider.h"

namespace voramo::search {

// The stored company the record belongs to (by corporate number, else by name and prefecture),
// or a new one, with the record's non-empty values laid over it. Flushed, not committed: the
// returned company has its id. Safety status and reason are left alone.
models::Company upsert_company(models::Session& s, const providers::CompanyRecord& record);

// The id of the stored company upsert_company would merge the record into, or nullopt for a
// new one. Reads only.
std::optional<long long> matching_company_id(models::Session& s, const providers::CompanyRecord& record);

// Copies the findings the company lacks; a refusal notice makes the company "送信不可".
void apply_enrichment(models::Company& company, const enrich::EnrichResult& found);

// The company's domain: of its website, else of its mail address; nullopt when neither gives one.
std::optional<std::string> company_domain(const models::Company& company);

}  // namespace voramo::search
