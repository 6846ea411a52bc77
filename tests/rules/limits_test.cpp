/*
 * Checks how RateConfig reads and refuses rate settings, how rate_check treats weekdays, working
 * hours and limits at their edges, how sends are counted in rolling windows, and how error texts
 * are worded and classed as permanent. The helpers add send rows relative to now and build local
 * times on a fixed date, where only the weekday field drives the weekday check. Tests that count
 * sends use a TestDatabase and commit the rows before checking.
 */
#include "app/rules/limits.h"

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "platform/text.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::safety;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// A send result `ago` before now.
void add_send(models::Session& s, clock::TimePoint::duration ago, bool dry_run = false,
              const char* result = "success") {
  models::SendResult r;
  r.method = "email";
  r.destination = "info@alpha.localhost";
  r.result = result;
  r.dry_run = dry_run;
  r.sent_at = clock::db_time(clock::utcnow() - ago);
  models::insert(s, r);
}

// The date is always 2026-12-14, a Monday. Only the weekday argument varies, and the cases below
// show rate_check follows that argument.
clock::LocalTime at(int weekday, int hour, int minute = 0) { return clock::LocalTime{2026, 12, 14, hour, minute, 0, weekday}; }

const char* const kOffDay = "稼働曜日外のため送信を停止しました";
// This matches the default 9–18 window, which appears in the message.
const char* const kOffHours = "稼働時間帯（9:00-18:00）外のため送信を停止しました";

}  // namespace

TEST(RateConfig, FromDictReadsDefaultsAndConvertsCounts) {
  // A null Json and an empty object both give the defaults.
  const RateConfig d = RateConfig::from_dict(Json());
  EXPECT_EQ(d.daily_limit, 50);
  EXPECT_EQ(d.hourly_limit, 10);
  EXPECT_EQ(d.interval_seconds, 60);
  EXPECT_EQ(d.random_wait_seconds, 30);
  EXPECT_EQ(d.working_days, (std::vector<long long>{0, 1, 2, 3, 4}));
  EXPECT_EQ(d.working_hours, (std::pair<long long, long long>{9, 18}));
  EXPECT_EQ(d.max_retries, 2);
  EXPECT_EQ(d.max_consecutive_failures, 5);
  EXPECT_EQ(RateConfig::from_dict(Json::object()).to_dict(), d.to_dict());

  // Reading is lenient where a count can be recovered. " 30 " is trimmed to 30 and 5.9 is
  // truncated to 5, while -1 is kept as it stands. "6" in the day list and 6.0 as an hour are
  // accepted, and unknown keys are ignored.
  const RateConfig c = RateConfig::from_dict(Json::parse(
      R"({"daily_limit": " 30 ", "hourly_limit": 5.9, "interval_seconds": -1, "working_days": [5, "6"],
          "working_hours": [22, 6.0], "max_retries": 0, "unknown": 1})"));
  EXPECT_EQ(c.daily_limit, 30);
  EXPECT_EQ(c.hourly_limit, 5);
  EXPECT_EQ(c.interval_seconds, -1);
  EXPECT_EQ(c.working_days, (std::vector<long long>{5, 6}));
  EXPECT_EQ(c.working_hours, (std::pair<long long, long long>{22, 6}));
  EXPECT_EQ(c.max_retries, 0);
}

