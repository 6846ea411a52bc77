/*
 * Decides whether a real send may happen now, and words send errors in Japanese. Sends that are
 * not dry runs and ended "success" or "unknown" are counted over rolling 24-hour and 60-minute
 * windows, plus per registrable domain. Those counts are checked against the configured limits,
 * after the working calendar (weekday, holiday, break, hours) has been checked in the calendar's
 * zone. calendar_pause steps forward hour by hour to find when the calendar next allows sending.
 * Error texts are lower-cased in ASCII and matched by substring against two ordered tables: one
 * for the sentence shown, one for whether the error is permanent.
 */
#include "app/rules/limits.h"

#include <cmath>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "platform/text.h"

namespace voramo::safety {

namespace {

// Rows with result "unknown" count as sent, so a send whose outcome is uncertain still uses up the
// limits.
long long count_since(models::Session& s, clock::TimePoint since) {
  return s.count(
      "SELECT COUNT(*) FROM send_results WHERE dry_run = 0 AND result IN ('success', 'unknown') AND sent_at >= ?",
      {clock::db_time(since)});
}

}  // namespace

Json SendCounts::as_dict() const {
  Json out = Json::object();
  out["day"] = day;
  out["hour"] = hour;
  return out;
}

SendCounts sent_counts(models::Session& s) {
  // One `now` serves both windows, so the hour window always lies inside the day window.
  const auto now = clock::utcnow();
  SendCounts c;
  c.day = count_since(s, now - std::chrono::hours(24));
  c.hour = count_since(s, now - std::chrono::minutes(60));
  return c;
}

namespace {

// The window is half-open, [start, end). With start 22 and end 6, hours 23 and 5 are inside and
// hour 6 is not. When start equals end, the first branch makes the window empty, so every hour is
// refused.
bool within_hours(long long hour, long long start, long long end) {
  if (start <= end) return start <= hour && hour < end;
  return hour >= start || hour < end;  // the window passes midnight
}

}  // namespace

std::optional<reasons::Refusal> calendar_refusal(const RateConfig& cfg, const calendar::CalendarConfig& cal,
                                                 const clock::LocalTime& t) {
  bool working_day = false;
  // An empty working_days list means every day is refused here.
  for (long long d : cfg.working_days) working_day = working_day || d == t.weekday;
  if (!working_day) return reasons::Refusal{reasons::CALENDAR_WEEKDAY, "稼働曜日外のため送信を停止しました"};
  using namespace std::chrono;
  const calendar::Date today{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  // Only reached on a working weekday; judge_day then decides whether the date is a holiday or a
  // break.
  const calendar::DayVerdict day_kind = calendar::judge_day(today, cfg.working_days, cal);
  if (day_kind.kind == calendar::DayKind::Holiday)
    return reasons::Refusal{reasons::CALENDAR_HOLIDAY, "本日は祝日（" + day_kind.name + "）のため送信しません"};
  if (day_kind.kind == calendar::DayKind::Break)
    return reasons::Refusal{reasons::CALENDAR_BREAK, "本日は" + day_kind.name + "のため送信しません"};
  const auto [start, end] = cfg.working_hours;
  if (!within_hours(t.hour, start, end))
    return reasons::Refusal{reasons::HOURS_OUTSIDE,
                            text::format("稼働時間帯（%s:00-%s:00）外のため送信を停止しました", start, end)};
  return std::nullopt;
}

std::optional<CalendarPause> calendar_pause(const RateConfig& cfg, const calendar::CalendarConfig& cal,
                                            clock::TimePoint now) {
  auto refusal = calendar_refusal(cfg, cal, calendar::work_time(now, cal));
  if (!refusal) return std::nullopt;
  CalendarPause out{std::move(*refusal), std::nullopt};
  // Hour by hour from the next full hour of the zone's clock; the working window is in hours.
  const clock::LocalTime t = calendar::work_time(now, cal);
  // This lands on the next full hour in the zone's clock. For example, 09:40:15 plus 20 minutes
  // minus 15 seconds gives 10:00:00. Exactly 09:00:00 moves on to 10:00:00, because that instant
  // was already refused.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::minutes(60 - t.minute) -
            std::chrono::seconds(t.second);
  // 504 hourly probes cover three weeks; if every one is refused, resumes_at stays nullopt.
  for (int i = 0; i < 24 * 21; ++i, at += std::chrono::hours(1)) {
    if (!calendar_refusal(cfg, cal, calendar::work_time(at, cal))) {
      out.resumes_at = at;
      break;
    }
  }
  return out;
}

std::optional<reasons::Refusal> rate_refusal(models::Session& s, const RateConfig& cfg,
                                             std::optional<clock::LocalTime> now) {
  // A campaign's own calendar copy wins; otherwise the calendar is read from the session.
  const calendar::CalendarConfig cal = cfg.calendar ? *cfg.calendar : calendar::load_calendar(s);
  const clock::LocalTime t = now ? *now : calendar::work_time(clock::utcnow(), cal);
  // The calendar is tested first, so a closed day never queries the send counts.
  if (auto r = calendar_refusal(cfg, cal, t)) return r;
  const SendCounts counts = sent_counts(s);
  // The comparison is >=, so with a limit of 100 the 101st send is refused, and a limit of 0
  // refuses every send.
  if (counts.day >= cfg.daily_limit)
    return reasons::Refusal{reasons::LIMIT_DAILY, text::format("1日の送信上限（%s件）に達しました", cfg.daily_limit)};
  if (counts.hour >= cfg.hourly_limit)
    return reasons::Refusal{reasons::LIMIT_HOURLY, text::format("1時間の送信上限（%s件）に達しました", cfg.hourly_limit)};
  return std::nullopt;
}

std::optional<std::string> rate_check(models::Session& s, const RateConfig& cfg, std::optional<clock::LocalTime> now) {
  if (auto r = rate_refusal(s, cfg, now)) return std::move(r->text);
  return std::nullopt;
}

std::optional<reasons::Refusal> per_domain_refusal(models::Session& s, const RateConfig& cfg,
                                                   std::string_view destination) {
  const std::string domain = registrable_domain_of(destination);
  if (domain.empty()) return std::nullopt;
  const auto since = clock::utcnow() - std::chrono::hours(24);
  // The text test only narrows the rows; the registrable domain decides.
  auto st = s.prepare(
      "SELECT destination FROM send_results WHERE dry_run = 0 AND result IN ('success', 'unknown') AND sent_at >= ? "
      "AND instr(lower(destination), ?) > 0");
  st.bind(1, clock::db_time(since));
  st.bind(2, domain);
  long long sent = 0;
  while (st.step())
    if (!st.is_null(0) && registrable_domain_of(st.get_text(0)) == domain) ++sent;
  // The comparison is <, so with per_domain_daily 3, a fourth send to the domain within 24 hours
  // is refused.
  if (sent < cfg.per_domain_daily) return std::nullopt;
  return reasons::Refusal{reasons::LIMIT_PER_DOMAIN,
                          text::format("同一ドメイン（%s）への1日の送信上限（%s件）に達しました", domain, cfg.per_domain_daily)};
}

long long remaining_today(models::Session& s, const RateConfig& cfg) {
  // If the limit was lowered below what was already sent (limit 100, 130 sent), the -30 is clamped
  // to 0.
  const long long left = cfg.daily_limit - sent_counts(s).day;
  return left > 0 ? left : 0;
}

namespace {

struct Wording {
  const char* key;
  const char* sentence;
};

// Tried in this order; the first key found decides (an authentication failure that also
// carries 535 reads as an authentication failure).
const Wording kWordings[] = {
    {"authentication", "SMTP認証に失敗しました。ユーザー名・パスワード（アプリパスワード）を確認してください。再試行しません。"},
    {"535", "SMTP認証エラー（535）。認証情報が拒否されました。再試行しません。"},
    {"534", "SMTP認証エラー（534）。アプリパスワード等の追加設定が必要です。"},
    {"550", "宛先に拒否されました（550）。存在しないアドレスか受信拒否の可能性があります。再試行しません。"},
    {"551", "宛先サーバに拒否されました（551）。再試行しません。"},
    {"552", "メールサイズ上限を超えました（552）。"},
    {"553", "宛先アドレスの形式が拒否されました（553）。再試行しません。"},
    {"554", "送信が拒否されました（554）。スパム判定または送信元制限の可能性があります。"},
    {"recipientsrefused", "宛先が受け付けられませんでした。アドレスを確認してください。"},
    {"timed out", "接続がタイムアウトしました。ネットワークまたはSMTPホスト設定を確認してください。"},
    {"timeout", "タイムアウトしました。ネットワーク状態を確認してください。"},
    {"connection refused", "SMTPサーバへ接続できません。ホスト名とポートを確認してください。"},
    {"name or service not known", "SMTPホスト名を解決できません。設定を確認してください。"},
    {"nodename nor servname", "SMTPホスト名を解決できません。設定を確認してください。"},
    {"ssl", "TLS/SSL設定が一致していません。ポートとTLS/SSL設定を確認してください。"},
    {"captcha", "CAPTCHAが検出されたため送信を中止しました（回避は行いません）。"},
    {"login", "ログインが必要なため送信を中止しました。"},
};

// Any of these fragments anywhere in the error marks it permanent. The Japanese fragments pass
// through ASCII lower-casing unchanged.
const char* const kPermanentKeys[] = {
    "authentication", "535", "534", "550", "551", "553", "recipientsrefused", "captcha",
    "ログインが必要", "営業", "規約", "senderrefused", "not permitted",
};

}  // namespace

std::string humanize_error(std::string_view error) {
  if (error.empty()) return {};
  const std::string lowered = text::lower_ascii(error);
  for (const auto& w : kWordings)
    if (lowered.find(w.key) != std::string::npos) return w.sentence;
  // Unmatched errors keep their own text, cut by utf8_prefix to 300 so no multibyte character is
  // split.
  return "送信に失敗しました: " + text::utf8_prefix(error, 300);
}

bool is_permanent_error(std::string_view error) {
  // Empty input is treated as retryable.
  if (error.empty()) return false;
  const std::string lowered = text::lower_ascii(error);
  for (const char* key : kPermanentKeys)
    if (lowered.find(key) != std::string::npos) return true;
  return false;
}

}  // namespace voramo::safety
