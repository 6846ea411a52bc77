/*
 * Recognises mail reporting that one of our mails was not delivered, in two forms. delivery_report
 * reads a multipart/report delivery-status part field by field. plain_bounce handles
 * server-written text: it first decides from sender, subject, automatic headers and wording
 * whether the mail is a bounce at all. It then collects quoted Message-IDs and, for each address
 * the server text names, a status, action and diagnostic taken from a window of text around that
 * address. All patterns are built once in function-local statics and shared by both paths.
 */
#include "app/inbox/bounces.h"

#include <algorithm>

#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

const Regex& daemon_name() {
  static const Regex r(
      "mailer-daemon|mail delivery (?:system|subsystem|service)|postmaster|mail administrator|microsoft ?outlook|"
      "microsoftexchange|mail ?daemon|メール配信システム|メールシステム|メール配送システム",
      Regex::kIgnoreCase);
  return r;
}

// Anchored at both ends, so it matches only a whole local part: "postmaster" matches, but
// "postmaster-team" does not.
const Regex& daemon_local() {
  static const Regex r("^(?:mailer-daemon|postmaster|mail-daemon|maildaemon|mailerdaemon|microsoftexchange[0-9a-f]*|bounce[s]?|"
                       "mdaemon|double-bounce)$",
                       Regex::kIgnoreCase);
  return r;
}

const Regex& bounce_subject() {
  static const Regex r(
      "undelivered mail|mail delivery failed|returned mail|undeliverable|delivery status notification \\((?:failure|delay)\\)|"
      "delivery failure|failure notice|mail system error|delivery has failed|non-?delivery|not delivered|could not be delivered|"
      "delivery (?:problem|incomplete)|delayed mail|message .{0,60}delayed|warning: .{0,40}delay|"
      "配信不能|配信エラー|送信エラー|配送エラー|配信失敗|送信失敗|宛先不明|届きませんでした|配信できません|配送不能|エラーメール|"
      "配信遅延|配送遅延",
      Regex::kIgnoreCase);
  return r;
}

// Subjects that look alike but are no failure: read receipts and success notices.
const Regex& not_a_bounce_subject() {
  // plain_bounce checks this before anything else, so a matching subject rejects the mail even
  // when it comes from a daemon address.
  static const Regex r("^(?:read|開封済み|開封確認)\\s*[:：]|\\((?:success|relay|delivered)\\)|delivered:|successful|配信完了|配達完了",
                       Regex::kIgnoreCase);
  return r;
}

const Regex& failure_words() {
  static const Regex r(
      "user unknown|unknown user|no such user|does not exist|doesn't exist|address not found|recipient not found|"
      "recipientnotfound|mailbox (?:unavailable|not found|disabled)|invalid recipient|recipient address rejected|"
      "not a valid (?:mailbox|recipient|address)|does not like recipient|"
      "couldn'?t be found|could not be found|account (?:has been )?disabled|permanent (?:fatal )?error|"
      "wasn't delivered|was not delivered|could not be delivered|delivery has failed|not (?:be )?delivered|"
      "存在しません|見つかりません|宛先不明|配信できませんでした|届けることができません|配信に失敗|送信できませんでした|届きませんでした",
      Regex::kIgnoreCase);
  return r;
}

const Regex& delay_words() {
  static const Regex r(
      "\\bdelayed\\b|will (?:continue to )?(?:retry|try)|still being retried|temporar(?:y|ily)|deferred|not yet been delivered|"
      "一時的|遅延|再送を試み|再試行",
      Regex::kIgnoreCase);
  return r;
}

const Regex& enhanced_status() {
  static const Regex r("(?<![\\d.])([245])\\.(\\d{1,3})\\.(\\d{1,3})(?![\\d.])");
  return r;
}
const Regex& reply_code() {
  // Captures a 4xx or 5xx code that is not part of a longer number or dotted value and is followed
  // by a space, a hyphen (multi-line SMTP replies) or the end.
  static const Regex r("(?:^|[^\\d.])([45]\\d\\d)(?:[ -]|$)");
  return r;
}
const Regex& address_re() {
  static const Regex r("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+");
  return r;
}
const Regex& message_id_re() {
  static const Regex r("message-id:\\s*(<[^<>\\s]+>)", Regex::kIgnoreCase);
  return r;
}

std::string lower_address(std::string_view a) { return text::lower(text::trim(a)); }

