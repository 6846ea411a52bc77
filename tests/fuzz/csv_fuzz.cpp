// The CSV reader: the indexed path and the byte-wise path give the same records, whatever the
// buffer size and whatever a keep filter passes over; records written back read the same.
#include <string>
#include <vector>

#include "platform/csv.h"
#include "fuzz_support.h"

using namespace voramo;
using Records = std::vector<std::vector<std::string>>;

namespace {

Records read_all(std::string_view text, csv::ReaderOptions o, bool skip_odd = false) {
  csv::Reader r(csv::memory_source(text), o);
  Records out;
  std::vector<std::string_view> f;
  size_t n = 0;
  const csv::Reader::KeepFn keep = [&](std::string_view) { return (n++ % 2) == 0; };
  while (skip_odd ? r.next(f, keep) : r.next(f)) {
    if (skip_odd && r.skipped()) {
      FUZZ_EXPECT(f.empty());
      out.push_back({"<skipped>"});
      continue;
    }
    out.emplace_back(f.begin(), f.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the buffer and record limits, so records cross buffer ends.
  const size_t buffer = 1 + (data[0] % 64);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Buffers of a page: the default megabyte only slows every run down.
  csv::ReaderOptions indexed;
  indexed.buffer_size = 4096;
  csv::ReaderOptions plain = indexed;
  plain.use_index = false;
  const Records a = read_all(text, indexed);
  const Records b = read_all(text, plain);
  FUZZ_EXPECT(a == b);

  csv::ReaderOptions small = indexed;
  small.buffer_size = buffer;
  FUZZ_EXPECT(read_all(text, small) == a);
  csv::ReaderOptions small_plain = plain;
  small_plain.buffer_size = buffer;
  FUZZ_EXPECT(read_all(text, small_plain) == a);

  // A record over the limit is read again with literal quotes, the same way on both paths.
  csv::ReaderOptions bounded = small;
  bounded.max_record_bytes = 2 * buffer;
  csv::ReaderOptions bounded_plain = bounded;
  bounded_plain.use_index = false;
  FUZZ_EXPECT(read_all(text, bounded) == read_all(text, bounded_plain));

  // Passing records over never shifts the ones kept.
  const Records kept = read_all(text, small, true);
  FUZZ_EXPECT(kept.size() == a.size());
  for (size_t i = 0; i < a.size(); i += 2) FUZZ_EXPECT(kept[i] == a[i]);

  const auto all = csv::parse_all(text);
  FUZZ_EXPECT(all == a);

  // Records written by the writer come back unchanged (a lone empty cell is written as an
  // empty line, which reads as no fields).
  std::string written;
  Records expected;
  for (const auto& rec : a) {
    if (rec.size() == 1 && rec[0].empty()) continue;
    csv::append_row(written, rec);
    expected.push_back(rec);
  }
  FUZZ_EXPECT(csv::parse_all(written) == expected);
  return 0;
}
