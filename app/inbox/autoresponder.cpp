/*
 * Answers trial requests that arrive by mail: run_once reads the settings section and the mailbox
 * configuration, pulls the unread mails through fetch_unseen, and passes each one through decide,
 * build_reply and the mailer. Every handled mail leaves a row in auto_reply_logs, keyed by
 * source_id. That table tells run_once whether a mail was already handled, whether an address is
 * still cooling off, and how many replies went out in the last 24 hours. A real send is wrapped in
 * journal::open_reply and journal::close_reply; a dry run writes its row directly. status builds
 * the editor's read-only view of the same settings and the newest log rows.
 */
#include "app/inbox/autoresponder.h"

#include <set>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/inbox/inbox.h"
#include "app/rules/safety.h"
#include "app/sending/emergency.h"
#include "app/sending/mailer.h"
#include "app/sending/send_journal.h"
#include "platform/fault.h"
#include "platform/hash.h"
#include "platform/imap.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::autoresponder {

namespace {

const logging::Logger& log() { return logging::get_logger("autoresponder"); }

// Exact, case-sensitive comparison, so callers lower-case the value first, as decide does with the
// sender and the Precedence value.
bool in(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return true;
  return false;
}

// A profile that is not an object yields an empty string, which default_body and
// default_product_url treat as "leave the line out".
std::string profile_text(const Json& profile, const char* key) {
  return profile.is_object() ? text::trim(json::get_string(profile, key)) : std::string();
}

// A whole number from the section, or the fallback when absent or malformed.
long long whole(const Json& section, const char* key, long long fallback) {
  if (!section.contains(key)) return fallback;
  const Json& v = section[key];
  // No range is enforced here, so a negative stored value comes back as is. A float is truncated,
  // for example 2.9 becomes 2. A string goes through text::parse_int, so "15" gives 15, and a
  // string that does not parse gives the fallback.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    long long out = 0;
    if (text::parse_int(v.get<std::string>(), out)) return out;
  }
  return fallback;
}

// Only trimmed, non-empty strings are kept. If none survive (key absent, not an array, or all
// blank), DEFAULT_KEYWORDS is used, so matching can never end up with an empty list.
std::vector<std::string> section_keywords(const Json& section) {
  std::vector<std::string> out;
  if (section.contains("keywords") && section["keywords"].is_array())
    for (const auto& k : section["keywords"])
      if (k.is_string() && !text::trim(k.get<std::string>()).empty()) out.push_back(text::trim(k.get<std::string>()));
  return out.empty() ? DEFAULT_KEYWORDS : out;
}

// Null, numbers and other non-strings come back as an empty string, and callers read empty as "use
// the default".
std::string section_text(const Json& section, const char* key) {
  return section.contains(key) && section[key].is_string() ? section[key].get<std::string>() : std::string();
}

// The "error" key is added only when an error text exists, so successful entries carry no such
// key.
Json detail(const std::string& to, const std::string& result, const std::string& reason,
            const std::optional<std::string>& error) {
  Json d = Json::object();
  d["to"] = to;
  d["result"] = result;
  d["reason"] = reason;
  if (error) d["error"] = *error;
  return d;
}

// Subjects of delivery failure reports that come without the report's own structure.
const Regex& failure_subject() {
  // Compiled once, case-insensitive, and used with search, so a match anywhere in the subject is
  // enough.
  static const Regex r(
      "(undeliver|delivery status notification|delivery (has )?failed|mail delivery (failed|subsystem|system)|"
      "returned mail|failure notice|配信不能|配信エラー|配送エラー|送信エラー|不達|届きませんでした|宛先不明)",
      Regex::kIgnoreCase);
  return r;
}

// Used both for the check before fetching and when the journal reports Stopped in the middle of a
// pass.
constexpr const char* STOPPED_PASS = "緊急停止中のため自動返信を行いません。システム設定で解除してから実行してください。";

}  // namespace

