/*
 * Serialises mailbox passes behind one process-wide mutex taken with try_lock, so a pass that
 * finds another running is skipped rather than queued. It also runs a detached background thread
 * that wakes every tick, rereads the stored settings and runs a periodic round once it is due.
 * Each finished check goes through note, which records the outcome in the guarded Last record;
 * scheduler_state reads that record back, with the current settings, for display. A refused login
 * stores a fingerprint of the mailbox settings, and the thread skips rounds while the current
 * settings still hash to it.
 */
#include "app/inbox/schedule.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/base/app_settings.h"
#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/inbox/autoresponder.h"
#include "platform/guarded.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

// The first round waits a little after start-up, so opening the window stays quick.
constexpr auto FIRST_ROUND_DELAY = std::chrono::minutes(3);
constexpr auto TICK = std::chrono::seconds(20);

// Every user of this mutex takes it with try_to_lock, so no caller ever waits for a pass to
// finish.
std::mutex g_pass;  // held for the whole of one mailbox pass

// The last check's outcome, whoever started it.
struct Last {
  std::string at, summary, error;
  std::string error_since;  // when the current run of failures began
  std::string paused_for;   // the mailbox settings whose login was refused; empty when not paused
  std::string next_at;      // when the next periodic round is due
};
// Shared by the scheduler thread and by callers of check_exclusive and scheduler_state; it is read
// and written only through with_lock or snapshot.
Guarded<Last> g_last;

// The session is closed once the document is read, before any round uses it.
Json stored_settings() {
  auto s = models::session_scope();
  Json doc = app_settings::load(s).document;
  s.close();
  return doc;
}

// A non-object document, or a missing or non-object "inbox_check", gives an empty object, so the
// readers below fall back to their defaults.
Json section_of(const Json& doc) {
  return doc.is_object() && doc.contains("inbox_check") && doc["inbox_check"].is_object() ? doc["inbox_check"]
                                                                                          : Json::object();
}

// A missing or non-integer value becomes 10; an integer is clamped to 5..1440, so 2 becomes 5 and
// 3000 becomes 1440.
long long interval_of(const Json& check) {
  const Json v = check.value("interval_minutes", Json(DEFAULT_INTERVAL_MINUTES));
  const long long n = v.is_number_integer() ? v.get<long long>() : DEFAULT_INTERVAL_MINUTES;
  return std::clamp(n, MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES);
}

// A missing "enabled" counts as on.
bool enabled_of(const Json& check) { return json::is_truthy(check.value("enabled", Json(true))); }

// Identifies the mailbox settings without keeping the password itself.
std::string fingerprint(const autoresponder::MailboxConfig& c) {
  // The password is part of the hashed text, so changing only the password gives a new fingerprint
  // and lifts a login pause.
  return hash::sha256_hex(c.host + "\n" + std::to_string(c.port) + "\n" + c.username + "\n" + c.password + "\n" +
                    (c.use_ssl ? "1" : "0"));
}

std::string summary_of(const CheckResult& r) {
  std::vector<std::string> parts;
  // New mail is checked minus already seen: 12 checked with 9 already seen gives "新着 3 件". The
  // other parts appear only when nonzero, and the reply count includes opt-outs.
  parts.push_back("新着 " + std::to_string(r.checked - r.already) + " 件");
  const long long answers = r.replies + r.opt_outs;
  if (answers) parts.push_back("返信 " + std::to_string(answers) + " 件");
  if (r.interested) parts.push_back("関心あり " + std::to_string(r.interested) + " 件");
  if (r.opt_outs) parts.push_back("配信停止 " + std::to_string(r.opt_outs) + " 件");
  if (r.bounces) parts.push_back("宛先不明 " + std::to_string(r.bounces) + " 件");
  if (r.review) parts.push_back("要確認 " + std::to_string(r.review) + " 件");
  if (r.remaining) parts.push_back("残り " + std::to_string(r.remaining) + " 件は次回");
  return text::join(parts, "・");
}

