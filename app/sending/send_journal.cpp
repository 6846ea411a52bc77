/*
 * Decides, under one process-wide mutex and one write transaction, whether a company delivery or
 * an autoresponder reply may go out now, and records the attempt as an "unknown" row before any
 * channel is touched. `open` and `open_reply` commit the caller's session, call the test hook,
 * then run `decide` or `decide_reply`. Those run their checks in a fixed order, roll back on the
 * first refusal, or insert the row with IN_FLIGHT_NOTE and commit. `close` and `close_reply` later
 * write the outcome into that same row. `settle_interrupted` relabels rows still marked in flight
 * at start-up.
 */
#include "app/sending/send_journal.h"

#include <mutex>

#include "app/base/app_settings.h"
#include "app/base/reason_codes.h"
#include "app/rules/safety.h"
#include "app/sending/emergency.h"
#include "app/sending/send_journal_detail.h"
#include "platform/text.h"

namespace voramo::journal {

namespace detail {
// Function-local statics start empty, so every caller tests the hook before calling it.
std::function<void()>& entering() {
  static std::function<void()> hook;
  return hook;
}
std::function<void()>& opened() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace detail

namespace {

// The one decision section of the process. Held only for a few reads and one insert, never
// across a delivery.
std::mutex& section() {
  // Serializes only this process's threads; senders on other connections are held back by the
  // write lock taken in `decide`.
  static std::mutex mu;
  return mu;
}

// Where the company can be reached now by the draft's channel.
std::string current_destination(const models::Company& c, const std::string& method, const std::string& fallback) {
  // A company without an email yields "", which never matches a non-empty decided address and so
  // leads to a Moved refusal.
  if (method == safety::METHOD_EMAIL) return c.email.value_or("");
  if (method == safety::METHOD_FORM) return c.contact_form_url.value_or("");
  return fallback;
}

bool same_destination(const std::string& method, const std::string& a, const std::string& b) {
  if (method == safety::METHOD_EMAIL) return text::lower(text::trim(a)) == text::lower(text::trim(b));
  return text::trim(a) == text::trim(b);
}

// A later confirmed delivery to the same company settles an unconfirmed one.
bool superseded(models::Session& s, const safety::PriorSend& p, const safety::SendKeys& keys) {
  // A company without an id searches with -1, and an empty address is swapped for "\x01", so an
  // empty destination never matches rows with an empty destination column.
  return s.count("SELECT COUNT(*) FROM send_results WHERE dry_run = 0 AND result = 'success' AND id > ? "
                 "AND (company_id = ? OR lower(destination) = ?)",
                 {p.id, keys.company_id.value_or(-1), keys.address.empty() ? std::string("\x01") : keys.address}) > 0;
}

// Counts back whole 24-hour spans from now, not from midnight: days = 1 means the last 24 hours.
std::string day_start(long long days) { return clock::db_time(clock::utcnow() - std::chrono::hours(24) * days); }

}  // namespace

std::string_view to_code(Verdict v) {
  switch (v) {
    case Verdict::Open: return "open";
    case Verdict::Stopped: return "stopped";
    case Verdict::ModeOff: return "mode_off";
    case Verdict::Blocked: return "blocked";
    case Verdict::Moved: return "moved";
    case Verdict::InFlight: return "in_flight";
    case Verdict::Unconfirmed: return "unconfirmed";
    case Verdict::Duplicate: return "duplicate";
    case Verdict::Limited: return "limited";
    case Verdict::DomainFull: return "domain_full";
  }
  // Reached only by a value outside the enumerators.
  return "open";
}

namespace {

// Checks run cheapest and broadest first: stop, mode, company, destination, suppression, stored
// block, in-flight and unconfirmed deliveries, window, rate, domain. The first that fails decides
// the verdict.
Decision decide(models::Session& s, const models::Company& company, models::SendResult draft,
                const OpenOptions& options) {
  // Every check and the insert write-lock the database from their first statement on, so a
  // sender of another connection cannot slip its row in between.
  models::WriteIntent write_intent;
  // The row is on the disk before the channel is touched, whatever the caller's commits are.
  const models::LightCommits flushed(false);
  // Declared after the guards above, so it is released before they are destroyed.
  std::lock_guard<std::mutex> lock(section());

  Decision d;
  // Rolling back discards the transaction the checks opened, so a refused send leaves no trace and
  // keeps no lock.
  auto refuse = [&](Verdict v, std::string reason, std::string code) {
    s.rollback();
    d.verdict = v;
    d.reason = std::move(reason);
    d.code = std::move(code);
    return d;
  };

  if (emergency::engaged(s)) return refuse(Verdict::Stopped, emergency::STOPPED_TEXT, reasons::STOP_EMERGENCY);
  const auto app = app_settings::load(s);
  if (app.mode == app_settings::Mode::DryRun)
    return refuse(Verdict::ModeOff, DRY_RUN_MODE_TEXT, reasons::MODE_DRY_RUN);
  // An automatic send needs permission even when the global mode itself is not Auto.
  if ((app.mode == app_settings::Mode::Auto || options.automatic) && !app.auto_send_allowed())
    return refuse(Verdict::ModeOff, AUTO_OFF_TEXT, reasons::MODE_AUTO_OFF);

  // The company as it is now: an edit, an import or a website reading may have changed it.
  models::Company current = company;
  // A company with no id is checked as passed in, with nothing re-read.
  if (company.id) {
    auto fresh = models::get<models::Company>(s, *company.id);
    if (!fresh) return refuse(Verdict::Blocked, "企業が見つかりません", reasons::COMPANY_MISSING);
    current = std::move(*fresh);
  }
  const std::string method = draft.method.value_or("");
  const std::string destination = draft.destination.value_or("");
  const std::string now_at = current_destination(current, method, destination);
  if (!same_destination(method, destination, now_at))
    return refuse(Verdict::Moved,
                  "宛先が変更されています（" + destination + " → " + (now_at.empty() ? "登録なし" : now_at) + "）",
                  reasons::DESTINATION_CHANGED);
  if (auto hit = safety::suppression_refusal(current, safety::load_suppression(s)))
    return refuse(Verdict::Blocked, std::move(hit->text), std::move(hit->code));
  // A stored blocked status refuses only when it carries a non-empty reason.
  if (current.safety_status == std::string(safety::STATUS_BLOCKED) && current.safety_reason &&
      !current.safety_reason->empty())
    return refuse(Verdict::Blocked, *current.safety_reason, safety::stored_reason_code(current));

  // Deliveries whose arrival nobody knows bar the company whatever the duplicate window says.
  const safety::SendKeys keys = safety::send_keys(current, destination);
  safety::PriorSendQuery unknown_query;
  unknown_query.only_unknown = true;
  const auto unknown = safety::prior_sends(s, keys, unknown_query);
  // A row still marked in flight refuses even when the person accepted unconfirmed deliveries.
  for (const auto& p : unknown)
    if (p.error_ja == IN_FLIGHT_NOTE) return refuse(Verdict::InFlight, IN_FLIGHT_TEXT, reasons::DUPLICATE_IN_FLIGHT);
  // Each unknown row not followed by a later confirmed success bars the send.
  if (!options.accept_unconfirmed)
    for (const auto& p : unknown)
      if (!superseded(s, p, keys)) return refuse(Verdict::Unconfirmed, UNCONFIRMED_TEXT, reasons::DUPLICATE_UNKNOWN);

  if (options.dedupe_days > 0) {
    safety::PriorSendQuery window;
    window.since = day_start(options.dedupe_days);
    for (const auto& p : safety::prior_sends(s, keys, window)) {
      // The person's confirmation covers the unconfirmed deliveries, not the confirmed ones.
      if (options.accept_unconfirmed && p.result == "unknown") continue;
      return refuse(Verdict::Duplicate, safety::window_reason(p, options.dedupe_days), reasons::DUPLICATE_WINDOW);
    }
  }
  if (auto limit = safety::rate_refusal(s, options.rate, options.now))
    return refuse(Verdict::Limited, std::move(limit->text), std::move(limit->code));
  if (auto full = safety::per_domain_refusal(s, options.rate, destination))
    return refuse(Verdict::DomainFull, std::move(full->text), std::move(full->code));

  // Runs after every check, so whatever it writes is committed together with the row.
  if (options.before_insert) options.before_insert(s, draft);
  // Cleared after the hook, so the fields that mark the row as a real attempt in flight cannot be
  // overridden by it or by the caller.
  draft.id.reset();
  draft.result = "unknown";
  draft.dry_run = false;
  draft.error.reset();
  // This note makes later senders see InFlight, and it is what settle_interrupted looks for.
  draft.error_ja = IN_FLIGHT_NOTE;
  draft.sent_at.reset();
  models::insert(s, draft);
  // Committing ends the write transaction before the lock is released, so the next sender's checks
  // see this row.
  s.commit();
  d.row = std::move(draft);
  return d;
}

}  // namespace

Decision open(models::Session& s, const models::Company& company, models::SendResult draft, const OpenOptions& options) {
  // Whatever the caller read so far belongs to an older snapshot; the checks must see every row
  // committed by the sender that held the section before us.
  s.commit();
  if (detail::entering()) detail::entering()();
  Decision d = decide(s, company, std::move(draft), options);
  // The hook fires only for an opened row, after its commit.
  if (d.verdict == Verdict::Open && detail::opened()) detail::opened()();
  return d;
}

void close(models::Session& s, models::SendResult& row) {
  row.dry_run = false;
  // Only these columns are written; method, destination and the other inserted fields keep their
  // values.
  models::update_columns(s, row,
                         {"result", "message_id", "error", "error_ja", "account", "evidence_dir", "evidence_json"});
  s.commit();
}

bool unconfirmed(models::Session& s, const models::Company& company, std::string_view destination) {
  const safety::SendKeys keys = safety::send_keys(company, destination);
  safety::PriorSendQuery q;
  q.only_unknown = true;
  for (const auto& p : safety::prior_sends(s, keys, q))
    if (p.error_ja == IN_FLIGHT_NOTE || !superseded(s, p, keys)) return true;
  return false;
}

// ---- replies ------------------------------------------------------------------------------

namespace {

// Same lock and same pattern as `decide`: refusals roll back, and a passing reply gets an
// "unknown" row committed before it is sent.
ReplyDecision decide_reply(models::Session& s, const ReplyDraft& draft) {
  models::WriteIntent write_intent;
  std::lock_guard<std::mutex> lock(section());

  ReplyDecision d;
  auto refuse = [&](ReplyVerdict v, std::string reason) {
    s.rollback();
    d.verdict = v;
    d.reason = std::move(reason);
    return d;
  };
  if (emergency::engaged(s)) return refuse(ReplyVerdict::Stopped, emergency::STOPPED_TEXT);
  if (app_settings::load(s).mode == app_settings::Mode::DryRun) return refuse(ReplyVerdict::ModeOff, DRY_RUN_MODE_TEXT);
  // Any earlier row for the inquiry counts, whatever its result, so a failed reply is not retried
  // here.
  if (s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE source_message_id = ?", {draft.source_id}) > 0)
    return refuse(ReplyVerdict::Answered, "この問い合わせには既に対応済みです");
  const auto lookup = safety::load_suppression(s);
  // Exact match on the address, which callers pass in lower case.
  if (lookup.at("email").count(draft.to)) return refuse(ReplyVerdict::Suppressed, "配信停止リストに登録されている相手です");
  // A reply whose delivery was never confirmed may have arrived: it counts as one.
  if (s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE to_address = ? AND result IN ('sent', 'unknown') AND at >= ?",
              {draft.to, day_start(draft.cooldown_days)}) > 0)
    return refuse(ReplyVerdict::Cooling, "この相手には既に返信済みです");
  // E.g. daily_limit 20 with 20 sent or unknown replies in the last 24 hours: refused. A limit of
  // 0 refuses every reply.
  if (s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE result IN ('sent', 'unknown') AND at >= ?", {day_start(1)}) >=
      draft.daily_limit)
    return refuse(ReplyVerdict::DailyFull, "1日の返信上限（" + std::to_string(draft.daily_limit) + "件）に達しました");

  models::AutoReplyLog row;
  row.to_address = draft.to;
  row.subject = draft.subject;
  row.source_message_id = draft.source_id;
  row.result = "unknown";
  row.reason = draft.reason;
  // Marked like a delivery in flight, so recovery at start-up relabels it if the process ends
  // mid-send.
  row.error_ja = IN_FLIGHT_NOTE;
  models::insert(s, row);
  s.commit();
  d.row = std::move(row);
  return d;
}

}  // namespace

ReplyDecision open_reply(models::Session& s, const ReplyDraft& draft) {
  s.commit();
  if (detail::entering()) detail::entering()();
  ReplyDecision d = decide_reply(s, draft);
  if (d.verdict == ReplyVerdict::Open && detail::opened()) detail::opened()();
  return d;
}

void close_reply(models::Session& s, models::AutoReplyLog& row) {
  // Only the result and the note change; the address, subject and source id stay as inserted.
  models::update_columns(s, row, {"result", "error_ja"});
  s.commit();
}

// ---- diagnostics ----------------------------------------------------------------------------

std::optional<std::string> diagnostic_refusal(models::Session& s) {
  // Committed before waiting, as in `open`; the second commit ends the read before the lock is
  // released.
  s.commit();
  std::lock_guard<std::mutex> lock(section());
  const bool stopped = emergency::engaged(s);
  s.commit();
  if (stopped) return std::string(emergency::STOPPED_TEXT);
  return std::nullopt;
}

int settle_interrupted(models::Session& s, const std::string& desktop_user) {
  // The first value is written, the second selects the rows still marked in flight.
  const std::vector<sqlite::Value> notes = {std::string(INTERRUPTED_NOTE), std::string(IN_FLIGHT_NOTE)};
  // Rows with no desktop user are settled by any desktop.
  if (!desktop_user.empty()) {
    // Another desktop's deliveries and replies in flight are still in flight.
    return s.exec("UPDATE send_results SET error_ja = ? WHERE result = 'unknown' AND dry_run = 0 AND error_ja = ? "
                  "AND (desktop_user = ? OR desktop_user IS NULL)",
                  {notes[0], notes[1], desktop_user}) +
           s.exec("UPDATE auto_reply_logs SET error_ja = ? WHERE result = 'unknown' AND error_ja = ? "
                  "AND (desktop_user = ? OR desktop_user IS NULL)",
                  {notes[0], notes[1], desktop_user});
  }
  // The sum of the rows changed in both tables.
  return s.exec("UPDATE send_results SET error_ja = ? WHERE result = 'unknown' AND dry_run = 0 AND error_ja = ?", notes) +
         s.exec("UPDATE auto_reply_logs SET error_ja = ? WHERE result = 'unknown' AND error_ja = ?", notes);
}

}  // namespace voramo::journal