// Returns the whole string when it has no '@', so a bare name is tested as a local part.
std::string local_part(const std::string& address) {
  const size_t at = address.find('@');
  return at == std::string::npos ? address : address.substr(0, at);
}

// The part of the body a server wrote: before the copy of the returned message.
std::string server_text(const std::string& body) {
  static const Regex copy_start(
      "^\\s*(?:-+\\s*(?:this is a copy of the message|original message|the original message|undelivered message|"
      "returned message)|content-type:\\s*message/rfc822|----- (?:original message|transcript of session) follows)",
      Regex::kIgnoreCase | Regex::kMultiline);
  // The marker regex is multiline, so '^' matches at any line start and the cut happens at the
  // first marker line. With no marker, the whole body counts as server text.
  if (auto m = copy_start.search(body)) return body.substr(0, m->begin());
  return body;
}

}  // namespace

// Only the first character is looked at: "5.1.1" and "550" are permanent, while "4.2.2", "421" and
// an empty status are not.
bool is_permanent_status(const std::string& status) { return !status.empty() && status[0] == '5'; }

std::optional<DeliveryReport> delivery_report(const mail::ParsedMail& m) {
  const bool report = m.content_type == "multipart/report" && m.report_type == "delivery-status";
  // Both the report content type and a non-empty delivery-status part are required. Anything else
  // is left to plain_bounce.
  if (!report || m.delivery_status.empty()) return std::nullopt;
  DeliveryReport r;
  // Only the first Message-ID field of the returned headers is used.
  for (const auto& [name, value] : mail::parse_fields(m.original_headers))
    if (text::lower_ascii(name) == "message-id") {
      r.original_message_id = text::trim(value);
      break;
    }
  // Per-recipient groups are separated by empty lines; the first group describes the message.
  std::string normalised = text::replace_all(m.delivery_status, "\r\n", "\n");
  for (const auto& group : text::split(normalised, "\n\n")) {
    Failure f;
    for (const auto& [name, value] : mail::parse_fields(group)) {
      const std::string n = text::lower_ascii(name);
      std::string v = text::trim(value);
      if (n == "final-recipient" || (n == "original-recipient" && f.recipient.empty())) {
        const size_t semi = v.find(';');
        f.recipient = text::lower(text::trim(mail::address_of(semi == std::string::npos ? v : v.substr(semi + 1))));
      } else if (n == "action") {
        f.action = text::lower_ascii(v);
      } else if (n == "status") {
        // Keeps the code up to the first space: "5.1.1 (bad mailbox)" becomes "5.1.1".
        f.status = v.substr(0, v.find(' '));
      } else if (n == "diagnostic-code") {
        f.diagnostic = v;
      }
    }
    // The per-message group normally has no recipient field and is skipped here. A recipient group
    // is kept only if its action is failed or delayed, or if it at least carries a status.
    if (f.recipient.empty() || (f.action != "failed" && f.action != "delayed" && f.status.empty())) continue;
    // A 2.x.x status is success, so the group is dropped even when its action says otherwise.
    if (f.status.starts_with("2")) continue;
    if (f.action == "delivered" || f.action == "relayed" || f.action == "expanded") continue;
    r.failures.push_back(std::move(f));
  }
  return r;
}

