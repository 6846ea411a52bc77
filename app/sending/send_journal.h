// The send journal: every real delivery, by any sender (campaign runner, direct send,
// autoresponder), is decided and written down before the channel is touched.
//
// `open` is the one decision section of the process: under one lock, in one write transaction,
// it reads everything that can forbid a send, fresh: the emergency stop, the global mode, the
// company's current record against the current suppression list, the destination that was
// decided (approved) against the company's current one, any delivery to the company under way
// or never confirmed, the duplicate window and the limits. When all pass it inserts and commits
// the attempt's row with result "unknown". Only then may the caller deliver, outside the lock;
// afterwards `close` writes the outcome into that same row. A crash between the two leaves an
// "unknown" row, which counts as a send for duplicates and limits and bars the company from any
// automatic send, so nothing is ever delivered twice and concurrent senders can never exceed the
// limits together. The autoresponder's replies and the SMTP test pass the same section.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/rules/limits.h"
#include "app/base/models.h"

namespace voramo::journal {

// error_ja of a row whose delivery is under way; recovery at start-up replaces it.
inline constexpr const char* IN_FLIGHT_NOTE = "送信処理中（結果未確定）";
// error_ja given by recovery to a row left in flight by a process that ended.
inline constexpr const char* INTERRUPTED_NOTE =
    "アプリが送信の途中で終了したため、送信されたかどうか確認できません（重複を避けるため再送しません）";

// Texts of the refusals the section itself words.
inline constexpr const char* DRY_RUN_MODE_TEXT = "現在 dry_run モードのため実送信できません。モードを変更してください。";
inline constexpr const char* AUTO_OFF_TEXT = "完全自動送信が有効化されていません";
inline constexpr const char* IN_FLIGHT_TEXT = "この企業への別の送信が処理中です。結果が出てから確認してください。";
inline constexpr const char* UNCONFIRMED_TEXT =
    "前回の送信が届いたかどうか確認できていません（結果不明）。重複を避けるため、確認なしには送信しません。";

enum class Verdict {
  Open,         // the row is committed: deliver now, then close()
  Stopped,      // the emergency stop is on
  ModeOff,      // the global mode forbids this real send (dry_run, or automatic sending off)
  Blocked,      // suppression list, a stored refusal, or the company is gone
  Moved,        // the company's destination is no longer the one decided (approved)
  InFlight,     // another delivery to the company is under way
  Unconfirmed,  // an earlier delivery to the company was never confirmed
  Duplicate,    // the company had a real send within the window
  Limited,      // a limit or the working time forbids a real send now
  DomainFull,   // the recipient's domain had its real sends of the day: skip this one only
};

// "open", "stopped", ...: for logs and tests.
std::string_view to_code(Verdict v);

struct Decision {
  Verdict verdict = Verdict::Open;
  std::string reason;      // Japanese; for every verdict but Open
  std::string code;        // its reason code (reason_codes.h)
  models::SendResult row;  // for Open: the committed journal row (id set)
};

struct OpenOptions {
  safety::RateConfig rate;
  long long dedupe_days = 90;
  // The send needs fully automatic sending to be switched on (a run of an auto campaign).
  bool automatic = false;
  // A person confirmed that the company may receive the message twice: an earlier delivery
  // whose arrival was never confirmed does not bar this one (one under way still does).
  bool accept_unconfirmed = false;
  // Runs inside the section, after every check passed and before the row is inserted, in the
  // same transaction: a direct send creates its one-off run here and sets row.run_id; the
  // runner marks its target "sending".
  std::function<void(models::Session&, models::SendResult&)> before_insert;
  // Wall-clock time in the calendar's zone for the working-time rule; absent means now.
  std::optional<clock::LocalTime> now;
};

// Commits whatever the session holds first (a transaction left open across the wait for the
// lock could deadlock with the sender inside it). `draft` carries everything known before the
// delivery (run, target, company, method, destination, subject, body, account, retry count);
// its destination must still be the company's current one for its method. Its result, dry-run
// flag and error texts are set here. `company` is read again inside the section by its id.
Decision open(models::Session& s, const models::Company& company, models::SendResult draft, const OpenOptions& options);

// Writes the delivery's outcome (result, message id, error texts, account, evidence) into the
// journal row and commits.
void close(models::Session& s, models::SendResult& row);

// Whether an earlier delivery to the company was never confirmed (and not followed by a
// confirmed one): such a company is never sent to without a person's confirmation.
bool unconfirmed(models::Session& s, const models::Company& company, std::string_view destination = {});

// ---- autoresponder replies ----------------------------------------------------------------

struct ReplyDraft {
  std::string to;         // the inquirer's address, lower case
  std::string subject;    // the reply's subject
  std::string source_id;  // the inquiry's Message-ID, or its digest
  std::string reason;     // why it is answered
  long long cooldown_days = 30;
  long long daily_limit = 20;
};

enum class ReplyVerdict {
  Open,        // the row is committed: send, then close_reply()
  Stopped,     // the emergency stop is on
  ModeOff,     // the global mode is dry_run now
  Answered,    // the inquiry already has a row (of any result)
  Suppressed,  // the address is on the suppression list
  Cooling,     // the address got a real reply within the cooling-off period
  DailyFull,   // the daily number of real replies is reached
};

struct ReplyDecision {
  ReplyVerdict verdict = ReplyVerdict::Open;
  std::string reason;
  models::AutoReplyLog row;  // for Open: the committed row (result "unknown")
};

// The section for one real reply; replies with result "sent" or "unknown" count for the
// cooling-off period and the daily cap.
ReplyDecision open_reply(models::Session& s, const ReplyDraft& draft);
// Writes the reply's outcome (result, error text) and commits.
void close_reply(models::Session& s, models::AutoReplyLog& row);

// ---- diagnostics ----------------------------------------------------------------------------

// The test mail to the operator's own address reaches no company, so neither duplicates nor
// limits apply to it; the emergency stop does. The refusal, or nullopt.
std::optional<std::string> diagnostic_refusal(models::Session& s);

// At start-up: rows a previous process left in flight (send results and replies) get
// INTERRUPTED_NOTE. Does not commit. The number of rows changed.
// `desktop_user` non-empty (a database a team shares): only that desktop's deliveries.
int settle_interrupted(models::Session& s, const std::string& desktop_user = "");

}  // namespace voramo::journal
