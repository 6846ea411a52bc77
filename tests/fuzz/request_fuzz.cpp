// Request bodies: any text is either refused with a ValidationError (the 422 answer) or accepted,
// and an accepted body is accepted again unchanged (the checks normalise once).
#include <string>

#include "app/base/errors.h"
#include "app/base/validation.h"
#include "app/api/requests.h"
#include "fuzz_support.h"

using namespace voramo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  Json body;
  try {
    body = validation::parse_body(raw);
  } catch (const ValidationError&) {
    return 0;
  }
  static const validation::Schema* all[] = {
      &requests::SearchRequest,   &requests::CsvImportRequest, &requests::GenerateRequest, &requests::CampaignCreate,
      &requests::ApproveRequest,  &requests::ExecuteRequest,   &requests::SuppressionCreate, &requests::SendEmailRequest,
      &requests::SendFormRequest, &requests::SmtpTestRequest};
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
    if (s == &requests::SearchRequest) (void)requests::resolved_prefectures(ok);
  }
  return 0;
}