std::optional<PlainBounce> plain_bounce(const mail::ParsedMail& m) {
  const std::string from_value = m.header("From");
  const std::string from = lower_address(mail::address_of(from_value));
  const std::string subject = m.header("Subject");
  if (not_a_bounce_subject().search(subject)) return std::nullopt;
  const bool from_daemon = daemon_local().search(local_part(from)).has_value() || daemon_name().search(from_value).has_value();
  const bool subject_says = bounce_subject().search(subject).has_value();
  const std::string auto_submitted = text::lower_ascii(m.raw_header("Auto-Submitted"));
  const std::string return_path = text::trim(m.raw_header("Return-Path"));
  // Automatic means an Auto-Submitted value other than "no", or the null Return-Path "<>" used by
  // bounces.
  const bool automatic = (!auto_submitted.empty() && auto_submitted != "no") || return_path == "<>";
  const std::string written = server_text(m.body_text);
  const bool body_says = failure_words().search(written).has_value() || delay_words().search(written).has_value();
  // Accepted when the sender is a daemon and either the subject or the body text speaks of failure
  // or delay. Also accepted without a daemon sender when the subject, the automatic headers and
  // the body text all agree. Failure words in a person's own mail are therefore not enough.
  if (!((from_daemon && (subject_says || body_says)) || (subject_says && automatic && body_says))) return std::nullopt;

  PlainBounce b;
  for (const std::string* source : {&m.body_text, &m.original_headers})
    for (const auto& id : message_id_re().find_all(*source)) {
      const std::string v = id.str(1);
      // The bounce's own Message-ID and repeats are left out. Body matches come first, then those
      // from the returned headers, in order of appearance.
      if (v != text::trim(m.raw_header("Message-ID")) &&
          std::find(b.message_ids.begin(), b.message_ids.end(), v) == b.message_ids.end())
        b.message_ids.push_back(v);
    }

  // The addresses the server names, less the ones the bounce itself travels between.
  std::vector<std::string> skip = {from, lower_address(mail::address_of(m.header("To")))};
  for (const auto& [name, value] : mail::parse_fields(m.original_headers)) {
    const std::string n = text::lower_ascii(name);
    if (n == "from" || n == "reply-to" || n == "return-path" || n == "sender") skip.push_back(lower_address(mail::address_of(value)));
  }
  static const Regex delay_subject("\\(delay\\)|delayed|warning|遅延", Regex::kIgnoreCase);
  const bool subject_delay = delay_subject.search(subject).has_value();
  for (const auto& a : address_re().find_all(written)) {
    const std::string addr = lower_address(a.str());
    // Addresses the bounce is travelling between, daemon local parts and recipients already listed
    // are not treated as failed recipients.
    if (std::find(skip.begin(), skip.end(), addr) != skip.end()) continue;
    if (daemon_local().search(local_part(addr))) continue;
    if (std::any_of(b.failures.begin(), b.failures.end(), [&](const Failure& f) { return f.recipient == addr; })) continue;
    // What the server says about it: the code and words in the lines that follow the address.
    const size_t from_pos = a.begin() >= 40 ? a.begin() - 40 : 0;
    const std::string window = text::utf8_sanitize(std::string_view(written).substr(from_pos, 400 + (a.begin() - from_pos)));
    Failure f;
    f.recipient = addr;
    if (auto st = enhanced_status().search(window)) f.status = st->str();
    else if (auto code = reply_code().search(window)) f.status = code->str(1);
    const bool delayed = delay_words().search(window).has_value() || subject_delay;
    const bool failed = failure_words().search(window).has_value();
    // Without a status and without failure or delay wording nearby, the address is only mentioned
    // and is not a failed recipient.
    if (f.status.empty() && !failed && !delayed) continue;
    if (f.status.starts_with("2")) continue;
    // With no status, "failed" requires failure words and no delay signal. With a status, the
    // class decides: "550" gives "failed" and "4.4.7" gives "delayed". A delay subject marks every
    // status-less address as delayed.
    f.action = (f.status.empty() ? (failed && !delayed) : is_permanent_status(f.status)) ? "failed" : "delayed";
    // The line with the code, and the indented lines that go on with it, as the diagnostic.
    const std::string code = f.status.empty() ? std::string() : f.status;
    const auto lines = text::split(text::replace_all(window, "\r\n", "\n"), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      // With a status, the first line that contains it is used. Without one, the first line with
      // failure words is used. If only delay words matched, the diagnostic stays empty.
      if (!((!code.empty() && lines[i].find(code) != std::string::npos) || (code.empty() && failure_words().search(lines[i]))))
        continue;
      std::string d = text::trim(lines[i]);
      // Lines that start with a space or tab continue the diagnostic line and are joined with
      // single spaces.
      for (size_t k = i + 1; k < lines.size() && !lines[k].empty() && (lines[k][0] == ' ' || lines[k][0] == '\t'); ++k)
        d += " " + text::trim(lines[k]);
      f.diagnostic = text::utf8_prefix(d, 200);
      break;
    }
    b.failures.push_back(std::move(f));
  }
  // Without a failed recipient, only a text that says the delivery failed names our mail.
  if (b.failures.empty() && (b.message_ids.empty() || !body_says)) return std::nullopt;
  const bool any_failed =
      std::any_of(b.failures.begin(), b.failures.end(), [](const Failure& f) { return f.action == "failed"; });
  // With no recipient found, only the subject decides whether the bounce is temporary. Otherwise
  // it is temporary exactly when no recipient has the action "failed".
  b.temporary = b.failures.empty() ? subject_delay : !any_failed;
  return b;
}

}  // namespace voramo::inbox
