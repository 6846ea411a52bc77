// The send journal: every real delivery, by any sender (campaign runner or direct send), is
// decided and written down before the channel is touched.
//
// `open` is one critical section shared by every sender in the process: under one lock it runs
// the duplicate check and the sending limits against the database and, when both pass, inserts
// and commits the attempt's send-result row with result "unknown". Only then may the caller
// deliver, outside the lock; afterwards `close` writes the outcome into that same row. A crash
// between the two leaves an "unknown" row, which counts as a send for duplicates and limits, so
// nothing is ever delivered twice and concurrent senders can never exceed the limits together.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "app/rules/limits.h"
#include "app/base/models.h"

namespace voramo::journal {

// error_ja of a row whose delivery is under way; recovery at start-up replaces it.
inline constexpr const char* IN_FLIGHT_NOTE = "送信処理中（結果未確定）";
// error_ja given by recovery to a row left in flight by a process that ended.
inline constexpr const char* INTERRUPTED_NOTE =
    "アプリが送信の途中で終了したため、送信されたかどうか確認できません（重複を避けるため再送しません）";

enum class Verdict {
  Open,       // the row is committed: deliver now, then close()
  Duplicate,  // the company had a real send (or one is under way) within the window
  Limited,    // a limit or the working time forbids a real send now
  DomainFull, // the recipient's domain had its real sends of the day: skip this one only
};

struct Decision {
  Verdict verdict = Verdict::Open;
  std::string reason;      // Japanese; for every verdict but Open
  std::string code;        // its reason code (reason_codes.h)
  models::SendResult row;  // for Open: the committed journal row (id set)
};

struct OpenOptions {
  safety::RateConfig rate;
  long long dedupe_days = 90;
  // Runs inside the section, after both checks passed and before the row is inserted, in the
  // same transaction: a direct send creates its one-off run here and sets row.run_id.
  std::function<void(models::Session&, models::SendResult&)> before_insert;
  // Wall-clock time in the calendar's zone for the working-time rule; absent means now.
  std::optional<clock::LocalTime> now;
};

// Commits whatever the session holds first (a transaction left open across the wait for the
// lock could deadlock with the sender inside it). `draft` carries everything known before the
// delivery (run, target, company, method, destination, subject, body, account, retry count);
// its result, dry-run flag and error texts are set here.
Decision open(models::Session& s, const models::Company& company, models::SendResult draft, const OpenOptions& options);

// Writes the delivery's outcome (result, message id, error texts, account, evidence) into the
// journal row and commits.
void close(models::Session& s, models::SendResult& row);

// At start-up: rows a previous process left in flight get INTERRUPTED_NOTE. Does not commit.
// The number of rows changed.
int settle_interrupted(models::Session& s);

}  // namespace voramo::journal
