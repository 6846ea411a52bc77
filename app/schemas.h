// The JSON bodies the API accepts. Each is declared once: the declaration checks a body (every
// fault reported at once, in member order, as the 422 answer) and describes it in the OpenAPI
// document. Unknown members are dropped; defaults are filled without being checked.
#pragma once
#include <string>
#include <vector>

#include "app/schema.h"
#include "platform/json.h"

namespace voramo::schemas {

extern const schema::Schema SearchRequest;      // POST /api/companies/search
extern const schema::Schema CsvImportRequest;   // POST /api/companies/import
extern const schema::Schema GenerateRequest;    // POST /api/messages/generate
extern const schema::Schema CampaignCreate;     // POST /api/campaigns
extern const schema::Schema ApproveRequest;     // POST /api/campaigns/{cid}/approve
extern const schema::Schema ExecuteRequest;     // POST /api/campaigns/{cid}/execute
extern const schema::Schema SuppressionCreate;  // POST /api/suppression-list
extern const schema::Schema SendEmailRequest;   // POST /api/send/email
extern const schema::Schema SendFormRequest;    // POST /api/send/form
extern const schema::Schema SmtpTestRequest;    // POST /api/send/smtp-test

// The prefectures a validated SearchRequest covers: its `prefectures` when given (they win
// over the region), else the region's prefectures, else empty (= all prefectures).
std::vector<std::string> resolved_prefectures(const Json& search_request);

}  // namespace voramo::schemas
