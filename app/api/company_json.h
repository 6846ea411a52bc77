// The JSON object of one stored company, as every endpoint answers it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "app/sending/recipient_check.h"
#include "platform/json.h"

namespace voramo::api {

// Keys in their fixed order. `match_reason`, when given (a search result's), replaces the
// company's own.
// A stored UTC time as ISO 8601 without offset (whole seconds carry no fraction); null when absent.
Json iso_naive(const models::OptText& stored);

// `mail_delivery` is what DNS said about the domain of its mail address
// (recipient_check::delivery_json); null where it was not looked up or never checked.
Json company_dict(const models::Company& c, const std::optional<std::string>& match_reason = std::nullopt,
                  Json mail_delivery = nullptr);

// The stored DNS answers about these companies' mail domains (no network), for company_dict.
std::map<std::string, recipient_check::Known> mail_domains_known(models::Session& s,
                                                                 const std::vector<models::Company>& companies);

}  // namespace voramo::api
