// The calendar, reason-code and settings endpoints of the business rules, and the company
// object's corporate-number flag, against a real server process.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

// Default settings, 10 days from 2026-12-26: Sat 26 and Sun 27 are weekend, Mon 28 is a working
// day and absent, 29 to 31 and Jan 2 to 3 are year-end break, and Jan 1 shows the holiday name, so
// a holiday wins over the break and the break wins over Saturday and Sunday; Mon Jan 4 is absent.
TEST(CalendarApi, NonWorkingDaysInDateOrderUnderTheSettings) {
  ServerProcess srv;
  auto days = [&](const std::string& query) { return srv.get("/api/calendar/non-working?" + query); };
  const auto r = days("from=2026-12-26&days=10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"days": [
      {"date": "2026-12-26", "reason": "土曜日"}, {"date": "2026-12-27", "reason": "日曜日"},
      {"date": "2026-12-29", "reason": "年末年始休業"}, {"date": "2026-12-30", "reason": "年末年始休業"},
      {"date": "2026-12-31", "reason": "年末年始休業"}, {"date": "2027-01-01", "reason": "元日"},
      {"date": "2027-01-02", "reason": "年末年始休業"}, {"date": "2027-01-03", "reason": "年末年始休業"}]})"));

  // The settings decide: Saturdays worked, year-end break off, Obon on.
  ASSERT_EQ(srv.put_json("/api/settings", Json::parse(R"({"settings": {
      "rate": {"working_days": [0, 1, 2, 3, 4, 5]},
      "calendar": {"year_end_break": false, "obon_break": true}}})")).status, 200);
  // With working days 0 to 5 the Saturdays of Dec 26 and Jan 2 drop out while the Sundays stay, so
  // in this numbering Sunday is the one index left out; without the break, Jan 3 falls back to its
  // weekday reason.
  EXPECT_EQ(days("from=2026-12-26&days=10").json()["days"],
            Json::parse(R"([{"date": "2026-12-27", "reason": "日曜日"}, {"date": "2027-01-01", "reason": "元日"},
                            {"date": "2027-01-03", "reason": "日曜日"}])"));
  // With obon_break on, a single day from 2026-08-13 is non-working for the Obon reason.
  EXPECT_EQ(days("from=2026-08-13&days=1").json()["days"][0]["reason"], "お盆休業");
  // Without "from" the range starts from today's date in Japan; 3660 is still accepted.
  EXPECT_EQ(days("days=3660").status, 200);  // from today, in Japan
  // Over ten years from 2026 the Sundays alone come to about 520 days, more than 500 even with
  // Saturdays worked.
  EXPECT_EQ(days("from=2026-01-01&days=3660").json()["days"].size() > 500, true);

  const struct {
    const char* query;
    int status;
  } refused[] = {{"from=2026/12/26", 400}, {"from=2026-02-30", 400}, {"days=0", 422}, {"days=3661", 422}, {"days=x", 422}};
  for (const auto& c : refused) {
    const auto bad = days(c.query);
    EXPECT_EQ(bad.status, c.status) << c.query << " " << bad.body;
  }
  EXPECT_EQ(days("from=2026/12/26").json()["detail"], "from の形式が不正です（YYYY-MM-DD）");
}

TEST(CalendarApi, TimezoneIsValidatedAndReasonCodesAreListed) {
  ServerProcess srv;
  const Json app = srv.get("/api/settings").json()["app"];
  EXPECT_EQ(app["timezone"], "Asia/Tokyo");
  EXPECT_EQ(app["calendar"], Json::parse(R"({"holidays": true, "year_end_break": true, "obon_break": false})"));
  // The default allows one send per domain per day.
  EXPECT_EQ(app["rate"]["per_domain_daily"], 1);

  // A name that is not an IANA zone is refused with 400, and the following read shows the stored
  // timezone is unchanged.
  const auto bad = srv.put_json("/api/settings", {{"settings", {{"timezone", "Tokyo"}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"], "タイムゾーン（timezone）「Tokyo」は使えません。Asia/Tokyo のような IANA のタイムゾーン名で指定してください");
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["timezone"], "Asia/Tokyo");  // nothing stored
  // Surrounding spaces are trimmed before the name is validated and stored.
  const auto good = srv.put_json("/api/settings", {{"settings", {{"timezone", " America/New_York "}}}});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.json()["app"]["timezone"], "America/New_York");
  // A string where obon_break expects a boolean is refused as well.
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"calendar", {{"obon_break", "yes"}}}}}}).status, 400);

  const Json codes = srv.get("/api/reason-codes").json()["codes"];
  bool found = false;
  // The code list is scanned rather than indexed, so its order does not matter to the test.
  for (const auto& c : codes) found = found || (c["code"] == "profile.incomplete" && c["label"] == "送信者情報の不足");
  EXPECT_TRUE(found) << codes.dump();
}

TEST(CalendarApi, CorporateNumbersAreNormalisedOnImportAndFlaggedWhenWrong) {
  ServerProcess srv;
  // The first number uses full-width digits and dashes and becomes 13 ASCII digits that pass the
  // check; the second only loses its hyphens and is kept though flagged invalid; the blank third
  // gives a null flag.
  const std::string csv =
      "会社名,法人番号,都道府県\n"
      "正しい番号株式会社,７０００－０１２０－５０００２,東京都\n"
      "誤った番号株式会社,1180-3010-18772,愛知県\n"
      "番号なし株式会社,,大阪府\n";
  const auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The import reply warns about the invalid number, quoting it as it was stored after
  // normalising.
  EXPECT_NE(r.body.find("法人番号『1180301018772』は13桁でないかチェックディジットが一致しません（そのまま保持）"), std::string::npos)
      << r.body;
  std::map<std::string, Json> by_name;
  const Json listed = srv.get("/api/companies?limit=10").json();
  for (const auto& c : listed["companies"]) by_name[c["name"]] = c;
  EXPECT_EQ(by_name["正しい番号株式会社"]["corporate_number"], "7000012050002");
  EXPECT_EQ(by_name["正しい番号株式会社"]["corporate_number_valid"], true);
  EXPECT_EQ(by_name["誤った番号株式会社"]["corporate_number"], "1180301018772");
  EXPECT_EQ(by_name["誤った番号株式会社"]["corporate_number_valid"], false);
  EXPECT_EQ(by_name["番号なし株式会社"]["corporate_number_valid"], nullptr);

  // The same company written with hyphens is merged, not added a second time.
  ASSERT_EQ(srv.post_json("/api/companies/import", {{"csv_text", "会社名,法人番号,都道府県\n正しい番号株式会社,7000-0120-50002,東京都\n"}}).status, 200);
  EXPECT_EQ(srv.get("/api/companies?limit=10").json()["total"], 3);
}
