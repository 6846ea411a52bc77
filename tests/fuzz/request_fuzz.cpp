// Request bodies: any text is either refused with a ValidationError (the 422 answer) or accepted,
// and an accepted body is accepted again unchanged (the checks normalise once).
#include <string>

#include "app/errors.h"
#include "app/schema.h"
#include "app/schemas.h"
#include "fuzz_support.h"

using namespace voramo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  Json body;
  try {
    body = schema::parse_body(raw);
  } catch (const ValidationError&) {
    return 0;
  }
  static const schema::Schema* all[] = {
      &schemas::SearchRequest,   &schemas::CsvImportRequest, &schemas::GenerateRequest, &schemas::CampaignCreate,
      &schemas::ApproveRequest,  &schemas::ExecuteRequest,   &schemas::SuppressionCreate, &schemas::SendEmailRequest,
      &schemas::SendFormRequest, &schemas::SmtpTestRequest};
  for (const auto* s : all) {
    Json ok;
    try {
      ok = s->validate(body);
    } catch (const ValidationError&) {
      continue;
    }
    Json again;
    try {
      again = s->validate(ok);
    } catch (const ValidationError&) {
      std::fprintf(stderr, "%s: accepted body refused when checked again\n", s->name.c_str());
      std::abort();
    }
    FUZZ_EXPECT(again == ok);
    if (s == &schemas::SearchRequest) (void)schemas::resolved_prefectures(ok);
  }
  return 0;
}
