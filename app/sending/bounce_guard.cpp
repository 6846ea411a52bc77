/*
 * Computes the seven-day hard-bounce rate from send_results and inbox_events, and decides whether
 * real mail is paused. state() counts the window's real mails and those with a bounce record,
 * finds the newest such bounce id, and compares the rate with PAUSE_ABOVE. A stored confirmation
 * whose bounce_id is at least that newest id lifts the pause. refusal() turns a paused state into
 * a refusal for senders. confirm_resume() stores a confirmation naming the current newest bounce,
 * so only a later bounce record can pause sending again.
 */
#include "app/sending/bounce_guard.h"

#include <cmath>
#include <cstdio>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "platform/text.h"

namespace voramo::bounce_guard {

namespace {

// Real mails of the window: the rows the duplicate window and the limits count as sent.
constexpr const char* SENDS =
    "FROM send_results r WHERE r.method = 'email' AND r.dry_run = 0 AND r.result IN ('success', 'unknown') "
    "AND r.sent_at >= ?";
// A permanent failure the inbox recorded about one of them (its kind code "bounce").
constexpr const char* BOUNCED = "EXISTS (SELECT 1 FROM inbox_events e WHERE e.kind = 'bounce' AND e.send_result_id = r.id)";

// A missing setting, unparsable text or a non-object value all give an empty object, which holds
// no confirmation.
Json stored_confirmation(models::Session& s) {
  const auto raw = models::read_setting(s, SETTING_KEY);
  const Json v = raw ? json::loads(*raw, Json::object()) : Json::object();
  return v.is_object() ? v : Json::object();
}

}  // namespace

std::string percent_text(double rate) {
  char buf[32];
  // Rounds to tenths of a percent: 0.0316 gives 31.6, which rounds to 32, giving "3.2%".
  std::snprintf(buf, sizeof buf, "%.1f%%", std::round(rate * 1000.0) / 10.0);
  return buf;
}

Json State::as_dict() const {
  Json d = Json::object();
  d["window_days"] = WINDOW_DAYS;
  d["sends"] = sends;
  d["hard_bounces"] = hard_bounces;
  d["rate"] = rate;
  d["rate_text"] = percent_text(rate);
  d["threshold"] = PAUSE_ABOVE;
  d["above"] = above;
  d["paused"] = paused;
  d["reason_code"] = paused ? Json(reasons::STOP_BOUNCES) : Json(nullptr);
  d["message"] = paused ? Json(message) : Json(nullptr);
  d["confirmed_at"] = confirmed_at.empty() ? Json(nullptr) : Json(clock::iso_utc(confirmed_at));
  return d;
}

State state(models::Session& s, clock::TimePoint now) {
  State st;
  const std::string since = clock::db_time(now - std::chrono::hours(24 * WINDOW_DAYS));
  st.sends = s.count(std::string("SELECT COUNT(*) ") + SENDS, {since});
  // Without sends, no bounce query runs and the rate stays 0, so an empty window never pauses.
  if (st.sends > 0) {
    st.hard_bounces = s.count(std::string("SELECT COUNT(*) ") + SENDS + " AND " + BOUNCED, {since});
    const auto newest = s.scalar(
        std::string("SELECT MAX(e.id) FROM inbox_events e JOIN send_results r ON r.id = e.send_result_id "
                    "WHERE e.kind = 'bounce' AND r.method = 'email' AND r.dry_run = 0 "
                    "AND r.result IN ('success', 'unknown') AND r.sent_at >= ?"),
        {since});
    // MAX is NULL when the window has no bounces; only an integer result is kept, otherwise
    // last_bounce_id stays 0.
    if (newest)
      if (const auto* id = std::get_if<long long>(&*newest)) st.last_bounce_id = *id;
    st.rate = static_cast<double>(st.hard_bounces) / static_cast<double>(st.sends);
  }
  st.above = st.rate > PAUSE_ABOVE;
  const Json c = stored_confirmation(s);
  // A missing bounce_id counts as 0. For example, a confirmation stored with bounce_id 40 stops
  // holding once bounce record 41 falls in the window.
  const long long confirmed_id = c.value("bounce_id", 0LL);
  // A confirmation holds until a newer hard bounce arrives.
  if (c.contains("confirmed_at") && c["confirmed_at"].is_string() && confirmed_id >= st.last_bounce_id)
    st.confirmed_at = c["confirmed_at"].get<std::string>();
  st.paused = st.above && st.confirmed_at.empty();
  if (st.paused)
    st.message = text::format(
        "直近%d日間のメールの不達率（配送不能）が %s（%d 通中 %d 通）となり、目安の %s を超えました。"
        "送信元ドメインの評価を守るため、メールの実送信を一時停止しています。"
        "宛先リスト（古いアドレスや配送先のないドメイン）を見直してから、ダッシュボードで確認して再開してください",
        WINDOW_DAYS, percent_text(st.rate), st.sends, st.hard_bounces, percent_text(PAUSE_ABOVE));
  return st;
}

std::optional<reasons::Refusal> refusal(models::Session& s, clock::TimePoint now) {
  const State st = state(s, now);
  if (!st.paused) return std::nullopt;
  return reasons::Refusal{reasons::STOP_BOUNCES, st.message};
}

State confirm_resume(models::Session& s, clock::TimePoint now) {
  const State before = state(s, now);
  // A confirmation can only be stored while a pause is in force.
  if (!before.paused) throw InvalidArgument("不達率による一時停止は行われていません");
  Json c = Json::object();
  c["confirmed_at"] = clock::db_time(now);
  c["bounce_id"] = before.last_bounce_id;
  c["rate"] = before.rate;
  models::write_setting(s, SETTING_KEY, json::dumps(c));
  Json detail = Json::object();
  detail["rate"] = percent_text(before.rate);
  detail["sends"] = before.sends;
  detail["hard_bounces"] = before.hard_bounces;
  models::audit(s, "bounce_guard.resume", detail);
  // Recomputed after the write, so the result shows the confirmation and, as a rule, paused false.
  return state(s, now);
}

}  // namespace voramo::bounce_guard
