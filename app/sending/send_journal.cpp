#include "app/sending/send_journal.h"

#include <mutex>

#include "app/rules/safety.h"

namespace voramo::journal {

namespace {

// The one decision section of the process. Held only for a few reads and one insert, never
// across a delivery.
std::mutex& section() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Decision open(models::Session& s, const models::Company& company, models::SendResult draft, const OpenOptions& options) {
  // Whatever the caller read so far belongs to an older snapshot; the checks below must see every
  // row committed by the sender that held the section before us.
  s.commit();
  // Both checks and the insert write-lock the database from their first statement on, so a
  // sender of another connection cannot slip its row in between.
  models::WriteIntent write_intent;
  // The row is on the disk before the channel is touched, whatever the caller's commits are.
  const models::LightCommits flushed(false);
  std::lock_guard<std::mutex> lock(section());

  Decision d;
  if (auto dup = safety::recently_sent(s, company, options.dedupe_days)) {
    s.rollback();
    d.verdict = Verdict::Duplicate;
    d.reason = *dup;
    d.code = reasons::DUPLICATE_WINDOW;
    return d;
  }
  if (auto limit = safety::rate_refusal(s, options.rate, options.now)) {
    s.rollback();
    d.verdict = Verdict::Limited;
    d.reason = std::move(limit->text);
    d.code = std::move(limit->code);
    return d;
  }
  if (auto full = safety::per_domain_refusal(s, options.rate, draft.destination.value_or(""))) {
    s.rollback();
    d.verdict = Verdict::DomainFull;
    d.reason = std::move(full->text);
    d.code = std::move(full->code);
    return d;
  }
  if (options.before_insert) options.before_insert(s, draft);
  draft.id.reset();
  draft.result = "unknown";
  draft.dry_run = false;
  draft.error = "";
  draft.error_ja = IN_FLIGHT_NOTE;
  draft.sent_at.reset();
  models::insert(s, draft);
  s.commit();
  d.row = std::move(draft);
  return d;
}

void close(models::Session& s, models::SendResult& row) {
  row.dry_run = false;
  models::update_columns(s, row,
                         {"result", "message_id", "error", "error_ja", "account", "evidence_dir", "evidence_json"});
  s.commit();
}

int settle_interrupted(models::Session& s) {
  return s.exec("UPDATE send_results SET error_ja = ? WHERE result = 'unknown' AND dry_run = 0 AND error_ja = ?",
                {std::string(INTERRUPTED_NOTE), std::string(IN_FLIGHT_NOTE)});
}

}  // namespace voramo::journal
