/*
 * Checks the Japanese holiday rules, the business calendar's judgement of single days and date
 * ranges, and the conversion of instants into working time in the configured zone. The holiday
 * tests compare whole-year listings and single days against fixed expectations. The
 * business-calendar tests change one CalendarConfig flag at a time between calls, so each
 * expectation depends on the flags set before it. The time-zone tests change the process TZ to
 * show that work_time depends only on the configured zone, then check how settings are read and
 * validated. The last test needs a TestDatabase because rate_refusal takes a session and can read
 * stored settings.
 */
#include "app/rules/business_calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/base/errors.h"
#include "app/rules/holidays.h"
#include "app/rules/limits.h"
#include "app/base/models.h"
#include "platform/text.h"
#include "platform/timezone.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::calendar;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

namespace {

// Builds a Date from plain integers. Month and day are unsigned because the std::chrono month and
// day constructors take unsigned values. Nothing is validated, so callers pass only real dates.
Date d(int y, unsigned m, unsigned dd) { return Date{year{y}, month{m}, day{dd}}; }

// Renders a year's holidays one per line as "MM-DD name". substr(5) drops the "YYYY-" prefix that
// date_text writes, as the "2026-12-26" output further down shows. For example, 2025-01-01 元日
// becomes "01-01 元日\n". The lines follow holidays_of_year's own order, so comparing against the
// expected strings also checks that order.
std::string listed(int y) {
  std::string out;
  for (const auto& [date, name] : holidays_of_year(y)) out += date_text(date).substr(5) + " " + name + "\n";
  return out;
}

// Builds an instant from a UTC wall clock: the sys_days of the date plus the hours and minutes,
// cast to microseconds. For example, utc(2026, 12, 14, 0, 30) is 00:30 UTC, which is 09:30 in
// Tokyo at UTC+9.
clock::TimePoint utc(int y, unsigned m, unsigned dd, int hour, int minute = 0) {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{d(y, m, dd)} + hours(hour) + minutes(minute));
}

// Weekday numbers run with 0 as Monday. This matches work_time, which reports a Sunday as weekday
// 6 in the New York case below.
const std::vector<long long> kMonToFri = {0, 1, 2, 3, 4};

}  // namespace

// The lists the Cabinet Office publishes for these years, every day and name.
TEST(Holidays, WholeYearsMatchThePublishedLists) {
  const struct {
    int year;
    const char* expected;
  } years[] = {
      {2019,
       "01-01 元日\n01-14 成人の日\n02-11 建国記念の日\n03-21 春分の日\n04-29 昭和の日\n04-30 国民の休日\n"
       "05-01 天皇の即位の日\n05-02 国民の休日\n05-03 憲法記念日\n05-04 みどりの日\n05-05 こどもの日\n05-06 振替休日\n"
       "07-15 海の日\n08-11 山の日\n08-12 振替休日\n09-16 敬老の日\n09-23 秋分の日\n10-14 体育の日\n"
       "10-22 即位礼正殿の儀\n11-03 文化の日\n11-04 振替休日\n11-23 勤労感謝の日\n"},
      {2020,
       "01-01 元日\n01-13 成人の日\n02-11 建国記念の日\n02-23 天皇誕生日\n02-24 振替休日\n03-20 春分の日\n04-29 昭和の日\n"
       "05-03 憲法記念日\n05-04 みどりの日\n05-05 こどもの日\n05-06 振替休日\n07-23 海の日\n07-24 スポーツの日\n"
       "08-10 山の日\n09-21 敬老の日\n09-22 秋分の日\n11-03 文化の日\n11-23 勤労感謝の日\n"},
      {2021,
       "01-01 元日\n01-11 成人の日\n02-11 建国記念の日\n02-23 天皇誕生日\n03-20 春分の日\n04-29 昭和の日\n05-03 憲法記念日\n"
       "05-04 みどりの日\n05-05 こどもの日\n07-22 海の日\n07-23 スポーツの日\n08-08 山の日\n08-09 振替休日\n"
       "09-20 敬老の日\n09-23 秋分の日\n11-03 文化の日\n11-23 勤労感謝の日\n"},
      {2025,
       "01-01 元日\n01-13 成人の日\n02-11 建国記念の日\n02-23 天皇誕生日\n02-24 振替休日\n03-20 春分の日\n04-29 昭和の日\n"
       "05-03 憲法記念日\n05-04 みどりの日\n05-05 こどもの日\n05-06 振替休日\n07-21 海の日\n08-11 山の日\n"
       "09-15 敬老の日\n09-23 秋分の日\n10-13 スポーツの日\n11-03 文化の日\n11-23 勤労感謝の日\n11-24 振替休日\n"},
      {1990,
       "01-01 元日\n01-15 成人の日\n02-11 建国記念の日\n02-12 振替休日\n03-21 春分の日\n04-29 みどりの日\n04-30 振替休日\n"
       "05-03 憲法記念日\n05-04 国民の休日\n05-05 こどもの日\n09-15 敬老の日\n09-23 秋分の日\n09-24 振替休日\n"
       "10-10 体育の日\n11-03 文化の日\n11-12 即位礼正殿の儀\n11-23 勤労感謝の日\n12-23 天皇誕生日\n12-24 振替休日\n"},
  };
  // The whole year's text is compared at once, so an extra, missing, renamed or misordered day all
  // fail the same assertion, and the failure message names the year.
  for (const auto& y : years) EXPECT_EQ(listed(y.year), y.expected) << y.year;
}

