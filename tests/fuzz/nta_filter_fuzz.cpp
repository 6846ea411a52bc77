// The prefecture file scan: a keyword search (with its raw-byte prefilter) finds exactly the
// records of the unfiltered scan whose name holds the keyword, in the same order.
#include <fstream>
#include <string>
#include <vector>

#include "app/sources/nta_bulk.h"
#include "platform/text.h"
#include "fuzz_support.h"

using namespace voramo;
using namespace voramo::providers;

namespace {

std::vector<CompanyRecord> search(const NtaBulkProvider& p, const std::string& keyword, const std::vector<std::string>& kinds) {
  SearchQuery q;
  q.prefectures = {"東京都"};
  q.keyword = keyword;
  q.corp_types = kinds;
  q.limit = 1'000'000;
  std::vector<CompanyRecord> out;
  RecordStream s = p.search(q);
  while (auto r = s.next()) out.push_back(std::move(*r));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path cache = fuzz::private_home() / "nta";
  static const NtaBulkProvider provider([] {
    NtaBulkProvider::Options o;
    o.base_url = "http://127.0.0.1:9";  // never reached: the file is always cached
    o.cache_dir = cache;
    return o;
  }());

  // keyword \0 kind \0 the file's bytes (Shift_JIS as published)
  const fuzz::Parts parts(data, size);
  const std::string keyword = parts.part(0);
  const std::string kind = parts.part(1);
  const std::string file = parts.part(2);
  if (keyword.size() > 32 || kind.size() > 8 || file.empty()) return 0;
  {
    std::ofstream out(cache / "13_tokyo_all.csv", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const std::vector<std::string> kinds = kind.empty() ? std::vector<std::string>{} : std::vector<std::string>{kind};

  const auto everything = search(provider, "", kinds);
  const auto found = search(provider, keyword, kinds);
  const std::string k = text::trim(keyword);
  std::vector<std::string> expected, got;
  for (const auto& r : everything)
    if (k.empty() || text::contains(r.name, k)) expected.push_back(r.name + "|" + r.corporate_number.value_or(""));
  for (const auto& r : found) {
    FUZZ_EXPECT(!r.name.empty());
    got.push_back(r.name + "|" + r.corporate_number.value_or(""));
  }
  FUZZ_EXPECT(got == expected);
  return 0;
}
