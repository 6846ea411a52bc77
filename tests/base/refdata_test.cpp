/*
 * Checks the reference tables against each other: prefectures, their codes and regions, the sizes
 * of the fixed lists, the keyword table's alignment with the industries, employee-count buckets
 * and keyword-based industry guesses.
 */
#include "app/base/refdata.h"

#include <gtest/gtest.h>

#include <set>

using namespace voramo;
using namespace voramo::refdata;

TEST(Refdata, PrefecturesRegionsAndCodesAgree) {
  ASSERT_EQ(PREFECTURES.size(), 47u);
  EXPECT_EQ(CODE_BY_PREF.at("東京都"), 13);
  EXPECT_EQ(PREF_BY_CODE.at(1), "北海道");
  EXPECT_EQ(PREF_BY_CODE.at(26), "京都府");
  EXPECT_EQ(PREF_BY_CODE.at(47), "沖縄県");
  ASSERT_EQ(REGIONS.size(), 8u);
  // Every prefecture in exactly one region, regions joined in order give the code order.
  std::vector<std::string> joined;
  for (const auto& r : REGIONS) joined.insert(joined.end(), r.prefectures.begin(), r.prefectures.end());
  EXPECT_EQ(joined, PREFECTURES);
  EXPECT_EQ(std::set<std::string>(joined.begin(), joined.end()).size(), 47u);
  // Codes are one-based positions in PREFECTURES, so 東京都 at index 12 has code 13.
  for (size_t i = 0; i < PREFECTURES.size(); ++i) EXPECT_EQ(CODE_BY_PREF.at(PREFECTURES[i]), static_cast<int>(i + 1));
  ASSERT_NE(region_prefectures("四国"), nullptr);
  EXPECT_EQ(*region_prefectures("四国"), (std::vector<std::string>{"徳島県", "香川県", "愛媛県", "高知県"}));
  // Only the eight region names resolve; a name such as 全国 or 関西 gives a null pointer rather than
  // a list.
  EXPECT_EQ(region_prefectures("全国"), nullptr);
  EXPECT_EQ(region_prefectures("関西"), nullptr);
}

TEST(Refdata, ListsHaveTheirSizesAndKeywordTableFollowsIndustries) {
  EXPECT_EQ(INDUSTRIES.size(), 44u);
  // There is one keyword entry per industry, index for index, leaving out the last industry, その他.
  ASSERT_EQ(INDUSTRY_KEYWORDS.size(), 43u);
  for (size_t i = 0; i < INDUSTRY_KEYWORDS.size(); ++i) EXPECT_EQ(INDUSTRY_KEYWORDS[i].industry, INDUSTRIES[i]);
  EXPECT_EQ(INDUSTRIES.back(), "その他");
  EXPECT_EQ(SIZE_BUCKETS.size(), 8u);
  EXPECT_EQ(CORP_TYPES.size(), 10u);
  EXPECT_EQ(TONES.size(), 7u);
  EXPECT_EQ(SEND_PRIORITIES.size(), 5u);
  EXPECT_EQ(RESULT_COUNTS.back(), MAX_RESULTS);
  for (const auto& c : BUSINESS_CORP_TYPES) EXPECT_TRUE(is_corp_type(c)) << c;
}

TEST(Refdata, SizeBucketFor) {
  const struct {
    std::optional<long long> employees;
    const char* key;
  } cases[] = {
      {0, "individual"}, {1, "1-9"},         {9, "1-9"},         {10, "10-49"},  {49, "10-49"},
      {50, "50-99"},     {299, "100-299"},   {999, "300-999"},   {1000, "1000+"}, {250000, "1000+"},
      {std::nullopt, "unknown"}, {-1, "unknown"},
  };
  // Bucket bounds are inclusive at both ends, zero is its own bucket, and a missing or negative
  // count is unknown; value_or(-999) only labels the failure message in the missing case.
  for (const auto& c : cases) EXPECT_EQ(size_bucket_for(c.employees), c.key) << c.employees.value_or(-999);
}

TEST(Refdata, GuessIndustriesLongestKeywordFirstTiesInTableOrder) {
  const struct {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"株式会社山田", {}},
      {"株式会社田中製作所", {"製造"}},
      // "システム開発" (6) beats "システム" (4).
      {"東京システム開発株式会社", {"システム開発", "IT・ソフトウェア"}},
      {"社会保険労務士法人みどり", {"士業", "保険"}},
      // Equal lengths (2 each): table order, 通信 before 物流.
      {"物流通信株式会社", {"通信", "物流"}},
      // Case-sensitive: "it" is not "IT".
      {"kitchen株式会社", {}},
  };
  // An empty or unmatched name gives an empty list, and keywords are found as substrings of the
  // raw text.
  for (const auto& c : cases) EXPECT_EQ(guess_industries(c.name), c.expected) << c.name;
}