std::string source_id(const Mail& m) {
  // A trimmed, non-empty Message-ID is used verbatim, so two mails that share one are treated as
  // the same inquiry.
  const std::string id = text::trim(m.header("Message-ID"));
  if (!id.empty()) return id;
  // Without a Message-ID the same mail is still known again by who sent it, when and about what.
  const std::string sender = text::lower(text::trim(mail::address_of(m.header("From"))));
  // The raw Date text is hashed as written, not parsed, so the same mail resent with a differently
  // formatted Date gets a different id.
  return "sha256:" + hash::sha256_hex(sender + "\n" + text::trim(m.raw_header("Date")) + "\n" + m.header("Subject"));
}

std::string default_product_url(const Json& profile) { return profile_text(profile, "company_url"); }

// The placeholders {name}, {download_url} and {product_url} are left in the text for build_reply
// to fill.
std::string default_body(const Json& profile) {
  const std::string org = profile_text(profile, "company_name");
  std::string intro = org.empty() ? "Voramo サポート窓口です。" : org + " Voramo サポート窓口です。";
  std::string signature = "--";
  auto add = [&](const std::string& line) {
    if (!line.empty()) signature += "\n" + line;
  };
  add(org);
  // The postal address of the sender disclosure, when the profile holds one.
  add(profile_text(profile, "sender_address"));
  const std::string email = profile_text(profile, "sender_email");
  const std::string phone = profile_text(profile, "phone");
  add(email.empty() ? (phone.empty() ? "" : "TEL " + phone) : phone.empty() ? email : email + " / TEL " + phone);
  add(profile_text(profile, "company_url"));
  return "{name} 様\n"
         "\n"
         "お問い合わせいただき、ありがとうございます。\n" +
         intro +
         "\n"
         "\n"
         "体験版のダウンロード先をご案内いたします。\n"
         "\n"
         "■ ダウンロード\n"
         "{download_url}\n"
         "\n"
         "■ 体験版でできること\n"
         "  ・企業検索（実在企業を法人番号付きで取得）\n"
         "  ・営業文の生成\n"
         "  ・送信内容の事前確認（dry_run）\n"
         "\n"
         "■ インストール\n"
         "  同梱の「はじめにお読みください」をご参照ください。\n"
         "  初回起動時に警告が出た場合は、アプリを右クリック →「開く」でご起動ください。\n"
         "\n"
         "■ 製品ページ\n"
         "{product_url}\n"
         "\n"
         "ご不明な点がございましたら、本メールへご返信ください。\n"
         "担当者が確認のうえご回答いたします。\n"
         "\n" +
         signature + "\n";
}

// Lists the environment names in the same order configured() checks them; the list is empty
// exactly when configured() is true.
std::vector<std::string> MailboxConfig::missing() const {
  std::vector<std::string> out;
  if (host.empty()) out.push_back("IMAP_HOST");
  if (username.empty()) out.push_back("IMAP_USERNAME");
  if (password.empty()) out.push_back("IMAP_PASSWORD");
  return out;
}

imap::Options MailboxConfig::imap_options() const {
  imap::Options o;
  o.host = host;
  o.port = port;
  o.tls = use_ssl;
  o.username = username;
  o.password = password;
  o.ca_file = ca_file;
  return o;
}

MailboxConfig load_mailbox_config() {
  MailboxConfig c;
  c.host = text::trim(config::env("IMAP_HOST"));
  c.port = static_cast<int>(config::_int("IMAP_PORT", 993));
  c.username = config::env("IMAP_USERNAME");
  c.password = config::env("IMAP_PASSWORD");
  // The credential store is consulted only when the environment gives no password.
  if (c.password.empty()) c.password = config::credential_get("imap_password");
  const std::string ssl = text::lower_ascii(text::trim(config::env("IMAP_USE_SSL")));
  // TLS stays on unless the value is "0", "false" or "no", so an unset or unrecognised value keeps
  // it on.
  c.use_ssl = !(ssl == "0" || ssl == "false" || ssl == "no");
  const std::string folder = config::env("IMAP_FOLDER");
  c.folder = folder.empty() ? "INBOX" : folder;
  return c;
}