TEST(RateConfig, MalformedSectionsAreRefusedInJapanese) {
  const struct {
    const char* section;
    const char* message_part;
  } cases[] = {
      {R"([1, 2])", "送信制限（rate）の設定はオブジェクトで指定してください"},
      {R"({"daily_limit": "abc"})", "送信制限（rate）の daily_limit は整数で指定してください（指定値: \"abc\"）"},
      {R"({"hourly_limit": true})", "hourly_limit は整数で指定してください"},
      {R"({"max_retries": null})", "max_retries は整数で指定してください"},
      {R"({"interval_seconds": "1.5"})", "interval_seconds は整数で指定してください"},
      {R"({"working_days": ["月"]})", "稼働曜日（working_days）"},
      {R"({"working_days": 3})", "稼働曜日（working_days）"},
      {R"({"working_days": [1.5]})", "稼働曜日（working_days）"},
      {R"({"working_hours": [9]})", "稼働時間帯（working_hours）"},
      {R"({"working_hours": "9-18"})", "稼働時間帯（working_hours）"},
      {R"({"working_hours": [9, "夕方"]})", "稼働時間帯（working_hours）"},
  };
  for (const auto& c : cases) {
    try {
      RateConfig::from_dict(Json::parse(c.section));
      // Reaching this line means from_dict accepted the section without throwing.
      ADD_FAILURE() << "accepted " << c.section;
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(text::contains(e.what(), c.message_part)) << c.section << " -> " << e.what();
    }
  }
}

// The window includes its start hour and excludes its end hour: 9:00 and 17:59 pass, while 8:59
// and 18:00 are refused. A night window passes on both sides of midnight.
TEST(RateCheck, WorkingDaysHoursAndLimitsAtTheirBoundaries) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  RateConfig night;
  night.working_days = {0, 1, 2, 3, 4, 5, 6};
  night.working_hours = {22, 6};
  const char* const night_reason = "稼働時間帯（22:00-6:00）外のため送信を停止しました";
  const struct {
    RateConfig cfg;
    clock::LocalTime now;
    std::optional<std::string> reason;
  } cases[] = {
      {RateConfig{}, at(5, 10), kOffDay},      // Saturday
      {RateConfig{}, at(6, 10), kOffDay},      // Sunday
      {RateConfig{}, at(0, 18), kOffHours},    // Monday 18:00
      {RateConfig{}, at(0, 17, 59), std::nullopt},
      {RateConfig{}, at(4, 9), std::nullopt},  // Friday 9:00
      {RateConfig{}, at(0, 8, 59), kOffHours},
      // A window that passes midnight is open on both sides of it.
      {night, at(2, 23), std::nullopt},
      {night, at(2, 3), std::nullopt},
      {night, at(2, 6), night_reason},
      {night, at(2, 21, 59), night_reason},
      {RateConfig::from_dict(Json{{"daily_limit", 0}}), at(0, 10), "1日の送信上限（0件）に達しました"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_check(s, c.cfg, c.now), c.reason) << c.now.weekday << " " << c.now.hour;
}

TEST(RateCheck, FiftySendsInTheLast24HoursStopTheDayAcrossCalendarDays) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  // Spread over 23 hours, so they straddle a calendar day whatever the hour; none in the last hour.
  for (int i = 0; i < 50; ++i) add_send(s, hours(1) + minutes(i * 27));
  add_send(s, hours(25));  // outside the window
  s.commit();
  EXPECT_EQ(sent_counts(s).as_dict(), (Json{{"day", 50}, {"hour", 0}}));
  EXPECT_EQ(rate_check(s, RateConfig{}, at(0, 10)), "1日の送信上限（50件）に達しました");
  // remaining_today is the daily limit minus the rolling count, here 50 − 50 = 0.
  EXPECT_EQ(remaining_today(s, RateConfig{}), 0);
}

TEST(RateCheck, HourlyLimitAndOnlyRealSendsCount) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  // Nine real sends 5 to 13 minutes ago. The 60 dry-run, failed and skipped rows must not count
  // toward either limit.
  for (int i = 0; i < 9; ++i) add_send(s, minutes(5 + i));
  for (int i = 0; i < 20; ++i) {
    add_send(s, minutes(1), /*dry_run=*/true);
    add_send(s, minutes(1), false, "failed");
    add_send(s, minutes(1), false, "skipped");
  }
  s.commit();
  EXPECT_EQ(rate_check(s, RateConfig{}, at(0, 10)), std::nullopt);
  // 50 − 9 = 41.
  EXPECT_EQ(remaining_today(s, RateConfig{}), 41);
  // One more row makes ten in the hour, which reaches the default hourly limit of 10.
  add_send(s, minutes(2), false, "unknown");  // an unconfirmed outcome counts as sent
  s.commit();
  EXPECT_EQ(sent_counts(s).as_dict(), (Json{{"day", 10}, {"hour", 10}}));
  EXPECT_EQ(rate_check(s, RateConfig{}, at(0, 10)), "1時間の送信上限（10件）に達しました");
}

