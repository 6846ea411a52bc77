// The JSON bodies the API accepts. Each is declared once: the declaration checks a body (every
// fault reported at once, in member order, as the 422 answer) and describes it in the OpenAPI
// document. Unknown members are dropped; defaults are filled without being checked.
#pragma once
#include <string>
#include <vector>

#include "app/base/validation.h"
#include "platform/json.h"

namespace voramo::requests {

extern const validation::Schema SearchRequest;      // POST /api/companies/search
extern const validation::Schema CsvImportRequest;   // POST /api/companies/import
extern const validation::Schema GenerateRequest;    // POST /api/messages/generate
extern const validation::Schema CampaignCreate;     // POST /api/campaigns
extern const validation::Schema ApproveRequest;     // POST /api/campaigns/{cid}/approve
extern const validation::Schema ExecuteRequest;     // POST /api/campaigns/{cid}/execute
extern const validation::Schema SuppressionCreate;  // POST /api/suppression-list
extern const validation::Schema SendEmailRequest;   // POST /api/send/email
extern const validation::Schema SendFormRequest;    // POST /api/send/form
extern const validation::Schema SmtpTestRequest;    // POST /api/send/smtp-test

// The prefectures a validated SearchRequest covers: its `prefectures` when given (they win
// over the region), else the region's prefectures, else empty (= all prefectures).
std::vector<std::string> resolved_prefectures(const Json& search_request);

}  // namespace voramo::requests
