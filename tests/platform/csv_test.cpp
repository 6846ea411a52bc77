#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>

#include "platform/csv.h"
#include "platform/zip.h"
#include "support/test_support.h"

using namespace voramo;
using Records = std::vector<std::vector<std::string>>;

namespace {

Records read_all(std::string_view text, csv::ReaderOptions o) {
  csv::Reader r(csv::memory_source(text), o);
  Records out;
  std::vector<std::string_view> f;
  while (r.next(f)) out.emplace_back(f.begin(), f.end());
  return out;
}

// Records read with a raw test that passes over those holding an 'a'; a passed-over record
// shows as a single field "<skipped>".
Records read_keeping(std::string_view text, csv::ReaderOptions o) {
  csv::Reader r(csv::memory_source(text), o);
  const csv::Reader::KeepFn keep = [](std::string_view raw) { return raw.find('a') == std::string_view::npos; };
  Records out;
  std::vector<std::string_view> f;
  while (r.next(f, keep)) {
    if (r.skipped())
      out.push_back({"<skipped>"});
    else
      out.emplace_back(f.begin(), f.end());
  }
  return out;
}

// Records read keeping only those whose bytes hold one of `needles`, by the reader's own
// search when `own` is set, else by a raw test that looks for them record by record.
Records read_containing(std::string_view text, csv::ReaderOptions o, const std::vector<std::string>& needles, bool own) {
  csv::Reader r(csv::memory_source(text), o);
  const csv::Reader::KeepFn keep = [&](std::string_view raw) {
    return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) { return raw.find(n) != std::string_view::npos; });
  };
  if (own) r.keep_only_containing(needles);
  Records out;
  std::vector<std::string_view> f;
  while (own ? r.next(f) : r.next(f, keep)) {
    if (r.skipped())
      out.push_back({"<skipped>"});
    else
      out.emplace_back(f.begin(), f.end());
  }
  return out;
}

// Like read_containing by the reader's own search, with runs of records passed over in bulk
// (at most `max` at a time) before each single read; each passed-over record shows as
// "<skipped>".
Records read_passing(std::unique_ptr<csv::Source> source, csv::ReaderOptions o, const std::vector<std::string>& needles,
                     size_t max) {
  csv::Reader r(std::move(source), o);
  r.keep_only_containing(needles);
  Records out;
  std::vector<std::string_view> f;
  for (;;) {
    const size_t passed = r.pass_over(max);
    EXPECT_LE(passed, max);
    out.insert(out.end(), passed, {"<skipped>"});
    if (!r.next(f)) break;
    if (r.skipped())
      out.push_back({"<skipped>"});
    else
      out.emplace_back(f.begin(), f.end());
  }
  return out;
}

Records read_passing(std::string_view text, csv::ReaderOptions o, const std::vector<std::string>& needles, size_t max) {
  return read_passing(csv::memory_source(text), o, needles, max);
}

// Bytes in memory that count their reads at an offset (the bulk pass in pieces makes them).
class CountingSource : public csv::Source {
 public:
  CountingSource(std::string_view bytes, std::atomic<int>& reads_at) : bytes_(csv::memory_source(bytes)), reads_at_(reads_at) {}
  size_t read(char* buf, size_t n) override { return bytes_->read(buf, n); }
  std::optional<uint64_t> size() const override { return bytes_->size(); }
  size_t read_at(uint64_t offset, char* buf, size_t n) const override {
    ++reads_at_;
    return bytes_->read_at(offset, buf, n);
  }
  void seek(uint64_t offset) override { bytes_->seek(offset); }

 private:
  std::unique_ptr<csv::Source> bytes_;
  std::atomic<int>& reads_at_;
};

}  // namespace

TEST(Csv, ReaderCasesAtEveryBufferSize) {
  struct Case {
    std::string in;
    Records out;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a\rb\r\n\r\nc", {{"a"}, {"b"}, {}, {"c"}}},
      {"\n\n", {{}, {}}},
      {"a,,\n,", {{"a", "", ""}, {"", ""}}},
      {"\"x,y\",\"he said \"\"hi\"\"\"\n", {{"x,y", "he said \"hi\""}}},
      {"\"line\r\nbreak\",z\n", {{"line\r\nbreak", "z"}}},
      {"\"\",\"\"\"\"\n", {{"", "\""}}},
      {"ab\"c,d\n", {{"ab\"c", "d"}}},            // quote inside an unquoted field is literal
      {"\"ab\"c,d\n", {{"abc", "d"}}},             // text after the closing quote is kept
      {"x,\"open to the end\nstill", {{"x", "open to the end\nstill"}}},
      {"\x83\x41\x83\x8b,\x8c\xa7\n", {{"\x83\x41\x83\x8b", "\x8c\xa7"}}},  // Shift_JIS bytes pass through
  };
  for (size_t size : {64, 4096}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << size << ": " << c.in);
      csv::ReaderOptions o;
      o.buffer_size = size;
      EXPECT_EQ(read_all(c.in, o), c.out);
    }
  }
}