TEST(ErrorWording, HumanizeErrorOrderAndPermanentErrors) {
  // Each error gets a fixed sentence and a retry class. Some pairs show how close inputs are told
  // apart. 535 is permanent but 534 is not. "Connection timed out" gets the connection wording
  // rather than the plain timeout one. Unmatched texts such as "Operation not permitted" fall back
  // to the prefixed raw error and count as permanent.
  const struct {
    std::string error;
    std::string sentence;
    bool permanent;
  } cases[] = {
      {"", "", false},
      {"SMTPAuthenticationError: (535, b'5.7.8 Authentication failed')",
       "SMTP認証に失敗しました。ユーザー名・パスワード（アプリパスワード）を確認してください。再試行しません。", true},
      {"login denied: 535", "SMTP認証エラー（535）。認証情報が拒否されました。再試行しません。", true},
      {"534 application password required", "SMTP認証エラー（534）。アプリパスワード等の追加設定が必要です。", true},
      {"RCPT failed: 550", "宛先に拒否されました（550）。存在しないアドレスか受信拒否の可能性があります。再試行しません。", true},
      {"552 message too big", "メールサイズ上限を超えました（552）。", false},
      {"554 rejected as spam", "送信が拒否されました（554）。スパム判定または送信元制限の可能性があります。", false},
      {"SMTPRecipientsRefused: {}", "宛先が受け付けられませんでした。アドレスを確認してください。", true},
      {"Connection timed out after 30000 ms",
       "接続がタイムアウトしました。ネットワークまたはSMTPホスト設定を確認してください。", false},
      {"Operation timeout", "タイムアウトしました。ネットワーク状態を確認してください。", false},
      {"Connection refused", "SMTPサーバへ接続できません。ホスト名とポートを確認してください。", false},
      {"[Errno -2] Name or service not known", "SMTPホスト名を解決できません。設定を確認してください。", false},
      {"nodename nor servname provided", "SMTPホスト名を解決できません。設定を確認してください。", false},
      {"SSL: WRONG_VERSION_NUMBER", "TLS/SSL設定が一致していません。ポートとTLS/SSL設定を確認してください。", false},
      {"CAPTCHA detected: recaptcha", "CAPTCHAが検出されたため送信を中止しました（回避は行いません）。", true},
      {"login form", "ログインが必要なため送信を中止しました。", false},
      {"SMTPSenderRefused: sender", "送信に失敗しました: SMTPSenderRefused: sender", true},
      {"公式サイトに営業お断りの記載があります", "送信に失敗しました: 公式サイトに営業お断りの記載があります", true},
      {"利用規約により送信できません", "送信に失敗しました: 利用規約により送信できません", true},
      {"Operation not permitted", "送信に失敗しました: Operation not permitted", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanize_error(c.error), c.sentence) << c.error;
    EXPECT_EQ(is_permanent_error(c.error), c.permanent) << c.error;
  }
  // Unknown errors keep their first 300 characters, case unchanged.
  std::string long_error = "Ｘ";
  for (int i = 0; i < 400; ++i) long_error += "E";
  // The leading full-width character is several bytes in UTF-8, so a cut counted in bytes and one
  // counted in characters give different results. The error is kept with its case unchanged.
  EXPECT_EQ(humanize_error(long_error), "送信に失敗しました: " + text::utf8_prefix(long_error, 300));
}
