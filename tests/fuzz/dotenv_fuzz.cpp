// .env files: any text reads; writing a value for a key leaves exactly that key set to that
// value and every other key as it was.
#include <string>

#include "platform/dotenv.h"
#include "fuzz_support.h"

using namespace voramo;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries without(const Entries& all, const std::string& key) {
  Entries out;
  for (const auto& e : all)
    if (e.first != key) out.push_back(e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // key selector byte, value \0 file text
  if (size == 0) return 0;
  static const char* keys[] = {"SMTP_HOST", "NTA_BASE_URL", "OPENAI_API_KEY", "A"};
  const std::string key = keys[data[0] % 4];
  const fuzz::Parts parts(data + 1, size - 1);
  const std::string value = parts.part(0);
  const std::string file = parts.part(1);

  // Only a mark at the very start is a byte-order mark; one starting a later line is part of
  // that line's key and becomes a mark when the lines before it are removed.
  if (file.find("\n\xEF\xBB\xBF") != std::string::npos) return 0;

  const Entries before = dotenv::parse(file);

  const Entries set = dotenv::parse(dotenv::with_value(file, key, value));
  size_t seen = 0;
  for (const auto& [k, v] : set)
    if (k == key) {
      ++seen;
      FUZZ_EXPECT(v == value);
    }
  FUZZ_EXPECT(seen == 1);
  FUZZ_EXPECT(without(set, key) == without(before, key));

  const Entries removed = dotenv::parse(dotenv::with_value(file, key, std::nullopt));
  FUZZ_EXPECT(without(removed, key) == removed);
  FUZZ_EXPECT(removed == without(before, key));
  return 0;
}