TEST(Csv, RecordsCutByTheBufferAndOverlongRecords) {
  // Many records straddling a small buffer, with quotes and doubled quotes near the cuts.
  std::string in;
  Records want;
  for (int i = 0; i < 500; ++i) {
    const std::string v = "v" + std::to_string(i) + std::string(i % 37, 'x');
    in += "\"" + v + "\"\"q\"," + v + "\r\n";
    want.push_back({v + "\"q", v});
  }
  csv::ReaderOptions o;
  o.buffer_size = 64;
  EXPECT_EQ(read_all(in, o), want);

  // A quote never closed in a large input is read with quotes taken literally up to its line
  // end, so the reader does not swallow the rest of the file.
  std::string big = "a,\"broken\n";
  for (int i = 0; i < 200; ++i) big += "r" + std::to_string(i) + ",x\n";
  o.max_record_bytes = 256;
  const Records got = read_all(big, o);
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"a", "\"broken"}));
  EXPECT_EQ(got[200], (std::vector<std::string>{"r199", "x"}));
}

// The separator index must give exactly the byte-wise parser's records, whatever the input:
// random texts over the bytes that matter (and a Shift_JIS pair), regular and irregular quotes
// mixed, read through buffers that cut records everywhere.
TEST(Csv, IndexedReadingMatchesTheByteWiseParser) {
  voramo::testing::TempDir dir;
  const auto file = dir.path() / "records.csv";
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {",", "\"", "\"\"", "\r", "\n", "\r\n", "a", "bc", "\x83\x41", "\",\"",
                                           "\"x,y\"", std::string(70, 'z'), std::string(130, 'w')};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int n = std::uniform_int_distribution<int>(0, round % 10 == 0 ? 400 : 40)(rng);
    for (int i = 0; i < n; ++i) in += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    Records want;
    for (size_t size : {64, 200, 4096}) {
      csv::ReaderOptions fast, slow;
      fast.buffer_size = slow.buffer_size = size;
      slow.use_index = false;
      want = read_all(in, slow);
      ASSERT_EQ(read_all(in, fast), want) << "buffer " << size << ": " << ::testing::PrintToString(in);
      const std::vector<std::string> needles = {"bc", "a\x83", "zzw"};
      const Records containing = read_containing(in, slow, needles, false);
      ASSERT_EQ(read_containing(in, slow, needles, true), containing) << "buffer " << size << ": " << ::testing::PrintToString(in);
      ASSERT_EQ(read_containing(in, fast, needles, true), containing) << "buffer " << size << ": " << ::testing::PrintToString(in);
      for (const bool wide : {true, false}) {
        csv::ReaderOptions o = fast;
        o.wide_vectors = wide;
        for (size_t max : {size_t{1}, size_t{3}, ~size_t{0}})
          ASSERT_EQ(read_passing(in, o, needles, max), containing)
              << "buffer " << size << ", max " << max << ", wide " << wide << ": " << ::testing::PrintToString(in);
      }
      const Records kept = read_keeping(in, slow);
      ASSERT_EQ(read_keeping(in, fast), kept) << "buffer " << size << ": " << ::testing::PrintToString(in);
      // Passing over a record changes nothing else: the kept ones are those without an 'a'.
      ASSERT_EQ(kept.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        if (kept[i] != Records::value_type{"<skipped>"}) ASSERT_EQ(kept[i], want[i]);
    }
    if (round % 50 == 0) {  // the same read from a file, which is parsed in place
      std::ofstream(file, std::ios::binary | std::ios::trunc) << in;
      csv::ReaderOptions o;
      o.buffer_size = 64;
      csv::Reader r(csv::file_source(file), o);
      Records got;
      std::vector<std::string_view> f;
      while (r.next(f)) got.emplace_back(f.begin(), f.end());
      ASSERT_EQ(got, want) << ::testing::PrintToString(in);
    }
  }
  // A file of regular records larger than one index window, then an irregular one.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + ",\"名前" + std::to_string(i) + "\",\"a\"\"b\",\r\n";
  big += "x,\"y\"z,w\n";
  csv::ReaderOptions slow;
  slow.use_index = false;
  const Records want = read_all(big, slow);
  ASSERT_EQ(want.size(), 20001u);
  EXPECT_EQ(read_all(big, {}), want);
  EXPECT_EQ(want.back(), (std::vector<std::string>{"x", "yz", "w"}));
  // The search for needles across windows: hits at the first and last records and around the
  // end of the first window (256 KiB, near record 8,700).
  std::vector<std::string> needles = {"名前0", "名前19999", "z,w"};
  for (int i = 8600; i < 8800; i += 7) needles.push_back("名前" + std::to_string(i));
  const Records containing = read_containing(big, slow, needles, false);
  EXPECT_EQ(read_containing(big, {}, needles, true), containing);
  for (const bool wide : {true, false}) {
    csv::ReaderOptions o;
    o.wide_vectors = wide;
    for (size_t max : {size_t{7}, size_t{20000}, ~size_t{0}}) EXPECT_EQ(read_passing(big, o, needles, max), containing);
  }
  EXPECT_EQ(std::count_if(containing.begin(), containing.end(), [](const auto& r) { return r.size() > 1; }),
            static_cast<long>(needles.size()));
}