// Single days where the law changed: first and last years of each rule, the one-off days, and
// the two forms of the substitute holiday.
TEST(Holidays, DaysWhereTheLawChanged) {
  // An empty name means the date must not be a holiday at all. This pins down the days just before
  // a rule begins as well as the days it covers.
  const struct {
    Date date;
    std::optional<std::string> name;
  } cases[] = {
      {d(1948, 1, 1), std::nullopt},  // before the law took effect
      {d(1948, 9, 23), "秋分の日"},
      {d(1948, 11, 23), "勤労感謝の日"},
      {d(1949, 1, 1), "元日"},
      {d(1959, 4, 10), "皇太子明仁親王の結婚の儀"},
      {d(1960, 3, 20), "春分の日"},
      {d(1966, 9, 15), "敬老の日"},
      {d(1967, 2, 11), "建国記念の日"},
      {d(1973, 2, 12), std::nullopt},  // 2/11 was a Sunday, before substitute holidays
      {d(1973, 4, 30), "振替休日"},    // the first one
      {d(1979, 9, 24), "秋分の日"},
      {d(1987, 5, 4), "振替休日"},     // 5/3 a Sunday
      {d(1988, 5, 4), "国民の休日"},
      {d(1988, 4, 29), "天皇誕生日"},
      {d(1989, 2, 24), "昭和天皇の大喪の礼"},
      {d(1989, 4, 29), "みどりの日"},
      {d(1989, 12, 23), "天皇誕生日"},
      {d(1993, 6, 9), "皇太子徳仁親王の結婚の儀"},
      {d(1996, 7, 20), "海の日"},
      {d(1999, 1, 15), "成人の日"},
      {d(2000, 1, 10), "成人の日"},    // Happy Monday from 2000
      {d(2000, 1, 15), std::nullopt},
      {d(2000, 10, 9), "体育の日"},
      {d(2003, 7, 21), "海の日"},      // Happy Monday from 2003
      {d(2003, 7, 20), std::nullopt},
      {d(2004, 9, 20), "敬老の日"},
      {d(2006, 5, 4), "国民の休日"},
      {d(2007, 4, 29), "昭和の日"},
      {d(2007, 4, 30), "振替休日"},
      {d(2007, 5, 4), "みどりの日"},
      {d(2008, 5, 6), "振替休日"},     // 5/4 a Sunday: moved past 5/5 since 2007
      {d(2009, 9, 22), "国民の休日"},
      {d(2015, 9, 22), "国民の休日"},
      {d(2016, 8, 11), "山の日"},
      {d(2015, 8, 11), std::nullopt},
      {d(2018, 12, 24), "振替休日"},
      {d(2019, 12, 23), std::nullopt},
      {d(2019, 2, 23), std::nullopt},
      {d(2024, 2, 23), "天皇誕生日"},
      {d(2024, 9, 23), "振替休日"},
      {d(2026, 9, 22), "国民の休日"},
      {d(2026, 7, 20), "海の日"},
  };
  // holiday_name returns an optional name, so the comparison covers both "no holiday" and the
  // exact name. date_text identifies the failing date.
  for (const auto& c : cases) EXPECT_EQ(holiday_name(c.date), c.name) << date_text(c.date);
}

