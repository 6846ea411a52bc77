// The companies CSV import: any upload gives records and problems, never an exception; every
// record has a name, and the cells written for a spreadsheet never start a formula.
#include <string>

#include "app/sources/csv_import.h"
#include "platform/csv.h"
#include "fuzz_support.h"

using namespace voramo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::private_home();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [records, problems] = providers::parse_csv(text);
  for (const auto& r : records) {
    FUZZ_EXPECT(!r.name.empty());
    const std::string safe = providers::spreadsheet_safe(r.name);
    FUZZ_EXPECT(safe.empty() || std::string("=+-@\t\r").find(safe[0]) == std::string::npos);
  }
  for (const auto& p : problems) FUZZ_EXPECT(!p.empty());
  return 0;
}