// Passing over in pieces, two at a time, must count exactly what one thread counts: mostly
// regular records with, at random places (so also at the pieces' edges, where the second
// piece guesses its first record start), quoted line ends, lone CRs, doubled quotes,
// irregular quotes, a quote left open, needles and records longer than a slice.
TEST(Csv, PassingOverInPiecesMatchesOneThread) {
  voramo::testing::TempDir dir;
  const auto file = dir.path() / "pieces.csv";
  std::mt19937 rng(11);
  const std::vector<std::string> common = {"a,b,c\r\n", "\"x,y\",\"p\"\"q\",1\n", "12,\"名前\",\"東京都\"\r\n", "\n", "z\r"};
  const std::vector<std::string> rare = {"\"line\nbreak\",q\n", "\"cr\rin\",w\r\n", "ab\"c,d\n", "\"ab\"c,d\n",
                                         "k,zzw,m\n", "\"x\"\"bc\"\"\"\n", std::string(20000, 'l') + "\n", "\"open\n"};
  const std::vector<std::string> needles = {"bc", "zzw"};
  csv::ReaderOptions slow;
  slow.use_index = false;
  for (int round = 0; round < 18; ++round) {
    const int rare_every = round % 3 == 0 ? 1 << 30 : round % 3 == 1 ? 3000 : 40;
    std::string in;
    while (in.size() < 100'000) {
      if (std::uniform_int_distribution<int>(0, rare_every)(rng) == 0)
        in += rare[std::uniform_int_distribution<size_t>(0, rare.size() - 1)(rng)];
      else
        in += common[std::uniform_int_distribution<size_t>(0, common.size() - 1)(rng)];
    }
    if (round % 3 == 0) in.insert(in.size() / 2, "k,zzw,m\n");
    const Records want = read_containing(in, slow, needles, false);
    for (const size_t piece : {size_t{256}, size_t{4096}}) {
      for (const bool wide : {true, false}) {
        for (const size_t max : {size_t{5}, size_t{20000}, ~size_t{0}}) {
          csv::ReaderOptions o;
          o.parallel_piece = piece;
          o.wide_vectors = wide;
          std::atomic<int> reads_at{0};
          ASSERT_EQ(read_passing(std::make_unique<CountingSource>(in, reads_at), o, needles, max), want)
              << "round " << round << ", piece " << piece << ", wide " << wide << ", max " << max;
          if (max > 5) EXPECT_GT(reads_at.load(), 0) << "round " << round << ": no pieces were scanned";
        }
      }
    }
    if (round < 3) {  // a file: read at offsets from two threads, then on from where the pieces ended
      std::ofstream(file, std::ios::binary | std::ios::trunc) << in;
      csv::ReaderOptions o;
      o.parallel_piece = 1024;
      ASSERT_EQ(read_passing(csv::file_source(file), o, needles, ~size_t{0}), want) << "round " << round;
    }
  }
}

TEST(Csv, WriterQuotesOnlyWhereNeeded) {
  std::string out;
  csv::append_row(out, {"plain", "a,b", "say \"x\"", "two\nlines", "cr\r", "", "日本語"});
  csv::append_row(out, {"last"});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"x\"\"\",\"two\nlines\",\"cr\r\",,日本語\r\nlast\r\n");
  EXPECT_EQ(csv::parse_all(out), (Records{{"plain", "a,b", "say \"x\"", "two\nlines", "cr\r", "", "日本語"}, {"last"}}));
}

TEST(Zip, BuildReadRawNamesAndDamage) {
  const std::string sjis_name = "\x93\x8c\x8b\x9e.csv";  // 東京.csv in code page 932, no UTF-8 flag
  const std::string bytes = zip::build({{"dir/a.txt", "hello"}, {sjis_name, std::string(100000, 'z')}});
  ASSERT_EQ(bytes.substr(0, 2), "PK");
  const zip::Archive a = zip::Archive::open_memory(bytes);
  EXPECT_EQ(a.names(), (std::vector<std::string>{"dir/a.txt", sjis_name}));
  EXPECT_EQ(a.read(0), "hello");
  EXPECT_EQ(a.read(1), std::string(100000, 'z'));

  EXPECT_THROW(zip::Archive::open_memory(bytes.substr(0, bytes.size() / 2)), zip::Error);
  EXPECT_THROW(zip::Archive::open_memory("<html>error</html>"), zip::Error);
}
