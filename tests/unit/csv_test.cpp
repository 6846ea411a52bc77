#include <gtest/gtest.h>

#include "platform/csv.h"
#include "platform/zip.h"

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
      SCOPED_TRACE(testing::Message() << size << ": " << c.in);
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
