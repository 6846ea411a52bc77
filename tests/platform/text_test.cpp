/*
 * Checks the platform text helpers, JSON dumping and loading, and the regex wrapper against fixed
 * inputs. Each test stands alone and shares no state. Lengths, cuts, trimming and NFKC count in
 * code points, and they treat Japanese and full-width forms as ordinary text. Each invalid UTF-8
 * byte counts as one character and comes back as the three-byte replacement sequence. A failed
 * parse or load reports through a false return or a fallback the caller passes in, while a bad
 * regex pattern throws.
 */
#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/regex.h"
#include "platform/text.h"

using namespace voramo;

TEST(Text, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(text::utf8_length("営業abc"), 5u);
  // Each kanji is three bytes, so a cut at 3 code points keeps 7 bytes; a limit past the end
  // returns the whole string.
  EXPECT_EQ(text::utf8_prefix("営業abc", 3), "営業a");
  EXPECT_EQ(text::utf8_prefix("ab", 10), "ab");
  EXPECT_EQ(text::utf8_length("\xff\xfe"), 2u);  // invalid bytes count one each
  EXPECT_EQ(text::utf8_sanitize("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, TrimFollowsUnicodeWhiteSpace) {
  // U+3000 ideographic space counts as white space, so trim removes it along with the ASCII
  // spaces, tabs and newlines.
  EXPECT_EQ(text::trim("\u3000 営業 \t\n"), "営業");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::lower("ＡＢＣ Abc"), "ａｂｃ abc");
}

TEST(Text, ParseIntTable) {
  struct Case {
    const char* in;
    bool ok;
    long long v;
  } cases[] = {{" 45 ", true, 45}, {"-3", true, -3}, {"+7", true, 7}, {"4.5", false, 0},
               {"abc", false, 0},  {"", false, 0},   {"99999999999999999999", false, 0}};
  // The 20-digit case is past the range of long long, so overflow must report failure rather than
  // wrap; v is only checked when parsing succeeds.
  for (const auto& c : cases) {
    long long v = 0;
    EXPECT_EQ(text::parse_int(c.in, v), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(v, c.v) << c.in;
  }
}

TEST(Text, FormatSubstitutesInOrder) {
  // A bool given for %s prints as True, and %% gives a single percent sign.
  EXPECT_EQ(text::format("既定 dry_run=%s, %d 件 100%%", true, 3), "既定 dry_run=True, 3 件 100%");
}

TEST(Json, SpacedDumpWritesPythonSeparatorsAndKeepsJapanese) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({"営業", nullptr, true});
  EXPECT_EQ(json::dumps_spaced(v), R"({"b": 1, "a": ["営業", null, true]})");
  EXPECT_EQ(json::dumps(v), R"({"b":1,"a":["営業",null,true]})");
  // Malformed or empty input returns the default the caller passes in.
  EXPECT_EQ(json::loads("{bad", Json::array()), Json::array());
  EXPECT_EQ(json::loads("", Json::object()), Json::object());
}

TEST(Regex, UnicodeClassesAndReplacement) {
  Regex ws("営業\\s*お断り");
  EXPECT_TRUE(ws.matches_anywhere("営業\u3000お断り"));
  Regex ascii("\\s", Regex::kAscii);
  EXPECT_FALSE(ascii.matches_anywhere("\u3000"));
  Regex kw("(password)\\s*[=:]\\s*\\S+", Regex::kIgnoreCase);
  // $1 brings back the captured text in its original case, and \S+ takes only "x", so " y"
  // survives.
  EXPECT_EQ(kw.replace("PASSWORD: x y", "$1=***"), "PASSWORD=*** y");
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, HostileInputEndsWithoutMatch) {
  // Catastrophic backtracking is cut by the match limit instead of running away.
  Regex evil("(a+)+$");
  // The trailing "!" makes every way of splitting the 5000 a's fail at $, so the search can only
  // end through the limit.
  std::string subject(5000, 'a');
  subject += "!";
  EXPECT_FALSE(evil.matches_anywhere(subject));
}

TEST(Text, NfkcFoldsWidthAndCompatibilityForms) {
  EXPECT_EQ(text::nfkc("ｕｎｓｕｂｓｃｒｉｂｅ１２３"), "unsubscribe123");
  EXPECT_EQ(text::nfkc("ﾊｲｼﾝﾃｲｼ"), "ハイシンテイシ");
  EXPECT_EQ(text::nfkc("㈱①"), "(株)1");
  // The literal is split in two so that "b" is not read as part of the \xff hex escape.
  EXPECT_EQ(text::nfkc("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, NumbersSpacesAndPercentEncoding) {
  // Digits are grouped in threes from the right and the sign stays in front, so -123 gets no
  // comma.
  for (const auto& [n, shown] : std::vector<std::pair<long long, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {5500000, "5,500,000"}, {-1234, "-1,234"}, {-123, "-123"}})
    EXPECT_EQ(text::with_commas(n), shown) << n;
  // Unlike trim, spaces, tabs, newlines and U+3000 are removed everywhere, not just at the ends.
  EXPECT_EQ(text::remove_spaces(" 営業の\tご連絡は\n　ご遠慮ください "), "営業のご連絡はご遠慮ください");
  EXPECT_EQ(text::percent_encode("a b/お~"), "a%20b%2F%E3%81%8A~");
  // The second argument lists characters left unescaped; "~" stays unescaped in both calls, and
  // "/" is escaped only when it is not listed.
  EXPECT_EQ(text::percent_encode("a b/お~", "/"), "a%20b/%E3%81%8A~");
  // Lowercase hex such as %7e decodes too.
  EXPECT_EQ(text::percent_decode("%E3%81%8A%7e%2"), "お~%2") << "a cut escape stays as written";
  EXPECT_EQ(text::percent_decode(text::percent_encode("営業/案内?x=1")), "営業/案内?x=1");
}