// The chosen years sit on both sides of the points where the expected days shift. For example,
// 1979 gives 21 and 24, while 1980 gives 20 and 23.
TEST(Holidays, EquinoxDaysAcrossTheFormulaRanges) {
  const struct {
    int year, vernal, autumnal;
  } cases[] = {{1948, 21, 23}, {1960, 20, 23}, {1979, 21, 24}, {1980, 20, 23},
               {2012, 20, 22}, {2024, 20, 22}, {2030, 20, 23}};
  for (const auto& c : cases) {
    EXPECT_EQ(vernal_equinox_day(c.year), c.vernal) << c.year;
    EXPECT_EQ(autumnal_equinox_day(c.year), c.autumnal) << c.year;
  }
}

TEST(BusinessCalendar, BreaksWeekdaysAndTheNonWorkingList) {
  // A default CalendarConfig has the year-end break on and the Obon break off, as the next
  // assertions show.
  CalendarConfig cfg;
  EXPECT_EQ(judge_day(d(2026, 12, 29), kMonToFri, cfg).name, "年末年始休業");
  // 2027-01-01 is both a holiday and inside the year-end break, and the holiday's name is the one
  // reported.
  EXPECT_EQ(judge_day(d(2027, 1, 1), kMonToFri, cfg).name, "元日");  // the holiday is named first
  EXPECT_EQ(judge_day(d(2027, 1, 4), kMonToFri, cfg).kind, DayKind::Working);
  EXPECT_EQ(judge_day(d(2026, 8, 13), kMonToFri, cfg).kind, DayKind::Working);  // Obon is off by default
  cfg.obon_break = true;
  EXPECT_EQ(judge_day(d(2026, 8, 13), kMonToFri, cfg).name, "お盆休業");
  // obon_break is still true from two lines above; only the year-end break is turned off here.
  cfg.year_end_break = false;
  EXPECT_EQ(judge_day(d(2026, 12, 29), kMonToFri, cfg).kind, DayKind::Working);
  // The working days {0, 1, 3, 4} leave out Wednesday. 2026-12-16 is a Wednesday, because the 14th
  // is a Monday, so the reason names the weekday.
  EXPECT_EQ(judge_day(d(2026, 12, 16), {0, 1, 3, 4}, cfg).name, "水曜日");

  std::string got;
  // Ten days from Saturday 2026-12-26 run to Monday 2027-01-04. Only days off are listed, so the
  // working Mondays of 28 Dec and 4 Jan are absent. 2 and 3 Jan are a Saturday and a Sunday, but
  // they are reported as the year-end break, not as weekdays.
  for (const auto& n : non_working_days(d(2026, 12, 26), 10, kMonToFri, CalendarConfig{}))
    got += date_text(n.date) + " " + n.reason + "\n";
  EXPECT_EQ(got,
            "2026-12-26 土曜日\n2026-12-27 日曜日\n2026-12-29 年末年始休業\n2026-12-30 年末年始休業\n"
            "2026-12-31 年末年始休業\n2027-01-01 元日\n2027-01-02 年末年始休業\n2027-01-03 年末年始休業\n");
}