// The checks run in a fixed order and the first refusal wins. As a result, the reason names the
// automatic-mail cause before any suppression or cooldown cause. refuse returns a copy of d, with
// the sender, subject and Message-ID already filled in.
Decision decide(const Mail& m, const DecideOptions& o) {
  Decision d;
  d.sender = text::lower(text::trim(mail::address_of(m.header("From"))));
  d.subject = m.header("Subject");
  d.message_id = text::trim(m.header("Message-ID"));
  auto refuse = [&](std::string reason) {
    d.should_reply = false;
    d.reason = std::move(reason);
    return d;
  };
  // The '@' is required because the local part is cut at it further down.
  if (d.sender.empty() || d.sender.find('@') == std::string::npos) return refuse("差出人アドレスを特定できません");

  const std::string auto_submitted = text::lower(text::trim(m.raw_header("Auto-Submitted")));
  // "no" is the only non-empty value that lets the mail through.
  if (!auto_submitted.empty() && auto_submitted != "no")
    return refuse("自動送信されたメールです（Auto-Submitted: " + auto_submitted + "）");

  const std::string precedence = text::lower(text::trim(m.raw_header("Precedence")));
  if (in(BULK_PRECEDENCE, precedence)) return refuse("一斉配信メールです（Precedence: " + precedence + "）");

  for (const char* h : {"List-Id", "List-Unsubscribe", "List-Post", "X-Autoreply", "X-Autorespond"})
    if (!m.raw_header(h).empty()) return refuse(std::string("配信システムからのメールです（") + h + "）");

  // What the inbox takes for automatic mail, and delivery failures however they are dressed:
  // answering either starts a loop between two servers.
  if (m.content_type == "multipart/report") return refuse("配信状況の通知です（multipart/report）");
  if (text::trim(m.raw_header("Return-Path")) == "<>") return refuse("差出人のない自動送信メールです（Return-Path: <>）");
  if (inbox::is_auto_reply(m) || failure_subject().search(d.subject))
    return refuse("自動応答・配信エラーのメールです（件名: " + text::utf8_prefix(d.subject, 60) + "）");

  const std::string local = d.sender.substr(0, d.sender.find('@'));
  const std::string first = local.substr(0, local.find_first_of("+._-"));
  if (in(NO_REPLY_LOCALPARTS, local) || in(NO_REPLY_LOCALPARTS, first))
    return refuse("返信不可のアドレスです（" + d.sender + "）");

  if (o.suppressed) return refuse("配信停止リストに登録されている相手です");
  if (o.already_replied) return refuse("この相手には既に返信済みです");

  // Substring search over the subject and the plain-text body, both lower-cased. Keywords are
  // tried in list order, and the first one found is named in the reason.
  const std::string haystack = text::lower(d.subject + "\n" + m.body_text);
  for (const auto& k : o.keywords) {
    const std::string needle = text::lower(k);
    if (!needle.empty() && haystack.find(needle) != std::string::npos) {
      d.should_reply = true;
      d.reason = "体験版の請求と判断しました（「" + k + "」）";
      return d;
    }
  }
  return refuse("体験版の請求と判断できる語句がありません");
}

