// The JSON object of one stored company, as every endpoint answers it.
#pragma once
#include <optional>
#include <string>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::api {

// Keys in their fixed order. `match_reason`, when given (a search result's), replaces the
// company's own.
// A stored UTC time as ISO 8601 without offset (whole seconds carry no fraction); null when absent.
Json iso_naive(const models::OptText& stored);

Json company_dict(const models::Company& c, const std::optional<std::string>& match_reason = std::nullopt);

}  // namespace voramo::api