TEST(BusinessCalendar, ParsesDatesStrictly) {
  // parse_date accepts only four-digit years and two-digit months and days, joined by ASCII
  // hyphens, and only real calendar dates. Full-width digits, slashes, single digits, an appended
  // time and the empty string all give nullopt.
  EXPECT_EQ(parse_date("2026-02-28"), d(2026, 2, 28));
  for (const char* bad : {"2026-02-30", "2026/02/28", "2026-2-28", "", "２０２６-02-28", "2026-02-28T00:00"})
    EXPECT_EQ(parse_date(bad), std::nullopt) << bad;
}

// Whatever zone the computer is in, working time is judged in the zone of the settings.
TEST(TimeZones, WorkTimeIgnoresTheComputersZone) {
  // In New York this instant falls under winter time, UTC−5.
  const clock::TimePoint monday_0930_jst = utc(2026, 12, 14, 0, 30);  // Sunday 19:30 in New York
  const clock::TimePoint july_noon_utc = utc(2026, 7, 1, 12);
  for (const char* machine : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    // Each pass sets TZ to a different machine zone, and tzset makes the C library reread it. The
    // expected values are the same in every pass, so any use of the machine's local zone would
    // break at least one of them.
    voramo::testing::ScopedEnv env({{"TZ", std::string(machine)}});
    ::tzset();
    // A default CalendarConfig judges time in Tokyo, giving Monday 09:30 with weekday 0.
    const auto tokyo = work_time(monday_0930_jst, CalendarConfig{});
    EXPECT_EQ((std::vector<int>{tokyo.year, tokyo.month, tokyo.day, tokyo.hour, tokyo.minute, tokyo.weekday}),
              (std::vector<int>{2026, 12, 14, 9, 30, 0}))
        << machine;
    CalendarConfig ny;
    ny.timezone = "America/New_York";
    const auto winter = work_time(monday_0930_jst, ny);
    // In New York the same instant is Sunday the 13th at 19:00, weekday 6.
    EXPECT_EQ((std::vector<int>{winter.day, winter.hour, winter.weekday}), (std::vector<int>{13, 19, 6})) << machine;
    // 12:00 UTC on 1 July is 08:00 under New York summer time, UTC−4, one hour later than the
    // winter offset would give.
    EXPECT_EQ(work_time(july_noon_utc, ny).hour, 8) << machine;  // daylight saving time
  }
  ::tzset();
  EXPECT_TRUE(voramo::timezone::known_zone("Asia/Tokyo"));
  EXPECT_TRUE(voramo::timezone::known_zone("UTC"));
  // Refused names include a misspelling, a fixed-offset spelling, a path-like string and a
  // non-ASCII name, so only real zone identifiers pass.
  for (const char* bad : {"", "Asia/Tokio", "GMT+09:00", "../etc/passwd", "日本"})
    EXPECT_FALSE(voramo::timezone::known_zone(bad)) << bad;
}

TEST(TimeZones, SettingsAreReadTolerantlyAndValidatedStrictly) {
  // from_settings never throws on bad values. It keeps each valid field and falls back field by
  // field.
  const CalendarConfig c = CalendarConfig::from_settings(
      Json::parse(R"({"timezone": "America/New_York", "calendar": {"year_end_break": false, "obon_break": true}})"));
  EXPECT_EQ(c.timezone, "America/New_York");
  EXPECT_FALSE(c.year_end_break);
  EXPECT_TRUE(c.obon_break);
  const CalendarConfig damaged =
      CalendarConfig::from_settings(Json::parse(R"({"timezone": "Mars/Olympus", "calendar": {"obon_break": "yes"}})"));
  // An unknown zone falls back to Asia/Tokyo, and a non-boolean "yes" leaves obon_break at its
  // default of false.
  EXPECT_EQ(damaged.timezone, "Asia/Tokyo");
  EXPECT_FALSE(damaged.obon_break);

  // apply_change is strict. A valid change applied to empty current settings must not throw.
  EXPECT_NO_THROW(app_settings::apply_change(Json::object(), Json::parse(R"({"timezone": "Europe/London", "calendar": {"obon_break": true}})")));
  const struct {
    const char* incoming;
    const char* message_part;
  } refused[] = {
      {R"({"timezone": "Tokyo"})", "タイムゾーン（timezone）「Tokyo」は使えません"},
      {R"({"timezone": 9})", "タイムゾーン（timezone）「9」は使えません"},
      {R"({"calendar": {"obon_break": 1}})", "休業日の設定（calendar）"},
      {R"({"calendar": true})", "休業日の設定（calendar）"},
  };
  // Each incoming change must throw InvalidArgument, so reaching ADD_FAILURE means it was
  // accepted. The message must quote the rejected value, including a number such as 9.
  for (const auto& r : refused) {
    try {
      app_settings::apply_change(Json::object(), Json::parse(r.incoming));
      ADD_FAILURE() << "accepted " << r.incoming;
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(text::contains(e.what(), r.message_part)) << e.what();
    }
  }
}