std::pair<std::string, std::string> build_reply(const Decision& decision, const std::string& download_url,
                                                const std::string& product_url, const std::string& subject_template,
                                                const std::optional<std::string>& body_template) {
  // The greeting uses the sender's local part; "ご担当者" is used only when the sender is empty.
  const std::string name =
      decision.sender.empty() ? std::string("ご担当者") : decision.sender.substr(0, decision.sender.find('@'));
  // With no template, the profile-less default body is used, so its introduction and signature
  // carry no company lines. The subject template is returned unexpanded.
  std::string body = body_template ? *body_template : default_body();
  // One pass over the template, so a value holding a placeholder is never expanded again.
  std::string out;
  // Example: with name "{download_url}" and body "{name}様", the output is "{download_url}様", left
  // unexpanded. Any other brace text is copied one character at a time.
  for (size_t i = 0; i < body.size();) {
    bool replaced = false;
    for (const auto& [key, value] : {std::pair<std::string, const std::string*>{"{name}", &name},
                                     {"{download_url}", &download_url},
                                     {"{product_url}", &product_url}}) {
      if (body.compare(i, key.size(), key) == 0) {
        out += *value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(body[i++]);
  }
  return {subject_template, out};
}

std::vector<Mail> fetch_unseen(const MailboxConfig& c, size_t limit) {
  imap::Session session(c.imap_options());  // logs out when it goes, whatever happened
  // EXAMINE opens the folder read-only in IMAP, which keeps the mails' flags untouched.
  if (!session.examine(c.folder)) throw imap::Error("IMAPError", "folder could not be opened");
  std::vector<uint32_t> uids = session.uid_search("UNSEEN");
  // Keeps the last `limit` UIDs of the search result. For example, 25 UIDs with limit 20 drops the
  // first 5, and a limit of 0 drops them all.
  if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - static_cast<long>(limit));
  std::vector<Mail> mails;
  for (uint32_t uid : uids) {
    const std::string raw = session.fetch_peek(uid);
    // A mail whose fetch comes back empty is left out silently and never counted as checked.
    if (raw.empty()) continue;
    mails.push_back(mail::parse(raw));
  }
  session.logout();
  return mails;
}

Json RunResult::as_dict() const {
  Json d = Json::object();
  d["checked"] = checked;
  d["replied"] = replied;
  d["skipped"] = skipped;
  d["failed"] = failed;
  d["unknown"] = unknown;
  d["dry_run"] = dry_run;
  Json first = Json::array();
  // The counters cover every mail, while only the first 50 detail entries are returned.
  for (size_t i = 0; i < details.size() && i < 50; ++i) first.push_back(details[i]);
  d["details"] = first;
  d["error"] = error;
  return d;
}

void validate_section(const Json& section) {
  if (!section.is_object()) throw InvalidArgument("autoresponder はオブジェクトで指定してください");
  if (section.contains("keywords")) {
    const Json& k = section["keywords"];
    bool ok = k.is_array();
    // An empty string passes this check; section_keywords drops it later.
    if (ok)
      for (const auto& x : k) ok = ok && x.is_string();
    if (!ok) throw InvalidArgument("キーワードは文字列のリストで指定してください");
  }
  if (section.contains("daily_limit")) {
    const Json& v = section["daily_limit"];
    // Zero is accepted. run_once then skips every reply, because a count of 0 is already >= 0.
    if (!v.is_number_integer() || v.get<long long>() < 0) throw InvalidArgument("1日の返信上限は0以上の整数で指定してください");
  }
  // Less than a day would answer a mail that has no Message-ID again and again.
  if (section.contains("cooldown_days")) {
    const Json& v = section["cooldown_days"];
    if (!v.is_number_integer() || v.get<long long>() < MIN_COOLDOWN_DAYS) throw InvalidArgument(COOLDOWN_TOO_SHORT);
  }
  // Null is accepted for these keys and reads as unset, so the default is used.
  for (const char* key : {"download_url", "product_url", "subject", "body"})
    if (section.contains(key) && !section[key].is_string() && !section[key].is_null())
      throw InvalidArgument(std::string(key) + " は文字列で指定してください");
}

RunResult run_once(const Json& app_settings, const RunOptions& options) {
  RunResult result;
  result.dry_run = options.dry_run;

  const MailboxConfig mailbox = load_mailbox_config();
  // Each early return below happens before any network work or database write.
  if (!mailbox.configured()) {
    result.error = "受信メールの設定が不足しています: " + text::join(mailbox.missing(), ", ");
    return result;
  }
  // A missing or non-object section becomes an empty object, so every setting falls back to its
  // default.
  const Json section = app_settings.contains("autoresponder") && app_settings["autoresponder"].is_object()
                           ? app_settings["autoresponder"]
                           : Json::object();
  const Json profile = app_settings.value("sender_profile", Json::object());
  const std::vector<std::string> keywords = section_keywords(section);
  const long long daily_limit = whole(section, "daily_limit", DEFAULT_DAILY_LIMIT);
  const long long cooldown_days = whole(section, "cooldown_days", DEFAULT_COOLDOWN_DAYS);
  const std::string download_url = text::trim(section_text(section, "download_url"));
  std::string product_url = text::trim(section_text(section, "product_url"));
  if (product_url.empty()) product_url = default_product_url(profile);
  if (download_url.empty()) {
    result.error = "体験版のダウンロードURLが未設定です";
    return result;
  }
  // A document saved by an earlier version may hold a shorter period than the checks now allow.
  if (cooldown_days < MIN_COOLDOWN_DAYS) {
    result.error = COOLDOWN_TOO_SHORT;
    return result;
  }
  // An empty subject or body string counts as unset.
  const std::string subject_template =
      section_text(section, "subject").empty() ? std::string(DEFAULT_SUBJECT) : section_text(section, "subject");
  const std::string body_template =
      section_text(section, "body").empty() ? default_body(profile) : section_text(section, "body");

  // Each reply is decided and recorded before it leaves, so this pass writes as it goes.
  models::WriteIntent writes;
  // A dry run continues even while the emergency stop is engaged, because nothing leaves.
  if (!options.dry_run && emergency::engaged()) {
    result.error = STOPPED_PASS;
    return result;
  }

  std::vector<Mail> mails;
  // Only the error's kind is logged and reported, never its message.
  try {
    mails = fetch_unseen(mailbox, options.limit);
  } catch (const imap::Error& e) {
    log().warning("IMAP取得に失敗: %s", e.kind());
    result.error = "受信メールを取得できませんでした: " + e.kind();
    return result;
  } catch (const std::exception& e) {
    log().warning("IMAP取得に失敗: %s", error_kind(e));
    result.error = "受信メールを取得できませんでした: " + error_kind(e);
    return result;
  }

  const auto now = clock::utcnow();
  // With cooldown_days 30, the window starts 720 hours before now. day_start is a rolling 24
  // hours, not a calendar day.
  const std::string cooldown_start = clock::db_time(now - std::chrono::hours(24 * cooldown_days));
  const std::string day_start = clock::db_time(now - std::chrono::hours(24));
  auto s = models::session_scope();
  // Each row is committed at once, so decisions already made survive a later failure in the pass.
  auto record = [&](const Decision& d, const std::string& id, const std::string& result_text,
                    const std::string& subject, const std::string& reason) {
    models::AutoReplyLog row;
    row.to_address = d.sender;
    row.subject = subject;
    row.source_message_id = id;
    row.result = result_text;
    row.reason = reason;
    models::insert(s, row);
    s.commit();
  };
  // Counts the skip and records the detail only; callers decide whether a log row is also written.
  auto skip = [&](const Decision& d, const std::string& reason) {
    ++result.skipped;
    result.details.push_back(detail(d.sender, "skipped", reason, std::nullopt));
  };

  for (const Mail& m : mails) {
    ++result.checked;
    const std::string id = source_id(m);
    const std::string address = text::lower(text::trim(mail::address_of(m.header("From"))));
    // A mail with a row of any result was handled: it is never answered again.
    if (s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE source_message_id = ?", {id}) > 0) {
      s.commit();
      ++result.skipped;
      continue;
    }
    DecideOptions o;
    o.keywords = keywords;
    // Only 'sent' and 'unknown' rows inside the cooldown block the address. 'failed', 'skipped'
    // and 'dry_run' rows do not stop a later mail from the same address.
    o.already_replied =
        !address.empty() &&
        s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE to_address = ? AND result IN ('sent', 'unknown') AND at >= ?",
                {address, cooldown_start}) > 0;
    o.suppressed = !address.empty() && safety::load_suppression(s).at("email").count(address) > 0;
    const Decision d = decide(m, o);
    if (!d.should_reply) {
      skip(d, d.reason);
      // The 'skipped' row makes the check above drop this mail in every later pass.
      record(d, id, "skipped", d.subject, d.reason);
      continue;
    }
    const std::string daily_reason = "1日の返信上限（" + std::to_string(daily_limit) + "件）に達しました";
    // Counts 'sent' and 'unknown' rows to all addresses. With limit 20 and 20 such rows in the
    // last 24 hours, the mail is skipped; 'dry_run' rows never count here.
    if (s.count("SELECT COUNT(*) FROM auto_reply_logs WHERE result IN ('sent', 'unknown') AND at >= ?", {day_start}) >=
        daily_limit) {
      s.commit();
      // No row: the mail is considered again in a later pass.
      skip(d, daily_reason);
      continue;
    }
    const auto [subject, body] = build_reply(d, download_url, product_url, subject_template, body_template);
    mailer::SendOptions so;
    so.dry_run = options.dry_run;
    so.allow_send = !options.dry_run;
    so.allow_any_recipient = true;

    // The commit comes before the send, so no transaction stays open during the mailer call. The
    // row written below marks this source id as handled, so a later real pass will not answer this
    // mail.
    if (options.dry_run) {
      s.commit();
      mailer::MailResult sent;
      try {
        sent = mailer::send_email(d.sender, subject, body, so);
      } catch (const std::exception& e) {
        sent.result = "failed";
        sent.error_ja = e.what();
      }
      const bool rehearsed = sent.result == "dry_run";
      // Any result other than "dry_run", including a caught exception, counts as failed.
      ++(rehearsed ? result.replied : result.failed);
      const std::string outcome = rehearsed ? "dry_run" : "failed";
      result.details.push_back(detail(d.sender, outcome, d.reason, sent.error_ja));
      models::AutoReplyLog row;
      row.to_address = d.sender;
      row.subject = subject;
      row.source_message_id = id;
      row.result = outcome;
      row.reason = d.reason;
      row.error_ja = sent.error_ja;
      models::insert(s, row);
      s.commit();
      continue;
    }

    journal::ReplyDraft draft;
    draft.to = d.sender;
    draft.subject = subject;
    draft.source_id = id;
    draft.reason = d.reason;
    draft.cooldown_days = cooldown_days;
    draft.daily_limit = daily_limit;
    // The journal decides again at send time. Open proceeds; Stopped and ModeOff set the error and
    // end the loop; Answered is counted silently; Suppressed and Cooling leave a skipped row;
    // DailyFull leaves no row, so the mail is tried again in a later pass.
    journal::ReplyDecision decision = journal::open_reply(s, draft);
    switch (decision.verdict) {
      case journal::ReplyVerdict::Open:
        break;
      case journal::ReplyVerdict::Stopped:
        result.error = STOPPED_PASS;
        break;
      case journal::ReplyVerdict::ModeOff:
        result.error = "送信モードが「テスト送信のみ（dry_run）」に変更されたため、自動返信を中止しました";
        break;
      case journal::ReplyVerdict::Answered:
        ++result.skipped;
        continue;
      case journal::ReplyVerdict::Suppressed:
      case journal::ReplyVerdict::Cooling:
        skip(d, decision.reason);
        record(d, id, "skipped", d.subject, decision.reason);
        continue;
      case journal::ReplyVerdict::DailyFull:
        skip(d, decision.reason);
        continue;
    }
    // Breaking leaves the remaining mails unchecked, but the audit below is still written.
    if (!result.error.empty()) break;

    fault::point("autoresponder.before_reply");
    mailer::MailResult sent;
    try {
      sent = mailer::send_email(d.sender, subject, body, so);
    } catch (const std::exception& e) {
      // Settings that went missing fail before anything leaves; anything else may have sent it.
      sent.result = dynamic_cast<const SmtpNotConfigured*>(&e) ? "failed" : "unknown";
      sent.error_ja = e.what();
    }
    fault::point("autoresponder.after_reply");
    std::string outcome;
    // The mailer's "success" is stored as 'sent'; any other value besides "unknown" becomes
    // 'failed'.
    if (sent.result == "success") {
      ++result.replied;
      outcome = "sent";
    } else if (sent.result == "unknown") {
      ++result.unknown;
      outcome = "unknown";
    } else {
      ++result.failed;
      outcome = "failed";
    }
    result.details.push_back(detail(d.sender, outcome, d.reason, sent.error_ja));
    // The row returned by open_reply is completed with the outcome and closed, so each opened
    // reply ends with a result.
    decision.row.result = outcome;
    decision.row.error_ja = sent.error_ja;
    journal::close_reply(s, decision.row);
  }

  // The audit is written even when the loop ended early, with the counts reached so far.
  Json audit = Json::object();
  audit["checked"] = result.checked;
  audit["replied"] = result.replied;
  audit["skipped"] = result.skipped;
  audit["failed"] = result.failed;
  audit["unknown"] = result.unknown;
  audit["dry_run"] = result.dry_run;
  models::audit(s, "autoresponder.run", audit);
  s.commit();
  return result;
}

