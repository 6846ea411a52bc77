#include "app/rules/limits.h"

#include <cmath>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "platform/text.h"

namespace voramo::safety {

namespace {

const char* const kSectionMessage = "送信制限（rate）の設定はオブジェクトで指定してください";
const char* const kDaysMessage = "稼働曜日（working_days）は 0（月曜）～6（日曜）の整数のリストで指定してください";
const char* const kHoursMessage = "稼働時間帯（working_hours）は [開始時, 終了時] の2つの整数で指定してください";

std::string shown(const Json& v) { return text::utf8_prefix(json::dumps(v), 50); }

// A whole number from a JSON number (fraction dropped) or a text holding one.
std::optional<long long> as_count(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    long long n = 0;
    if (text::parse_int(v.get_ref<const std::string&>(), n)) return n;
  }
  return std::nullopt;
}

// Weekdays and hours must be whole: 1.5 is refused rather than silently never matching.
std::optional<long long> as_whole(const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != std::trunc(d)) return std::nullopt;
  }
  return as_count(v);
}

long long read_count(const Json& section, const char* key, long long fallback) {
  auto it = section.find(key);
  if (it == section.end()) return fallback;
  const auto n = as_count(*it);
  if (!n)
    throw InvalidArgument(text::format("送信制限（rate）の %s は整数で指定してください（指定値: %s）", key, shown(*it)));
  return *n;
}

long long count_since(models::Session& s, clock::TimePoint since) {
  return s.count(
      "SELECT COUNT(*) FROM send_results WHERE dry_run = 0 AND result IN ('success', 'unknown') AND sent_at >= ?",
      {clock::db_time(since)});
}

}  // namespace

RateConfig RateConfig::from_dict(const Json& section) {
  RateConfig c;
  if (section.is_null()) return c;
  if (!section.is_object()) throw InvalidArgument(kSectionMessage);
  c.daily_limit = read_count(section, "daily_limit", c.daily_limit);
  c.hourly_limit = read_count(section, "hourly_limit", c.hourly_limit);
  c.interval_seconds = read_count(section, "interval_seconds", c.interval_seconds);
  c.random_wait_seconds = read_count(section, "random_wait_seconds", c.random_wait_seconds);
  c.max_retries = read_count(section, "max_retries", c.max_retries);
  c.max_consecutive_failures = read_count(section, "max_consecutive_failures", c.max_consecutive_failures);
  c.per_domain_daily = read_count(section, "per_domain_daily", c.per_domain_daily);
  if (auto it = section.find("working_days"); it != section.end()) {
    if (!it->is_array()) throw InvalidArgument(kDaysMessage);
    c.working_days.clear();
    for (const auto& d : *it) {
      const auto n = as_whole(d);
      if (!n) throw InvalidArgument(kDaysMessage);
      c.working_days.push_back(*n);
    }
  }
  if (auto it = section.find("working_hours"); it != section.end()) {
    if (!it->is_array() || it->size() != 2) throw InvalidArgument(kHoursMessage);
    const auto start = as_whole((*it)[0]);
    const auto end = as_whole((*it)[1]);
    if (!start || !end) throw InvalidArgument(kHoursMessage);
    c.working_hours = {*start, *end};
  }
  return c;
}

Json RateConfig::to_dict() const {
  Json out = Json::object();
  out["daily_limit"] = daily_limit;
  out["hourly_limit"] = hourly_limit;
  out["interval_seconds"] = interval_seconds;
  out["random_wait_seconds"] = random_wait_seconds;
  out["working_days"] = working_days;
  out["working_hours"] = Json::array({working_hours.first, working_hours.second});
  out["max_retries"] = max_retries;
  out["max_consecutive_failures"] = max_consecutive_failures;
  out["per_domain_daily"] = per_domain_daily;
  return out;
}

Json SendCounts::as_dict() const {
  Json out = Json::object();
  out["day"] = day;
  out["hour"] = hour;
  return out;
}

SendCounts sent_counts(models::Session& s) {
  const auto now = clock::utcnow();
  SendCounts c;
  c.day = count_since(s, now - std::chrono::hours(24));
  c.hour = count_since(s, now - std::chrono::minutes(60));
  return c;
}

namespace {

bool within_hours(long long hour, long long start, long long end) {
  if (start <= end) return start <= hour && hour < end;
  return hour >= start || hour < end;  // the window passes midnight
}

}  // namespace

std::optional<reasons::Refusal> rate_refusal(models::Session& s, const RateConfig& cfg,
                                             std::optional<clock::LocalTime> now) {
  const calendar::CalendarConfig cal = cfg.calendar ? *cfg.calendar : calendar::load_calendar(s);
  const clock::LocalTime t = now ? *now : calendar::work_time(clock::utcnow(), cal);
  bool working_day = false;
  for (long long d : cfg.working_days) working_day = working_day || d == t.weekday;
  if (!working_day) return reasons::Refusal{reasons::CALENDAR_WEEKDAY, "稼働曜日外のため送信を停止しました"};
  using namespace std::chrono;
  const calendar::Date today{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  const calendar::DayVerdict day_kind = calendar::judge_day(today, cfg.working_days, cal);
  if (day_kind.kind == calendar::DayKind::Holiday)
    return reasons::Refusal{reasons::CALENDAR_HOLIDAY, "本日は祝日（" + day_kind.name + "）のため送信しません"};
  if (day_kind.kind == calendar::DayKind::Break)
    return reasons::Refusal{reasons::CALENDAR_BREAK, "本日は" + day_kind.name + "のため送信しません"};
  const auto [start, end] = cfg.working_hours;
  if (!within_hours(t.hour, start, end))
    return reasons::Refusal{reasons::HOURS_OUTSIDE,
                            text::format("稼働時間帯（%s:00-%s:00）外のため送信を停止しました", start, end)};
  const SendCounts counts = sent_counts(s);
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
  if (sent < cfg.per_domain_daily) return std::nullopt;
  return reasons::Refusal{reasons::LIMIT_PER_DOMAIN,
                          text::format("同一ドメイン（%s）への1日の送信上限（%s件）に達しました", domain, cfg.per_domain_daily)};
}

long long remaining_today(models::Session& s, const RateConfig& cfg) {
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
  return "送信に失敗しました: " + text::utf8_prefix(error, 300);
}

bool is_permanent_error(std::string_view error) {
  if (error.empty()) return false;
  const std::string lowered = text::lower_ascii(error);
  for (const char* key : kPermanentKeys)
    if (lowered.find(key) != std::string::npos) return true;
  return false;
}

}  // namespace voramo::safety