// The working-time part of the sending rules, judged in the calendar's zone and day.
TEST(TimeZones, RateRefusalNamesHolidaysBreaksAndMidnightWindows) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  safety::RateConfig cfg;
  cfg.calendar = CalendarConfig{};
  // Subtracting nine hours turns a Tokyo wall clock into its UTC instant. For example, at(2026,
  // 12, 14, 10) is 01:00 UTC, which work_time reports as Monday 10:00.
  auto at = [](int y, unsigned m, unsigned dd, int hour) {
    return work_time(utc(y, m, dd, hour) - std::chrono::hours(9), CalendarConfig{});
  };
  safety::RateConfig night = cfg;
  // Every weekday is allowed and the hours 22 to 6 wrap past midnight, so only the hours check can
  // refuse these cases.
  night.working_days = {0, 1, 2, 3, 4, 5, 6};
  night.working_hours = {22, 6};
  safety::RateConfig no_breaks = cfg;
  no_breaks.calendar->year_end_break = false;
  using reasons::Refusal;
  // cfg is held by reference, so the three configs above must outlive this array.
  const struct {
    const char* what;
    const safety::RateConfig& cfg;
    clock::LocalTime now;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"ordinary Monday", cfg, at(2026, 12, 14, 10), std::nullopt},
      {"Marine Day", cfg, at(2026, 7, 20, 10), Refusal{"calendar.holiday", "本日は祝日（海の日）のため送信しません"}},
      {"substitute holiday", cfg, at(2024, 9, 23, 10), Refusal{"calendar.holiday", "本日は祝日（振替休日）のため送信しません"}},
      {"year end", cfg, at(2026, 12, 29, 10), Refusal{"calendar.break", "本日は年末年始休業のため送信しません"}},
      {"year end switched off", no_breaks, at(2026, 12, 29, 10), std::nullopt},
      {"Saturday", cfg, at(2026, 12, 19, 10), Refusal{"calendar.weekday", "稼働曜日外のため送信を停止しました"}},
      {"evening", cfg, at(2026, 12, 14, 18), Refusal{"hours.outside", "稼働時間帯（9:00-18:00）外のため送信を停止しました"}},
      {"night window, late", night, at(2026, 12, 15, 23), std::nullopt},
      {"night window, early", night, at(2026, 12, 15, 5), std::nullopt},
      {"night window, noon", night, at(2026, 12, 15, 12),
       Refusal{"hours.outside", "稼働時間帯（22:00-6:00）外のため送信を停止しました"}},
  };
  // The whole Refusal is compared, so both the code and the Japanese message must match.
  for (const auto& c : cases) EXPECT_EQ(safety::rate_refusal(s, c.cfg, c.now), c.refusal) << c.what;

  // Without a calendar of its own the check reads the stored settings.
  models::write_setting(s, "app", R"({"calendar": {"year_end_break": false}})");
  s.commit();
  safety::RateConfig stored;
  EXPECT_EQ(safety::rate_refusal(s, stored, at(2026, 12, 29, 10)), std::nullopt);
}