// Notes the outcome for the header; a failure is logged when it begins, not at every round.
void note(const CheckResult& r, const autoresponder::MailboxConfig& mailbox) {
  const std::string now = clock::utcnow_text();
  const bool login_refused = r.error_kind == "LoginError";
  bool first_failure = false;
  g_last.with_lock([&](Last& l) {
    l.at = now;
    // A success clears the error, its start time and any pause, including a success from a check
    // the user started.
    if (r.error.empty()) {
      l.summary = summary_of(r);
      l.error.clear();
      l.error_since.clear();
      l.paused_for.clear();
      return;
    }
    // Logged only when no error was stored or the stored text differs from this one; error_since
    // keeps the time of the first failure in the run.
    first_failure = l.error.empty() || l.error != r.error;
    if (l.error_since.empty()) l.error_since = now;
    l.error = login_refused ? "受信メールにログインできませんでした。ユーザー名とパスワードを確認してください（設定を直すまで定期確認を止めています）"
                            : r.error;
    // Only a refused login sets the pause; other errors leave paused_for as it was.
    if (login_refused) l.paused_for = fingerprint(mailbox);
  });
  if (first_failure) log().warning("受信メールの確認に失敗: %s", r.error);
}

}  // namespace

std::optional<Json> run_exclusive(const std::function<Json()>& pass) {
  std::unique_lock lock(g_pass, std::try_to_lock);
  // Another pass holds the mutex, so the caller gets nullopt at once.
  if (!lock.owns_lock()) return std::nullopt;
  return pass();
}

bool pass_running() {
  std::unique_lock lock(g_pass, std::try_to_lock);
  // The probe's lock is released on return, so the answer may already be stale when it is read.
  return !lock.owns_lock();
}

// Only keys that are present are checked; absent keys are filled in later by interval_of and
// enabled_of.
void validate_check_settings(const Json& value) {
  if (!value.is_object()) throw InvalidArgument("定期確認の設定はオブジェクトで指定してください");
  if (value.contains("enabled") && !value["enabled"].is_boolean())
    throw InvalidArgument("定期確認の有効・無効は true または false で指定してください");
  if (value.contains("interval_minutes")) {
    const Json& v = value["interval_minutes"];
    if (!v.is_number_integer() || v.get<long long>() < MIN_INTERVAL_MINUTES || v.get<long long>() > MAX_INTERVAL_MINUTES)
      throw InvalidArgument("確認の間隔は" + std::to_string(MIN_INTERVAL_MINUTES) + "〜" +
                            std::to_string(MAX_INTERVAL_MINUTES) + "分の整数で指定してください");
  }
  if (value.contains("extra_folder")) {
    const Json& f = value["extra_folder"];
    if (!f.is_null() && !f.is_string()) throw InvalidArgument("追加で確認するフォルダ名は文字列で指定してください");
    // A null folder is accepted and treated as an empty name.
    const std::string name = f.is_string() ? f.get<std::string>() : std::string();
    bool control = false;
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so only ASCII control bytes trip
    // this check.
    for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
    if (control || text::utf8_length(name) > 200 || !text::utf8_valid(name))
      throw InvalidArgument("追加で確認するフォルダ名は改行などを含まない200文字以内で指定してください");
  }
}