// Reads settings and the newest log rows without changing anything. download_url is returned
// untrimmed here, while run_once trims it.
Json status(const Json& app_settings) {
  const Json section = app_settings.contains("autoresponder") && app_settings["autoresponder"].is_object()
                           ? app_settings["autoresponder"]
                           : Json::object();
  const MailboxConfig mailbox = load_mailbox_config();
  Json out = Json::object();
  out["enabled"] = json::is_truthy(section.value("enabled", Json(false)));
  out["mailbox_configured"] = mailbox.configured();
  out["missing"] = mailbox.missing();
  out["download_url"] = section_text(section, "download_url");
  out["keywords"] = section_keywords(section);
  out["daily_limit"] = whole(section, "daily_limit", DEFAULT_DAILY_LIMIT);
  out["cooldown_days"] = whole(section, "cooldown_days", DEFAULT_COOLDOWN_DAYS);
  // A missing or non-string mode is reported as "dry_run".
  out["mode"] = app_settings.contains("mode") && app_settings["mode"].is_string() ? app_settings["mode"] : Json("dry_run");
  Json logs = Json::array();
  auto s = models::session_scope();
  // The newest 30 rows, ordered by time and then by id for equal times. Empty fields become JSON
  // null.
  for (const auto& row : models::select<models::AutoReplyLog>(s, "ORDER BY at DESC, id DESC LIMIT 30")) {
    Json l = Json::object();
    l["at"] = row.at ? Json(clock::iso_utc(*row.at)) : Json();
    l["to"] = row.to_address ? Json(*row.to_address) : Json();
    l["result"] = row.result ? Json(*row.result) : Json();
    l["reason"] = row.reason ? Json(*row.reason) : Json();
    logs.push_back(l);
  }
  out["logs"] = logs;
  // For the editor: the templates in force and the defaults they fall back to.
  const Json profile = app_settings.value("sender_profile", Json::object());
  const std::string product = text::trim(section_text(section, "product_url"));
  out["product_url"] = product.empty() ? default_product_url(profile) : product;
  out["default_subject"] = DEFAULT_SUBJECT;
  out["default_body"] = default_body(profile);
  out["subject"] = section_text(section, "subject").empty() ? std::string(DEFAULT_SUBJECT) : section_text(section, "subject");
  out["body"] = section_text(section, "body").empty() ? default_body(profile) : section_text(section, "body");
  return out;
}

}  // namespace voramo::autoresponder