std::optional<CheckResult> check_exclusive(const CheckOptions& options) {
  std::unique_lock lock(g_pass, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  models::WriteIntent intent;
  CheckResult r = check_mailbox(options);
  // The config is loaded after the check, so a refused login pauses on the settings as they are
  // now.
  note(r, autoresponder::load_mailbox_config());
  return r;
}

Json periodic_round(const Json& doc) {
  Json out = Json::object();
  out["at"] = clock::utcnow_text();
  const CheckResult check = check_mailbox(check_options(doc));
  note(check, autoresponder::load_mailbox_config());
  out["inbox"] = check.as_dict();
  const Json section = doc.contains("autoresponder") && doc["autoresponder"].is_object() ? doc["autoresponder"] : Json::object();
  if (json::is_truthy(section.value("enabled", Json(false))) && check.error.empty()) {
    // A missing mode, or "dry_run", means a dry run; any other mode sends for real and needs SMTP
    // configured, otherwise an error entry replaces the run.
    const bool dry_run = !doc.contains("mode") || doc["mode"] == "dry_run";
    const Json smtp = config::smtp_config_status();
    if (!dry_run && !smtp.value("configured", false)) {
      out["autoresponder"] = Json{{"error", "SMTP 設定が不足しています"}};
    } else {
      autoresponder::RunOptions o;
      o.dry_run = dry_run;
      out["autoresponder"] = autoresponder::run_once(doc, o).as_dict();
    }
  }
  return out;
}

void start_scheduler() {
  static std::once_flag once;
  // call_once turns repeat calls into no-ops, so only one thread is ever started.
  std::call_once(once, [] {
    std::thread([] {
      auto due = std::chrono::steady_clock::now() + FIRST_ROUND_DELAY;
      // Turns the remaining steady-clock time into a wall-clock time for display; once due has
      // passed, it shows the current time.
      const auto note_due = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now());
        g_last.with_lock([&](Last& l) { l.next_at = clock::db_time(clock::utcnow() + std::max(left, std::chrono::microseconds(0))); });
      };
      note_due();
      for (;;) {
        // Due-ness is checked only after each sleep, so a round starts up to one tick after it
        // falls due.
        std::this_thread::sleep_for(TICK);
        try {
          if (std::chrono::steady_clock::now() < due) continue;
          const Json doc = stored_settings();
          const Json check = section_of(doc);
          // The next due time is set before the skip checks, so a disabled, unconfigured or paused
          // state is looked at again only after a full interval.
          due = std::chrono::steady_clock::now() + std::chrono::minutes(interval_of(check));
          note_due();
          const auto mailbox = autoresponder::load_mailbox_config();
          if (!enabled_of(check) || !mailbox.configured()) continue;
          // A refused login is not tried again until the mailbox settings change.
          const std::string paused = g_last.with_lock([](Last& l) { return l.paused_for; });
          if (!paused.empty() && paused == fingerprint(mailbox)) continue;
          models::WriteIntent intent;
          const models::BackgroundWrites background;
          // The result is dropped; when a user's pass is running, this round is skipped until the
          // next due time.
          run_exclusive([&] { return periodic_round(doc); });  // busy: a pass the user started is running
        } catch (const std::exception& e) {
          log().error("定期確認で例外: %s", e.what());
          // Only the error text changes here; at, error_since and the pause stay as they were.
          g_last.with_lock([&](Last& l) { l.error = std::string("定期確認に失敗しました: ") + error_kind(e); });
        }
      }
    }).detach();
  });
}

Json scheduler_state(const Json& doc) {
  const Json check = section_of(doc);
  const auto mailbox = autoresponder::load_mailbox_config();
  const Last last = g_last.snapshot();
  Json out = Json::object();
  out["enabled"] = enabled_of(check);
  out["interval_minutes"] = interval_of(check);
  out["extra_folder"] = json::get_string(check, "extra_folder");
  out["last_at"] = last.at.empty() ? Json() : Json(clock::iso_utc(last.at));
  out["last_summary"] = last.summary;
  out["last_error"] = last.error;
  out["error_since"] = last.error_since.empty() ? Json() : Json(clock::iso_utc(last.error_since));
  // Paused only while the stored fingerprint still matches the current mailbox settings.
  out["paused"] = !last.paused_for.empty() && last.paused_for == fingerprint(mailbox);
  out["running"] = pass_running();
  out["next_at"] = last.next_at.empty() || !enabled_of(check) || !mailbox.configured() ? Json() : Json(clock::iso_utc(last.next_at));
  return out;
}

}  // namespace voramo::inbox
