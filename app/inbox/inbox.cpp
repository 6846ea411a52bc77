/*
 * Sorts incoming mail into opt-outs, permanent and temporary bounces, auto-replies, replies and
 * mail that is not ours, tying each to the send it answers through SentMail. process_batch runs in
 * three phases. It reads and classifies under a read session, optionally asks the chat model about
 * unclear replies with no transaction open, and then, under a write intent, re-checks for
 * duplicates. In that last phase it adds suppressions, inserts one InboxEvent per mail and saves
 * the folder position in the same commit. process wraps a batch without folder data and audits the
 * counts.
 */
#include "app/inbox/inbox.h"

#include <cstdio>
#include <map>

#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/inbox/second_opinion.h"
#include "app/inbox/send_index.h"
#include "app/rules/safety.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::inbox {

using replies::ReplyClass;

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

const Regex& auto_subject() {
  static const Regex r("(自動返信|自動応答|自動送信|不在|休暇|out of (the )?office|automatic reply|auto[- ]?reply|"
                       "autoreply|abwesenheit|vacation)",
                       Regex::kIgnoreCase);
  return r;
}

// The subject a mail program's unsubscribe button writes from our List-Unsubscribe mailto.
const Regex& unsubscribe_subject() {
  // The whole subject must match, with an optional " me" and one final '.' or '!': "Unsubscribe
  // me." matches, "Please unsubscribe" does not.
  static const Regex r("^(?:unsubscribe|opt[- ]?out|remove|配信停止|配信解除|購読解除)(?:\\s+me)?[.!]?$", Regex::kIgnoreCase);
  return r;
}

// Returns each "<...>" span with its brackets, in order; "<a@x> <b@y>" gives two ids. An unclosed
// '<' ends the scan.
std::vector<std::string> message_ids_in(const std::string& value) {
  std::vector<std::string> ids;
  size_t i = 0;
  while ((i = value.find('<', i)) != std::string::npos) {
    const size_t j = value.find('>', i);
    if (j == std::string::npos) break;
    ids.push_back(value.substr(i, j - i + 1));
    i = j + 1;
  }
  return ids;
}

// Each header value is followed by a newline before hashing, so moving text between neighbouring
// headers changes the key. The result is "hash:" plus 16 zero-padded hex digits.
std::string hash_key(const mail::ParsedMail& m) {
  // FNV-1a over the identifying headers: a stable key for mails without a Message-ID.
  uint64_t h = 1469598103934665603ULL;
  for (const char* name : {"From", "Date", "Subject", "To"})
    for (unsigned char c : m.raw_header(name) + "\n") h = (h ^ c) * 1099511628211ULL;
  for (unsigned char c : m.body_text) h = (h ^ c) * 1099511628211ULL;
  char buf[32];
  std::snprintf(buf, sizeof buf, "hash:%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string key_of(const mail::ParsedMail& m) {
  const std::string id = text::trim(m.header("Message-ID"));
  return id.empty() ? hash_key(m) : id;
}

// Mass mail (a newsletter of a company we wrote to) is no answer to us, unless it names our mail.
bool is_bulk(const mail::ParsedMail& m) {
  const std::string precedence = text::lower_ascii(text::trim(m.raw_header("Precedence")));
  if (precedence == "bulk" || precedence == "list" || precedence == "junk") return true;
  // Any List-Id or List-Unsubscribe header marks the mail as bulk, whatever its Precedence.
  return !m.raw_header("List-Id").empty() || !m.raw_header("List-Unsubscribe").empty();
}

std::string quoted(const std::string& fresh, const std::string& subject) {
  // Falls back to the subject when the fresh text is empty, so a quote is shown either way.
  return text::utf8_prefix(collapse_spaces(fresh.empty() ? subject : fresh), 100);
}

std::string pretty_date(const std::string& ymd) {
  long long m = 0, d = 0;
  // Expects a ten-character "YYYY-MM-DD": month 07 and day 09 give "7月9日". Any other input is
  // returned unchanged.
  if (ymd.size() != 10 || !text::parse_int(ymd.substr(5, 2), m) || !text::parse_int(ymd.substr(8, 2), d)) return ymd;
  return std::to_string(m) + "月" + std::to_string(d) + "日";
}

// Fills in a bounce about `send`; the failure about its destination when the report names several.
void bounce_of(Classification& c, const SentRef& send, const std::vector<Failure>& failures, bool temporary_only) {
  // The first failure is the default. Any failure whose recipient equals the send's destination
  // replaces it, and the last such match wins because the loop does not stop.
  const std::string dest = text::lower(text::trim(send.destination));
  const Failure* f = failures.empty() ? nullptr : &failures.front();
  for (const auto& x : failures)
    if (x.recipient == dest) f = &x;
  c.send = send;
  c.tie = "message_id";
  c.our_message_id = send.message_id;
  c.address = f ? f->recipient : dest;
  // With a failure, the bounce is permanent on a 5-class status, or on a "failed" action without a
  // status. Without any failure, temporary_only alone decides. Only permanent bounces set the
  // Bounce reply class.
  const bool permanent = f ? (is_permanent_status(f->status) || (f->status.empty() && f->action == "failed")) : !temporary_only;
  c.kind = permanent ? Kind::Bounce : Kind::BounceTemporary;
  c.permanent = permanent;
  if (permanent) c.reply_class = ReplyClass::Bounce;
  // The reason detail is the status plus the diagnostic. If both are empty, the action is used
  // instead, and the detail is cut to 200.
  std::string why = f ? f->status : std::string();
  if (f && !f->diagnostic.empty()) why += (why.empty() ? "" : " ") + f->diagnostic;
  if (why.empty() && f) why = f->action;
  c.reason = std::string(permanent ? "配信不能の通知" : "一時的な配信遅延の通知") +
             (why.empty() ? std::string() : "（" + text::utf8_prefix(why, 200) + "）");
}

// Ties the mail to the send it answers; false when it answers none of ours.
bool tie(Classification& c, const mail::ParsedMail& m, SentMail& sent) {
  // A message-id tie through In-Reply-To is tried before References, and it outranks every address
  // or domain tie.
  for (const char* h : {"In-Reply-To", "References"}) {
    // The newest reference first: in References the last one is the mail answered.
    auto ids = message_ids_in(m.raw_header(h));
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (auto ref = sent.by_message_id(*it)) {
        c.send = *ref;
        c.tie = "message_id";
        c.our_message_id = *it;
        return true;
      }
    }
  }
  // c.sender was filled in by classify. A sender without '@' cannot be matched by address or
  // domain.
  if (c.sender.find('@') == std::string::npos) return false;
  // Bulk mail can still tie through its reply headers above, but never through its sender alone.
  if (is_bulk(m)) return false;
  const auto to_sender = sent.sends_to(c.sender);
  if (!to_sender.empty()) {
    const std::string subject = mail::strip_reply_prefixes(m.header("Subject"));
    c.send = to_sender.front();
    c.tie = "address";
    // The first send to the sender is the default tie. It becomes a subject tie when the reply's
    // stripped subject contains a non-empty sent subject.
    for (const auto& ref : to_sender)
      if (!text::trim(ref.subject).empty() && !subject.empty() && subject.find(text::trim(ref.subject)) != std::string::npos) {
        c.send = ref;
        c.tie = "subject";
        break;
      }
    c.our_message_id = c.send->message_id;
    return true;
  }
  // A colleague writing from the company's own domain (not a web-mail domain shared by many).
  const std::string domain = safety::registrable_domain_of(c.sender);
  const size_t at = c.sender.find('@');
  // The personal mail domain test uses the full domain after '@', while the lookup below uses the
  // registrable domain.
  if (domain.empty() || safety::PERSONAL_MAIL_DOMAINS.count(c.sender.substr(at + 1))) return false;
  if (auto ref = sent.latest_to_domain(domain)) {
    c.send = *ref;
    c.tie = "domain";
    c.our_message_id = ref->message_id;
    return true;
  }
  return false;
}

}  // namespace

const char* to_code(Kind k) {
  switch (k) {
    case Kind::OptOut: return "opt_out";
    case Kind::Bounce: return "bounce";
    case Kind::BounceTemporary: return "bounce_temporary";
    case Kind::AutoReply: return "auto_reply";
    case Kind::Reply: return "reply";
    case Kind::NotOurs: return "not_ours";
  }
  // Reached only for a value outside the listed enumerators.
  return "not_ours";
}

const char* to_text(Kind k) {
  switch (k) {
    case Kind::OptOut: return "配信停止の申し出";
    case Kind::Bounce: return "配信不能（恒久的）";
    case Kind::BounceTemporary: return "配信遅延（一時的）";
    case Kind::AutoReply: return "自動返信";
    case Kind::Reply: return "返信";
    case Kind::NotOurs: return "対象外";
  }
  return "対象外";
}

bool is_auto_reply(const mail::ParsedMail& m) {
  const std::string auto_submitted = text::lower_ascii(text::trim(m.raw_header("Auto-Submitted")));
  // Header signals are checked before the subject pattern; Auto-Submitted "no" is the only value
  // that does not count.
  if (!auto_submitted.empty() && auto_submitted != "no") return true;
  if (!m.raw_header("X-Autoreply").empty() || !m.raw_header("X-Autorespond").empty()) return true;
  const std::string precedence = text::lower_ascii(text::trim(m.raw_header("Precedence")));
  if (precedence == "auto_reply") return true;
  return auto_subject().search(m.header("Subject")).has_value();
}

Classification classify(const mail::ParsedMail& m, SentMail& sent) {
  Classification c;
  c.sender = text::lower(text::trim(mail::address_of(m.header("From"))));

  // Order of checks: a delivery-status report first, then a server-written bounce, and only then
  // an ordinary reply. A bounce is never classified as a reply.
  if (auto report = delivery_report(m)) {
    std::optional<SentRef> ref;
    if (!report->original_message_id.empty()) ref = sent.by_message_id(report->original_message_id);
    // A report without the returned headers: the failed recipient we wrote to. A report that
    // names another mail is about that mail.
    for (size_t i = 0; !ref && report->original_message_id.empty() && i < report->failures.size(); ++i) {
      const auto to = sent.sends_to(report->failures[i].recipient);
      if (!to.empty()) ref = to.front();
    }
    // Returns c with only the sender filled in.
    if (!ref) return c;  // a report about a mail that is not ours
    // A report in which every recipient was delivered is recorded as an AutoReply tied to the
    // send, not as a bounce.
    if (report->failures.empty()) {
      c.send = ref;
      c.tie = "message_id";
      c.our_message_id = ref->message_id;
      c.kind = Kind::AutoReply;
      c.address = text::lower(text::trim(ref->destination));
      c.reason = "配信状況の通知（失敗なし）";
      return c;
    }
    bounce_of(c, *ref, report->failures, false);
    return c;
  }

  if (auto bounce = plain_bounce(m)) {
    std::optional<SentRef> ref;
    for (const auto& id : bounce->message_ids)
      if ((ref = sent.by_message_id(id))) break;
    // As with reports, recipient lookup is used only when the bounce quotes no Message-ID at all.
    for (size_t i = 0; !ref && bounce->message_ids.empty() && i < bounce->failures.size(); ++i) {
      const auto to = sent.sends_to(bounce->failures[i].recipient);
      if (!to.empty()) ref = to.front();
    }
    if (!ref) return c;
    bounce_of(c, *ref, bounce->failures, bounce->temporary);
    return c;
  }

  const std::string subject = m.header("Subject");
  bool was_reply = false;
  const std::string own_subject = mail::strip_reply_prefixes(subject, &was_reply);
  // tie runs before the unsubscribe test, so an unsubscribe-button mail is kept even when it ties
  // to no send.
  const bool tied = tie(c, m, sent);
  // A mail program's unsubscribe button: the List-Unsubscribe mailto's subject, no reply headers.
  const bool unsubscribe_mail = !was_reply && m.raw_header("In-Reply-To").empty() &&
                                m.raw_header("References").empty() && unsubscribe_subject().search(own_subject);
  if (!tied && !unsubscribe_mail) return c;
  if (c.send && c.send->method == "email") {
    const std::string to = text::lower(text::trim(c.send->destination));
    // When the mail we sent went to a different address, such as a company's shared address, that
    // address is kept so an opt-out can stop it too.
    if (to != c.sender) c.other_destination = to;
  }
  c.address = c.sender;
  c.fresh = fresh_text(m.body_text);

  // An unsubscribe-button mail is an opt-out from its subject alone, without reading the body.
  const OptOutFinding opt_out = unsubscribe_mail ? OptOutFinding{OptOutLevel::Yes, own_subject} : find_opt_out(subject, c.fresh);
  const bool automatic = is_auto_reply(m);
  if (opt_out.level == OptOutLevel::Yes) {
    c.kind = Kind::OptOut;
    c.reply_class = ReplyClass::OptOut;
    c.reason = std::string(automatic ? "自動返信の中で配信停止の申し出: 「" : "返信で配信停止の申し出: 「") +
               quoted(c.fresh, subject) + "」";
    if (unsubscribe_mail) c.reason = "メールソフトの配信停止ボタンからの申し出（件名「" + text::utf8_prefix(own_subject, 40) + "」）";
    return c;
  }
  const bool away = says_out_of_office(subject, c.fresh);
  // An automatic mail is an AutoReply even without away text. Away text alone makes one only when
  // the text classifier sees nothing more specific in it.
  if (automatic || (away && classify_text(subject, c.fresh).reply_class == ReplyClass::Other)) {
    c.kind = Kind::AutoReply;
    c.reply_class = away ? ReplyClass::OutOfOffice : ReplyClass::Other;
    if (away) {
      // The return date is looked for in the stripped subject and the fresh text, relative to the
      // mail's Date in UTC.
      if (auto d = return_date(own_subject + "\n" + c.fresh, mail::date_to_utc(m.raw_header("Date")))) c.return_date = *d;
      c.reason = c.return_date.empty() ? "不在の自動返信（戻りの日付なし）" : "不在の自動返信（" + pretty_date(c.return_date) + "から戻り）";
    } else {
      c.reason = "自動返信のため変更なし";
    }
    return c;
  }
  const TextClass tc = classify_text(subject, c.fresh);
  c.kind = Kind::Reply;
  c.reply_class = tc.reply_class;
  // An unsure opt-out is flagged for review. An Other class is raised to NotInterested so the
  // reply is not left unclassified.
  if (opt_out.level == OptOutLevel::Unsure) {
    c.needs_review = true;
    if (c.reply_class == ReplyClass::Other) c.reply_class = ReplyClass::NotInterested;
    c.reason = "配信停止の申し出か判断できません（要確認）: 「" + quoted(c.fresh, subject) + "」";
    return c;
  }
  c.reason = std::string("返信（") + replies::to_text(tc.reply_class) + "）: 「" + quoted(c.fresh, subject) + "」";
  return c;
}

Json CheckResult::as_dict() const {
  Json d = Json::object();
  d["checked"] = checked;
  d["opt_outs"] = opt_outs;
  d["bounces"] = bounces;
  d["temporary"] = temporary;
  d["auto_replies"] = auto_replies;
  d["replies"] = replies;
  d["not_ours"] = not_ours;
  d["already"] = already;
  d["interested"] = interested;
  d["review"] = review;
  d["remaining"] = remaining;
  Json first = Json::array();
  // Only the first 50 details are serialised; the counters still cover the whole check.
  for (size_t i = 0; i < details.size() && i < 50; ++i) first.push_back(details[i]);
  d["details"] = first;
  d["folders"] = folders;
  d["error"] = error;
  return d;
}

namespace {

// Pending.in points into the batch's mails vector, which must outlive the pending list.
struct Pending {
  const Received* in = nullptr;
  std::string key;
  Classification c;
  std::optional<Opinion> opinion;
  bool decided_by_opinion = false;
};

// Takes the chat model's reading where the rules were unsure; an opt-out it finds is honoured
// at once and left marked for review.
void apply_opinion(Pending& p) {
  // An opt-out reading always overrides the rules and is marked for review. Any other reading
  // replaces the class only when the rules said Other and the model is sure.
  if (!p.opinion) return;
  Classification& c = p.c;
  const ReplyClass said = p.opinion->reply_class;
  if (said == ReplyClass::OptOut) {
    c.kind = Kind::OptOut;
    c.reply_class = ReplyClass::OptOut;
    c.needs_review = true;
    c.reason = "チャットAIの判定で配信停止の申し出（要確認）: 「" + quoted(c.fresh, p.in->mail.header("Subject")) + "」";
    p.decided_by_opinion = true;
    return;
  }
  if (c.reply_class == ReplyClass::Other && p.opinion->sure) {
    p.decided_by_opinion = true;
    c.reply_class = said;
    c.reason = std::string("返信（") + replies::to_text(said) + "・チャットAIの判定）: 「" +
               quoted(c.fresh, p.in->mail.header("Subject")) + "」";
  }
}

void count(CheckResult& r, const Classification& c) {
  switch (c.kind) {
    case Kind::OptOut: ++r.opt_outs; break;
    case Kind::Bounce: ++r.bounces; break;
    case Kind::BounceTemporary: ++r.temporary; break;
    case Kind::AutoReply: ++r.auto_replies; break;
    case Kind::Reply: ++r.replies; break;
    case Kind::NotOurs: break;
  }
  if (c.reply_class == ReplyClass::Interested) ++r.interested;
  if (c.needs_review) ++r.review;
}

void save_progress(models::Session& s, const FolderProgress& p) {
  // Upserts by mailbox: the existing row is updated in place, or a new one is inserted.
  auto row = models::first<models::MailboxFolder>(s, "WHERE mailbox = ?", {p.mailbox});
  models::MailboxFolder f = row.value_or(models::MailboxFolder{});
  f.mailbox = p.mailbox;
  f.uidvalidity = static_cast<long long>(p.uidvalidity);
  f.last_uid = static_cast<long long>(p.last_uid);
  f.checked_at = clock::utcnow_text();
  if (row) models::update(s, f);
  else models::insert(s, f);
}

}  // namespace

void audit_check(const CheckResult& r) {
  Json audit = Json::object();
  audit["checked"] = r.checked;
  audit["opt_outs"] = r.opt_outs;
  audit["bounces"] = r.bounces;
  audit["temporary"] = r.temporary;
  audit["auto_replies"] = r.auto_replies;
  audit["replies"] = r.replies;
  audit["interested"] = r.interested;
  audit["review"] = r.review;
  if (!r.error.empty()) audit["error"] = r.error;
  // The write intent is taken before the session is opened, as in process_batch's write phase.
  models::WriteIntent intent;
  auto s = models::session_scope();
  models::audit(s, "inbox.check", audit);
  s.commit();
}

void process_batch(const std::vector<Received>& mails, const std::optional<FolderProgress>& progress,
                   const ProcessOptions& options, CheckResult& result) {
  std::vector<Pending> pending;
  {
    // Reading and deciding: no write lock is held.
    auto s = models::session_scope();
    // A prepared send index from the options is reused; otherwise one is built for the reply
    // window.
    const auto index = options.index ? options.index : std::make_shared<const SendIndex>(s, REPLY_WINDOW_DAYS);
    DatabaseSent sent(s, *index);
    for (const auto& in : mails) {
      ++result.checked;
      Pending p;
      p.in = &in;
      p.key = key_of(in.mail);
      // Keys already recorded are counted as already seen and are not classified again.
      if (s.count("SELECT COUNT(*) FROM inbox_events WHERE source_message_id = ?", {p.key}) > 0) {
        ++result.already;
        continue;
      }
      try {
        p.c = classify(in.mail, sent);
      } catch (const sqlite::Error&) {
        throw;  // the database, not the mail: the batch is read again at the next check
      } catch (const pg::Error&) {
        throw;
      } catch (const std::exception& e) {
        // One unreadable mail must not hold up the folder at every later check.
        log().warning("受信メールを判定できませんでした（%s）: %s", p.key, error_kind(e));
        // The mail goes on with an empty Classification instead of stopping the batch.
        p.c = Classification{};
      }
      if (p.c.kind == Kind::NotOurs) {
        ++result.not_ours;
        continue;
      }
      pending.push_back(std::move(p));
    }
  }

  // The chat API is asked with no transaction open.
  if (options.second_opinion && second_opinion_available()) {
    size_t asked = 0;
    for (auto& p : pending) {
      // Only replies that are flagged or still Other are asked about. second_opinion_limit counts
      // those asked, not all pending mails.
      const bool open_question = p.c.kind == Kind::Reply && (p.c.needs_review || p.c.reply_class == ReplyClass::Other);
      if (!open_question || asked >= options.second_opinion_limit) continue;
      ++asked;
      p.opinion = second_opinion(p.in->mail.header("Subject"), p.c.fresh);
      if (p.opinion) apply_opinion(p);
    }
  }

  models::WriteIntent intent;
  auto s = models::session_scope();
  for (auto& p : pending) {
    const Classification& c = p.c;
    // Another pass (the same mail in a second folder) may have recorded it meanwhile.
    if (s.count("SELECT COUNT(*) FROM inbox_events WHERE source_message_id = ?", {p.key}) > 0) {
      ++result.already;
      continue;
    }
    std::optional<long long> suppression_id;
    // Only opt-outs and permanent bounces are suppressed; temporary bounces and replies are only
    // recorded.
    if (c.kind == Kind::OptOut || c.kind == Kind::Bounce) {
      const char* source = c.kind == Kind::OptOut ? "reply" : "bounce";
      try {
        auto entry = safety::add_suppression(s, "email", c.address, text::utf8_prefix(c.reason, 500), source);
        suppression_id = entry.id;
        // A "stop" from a colleague, answering the mail we sent to the company's address, stops
        // that address too.
        if (c.kind == Kind::OptOut && !c.other_destination.empty())
          safety::add_suppression(s, "email", c.other_destination, text::utf8_prefix(c.reason, 500), source);
      } catch (const InvalidArgument& e) {
        // The event is still recorded, without a suppression_id.
        log().warning("配信停止リストに登録できませんでした: %s", e.what());
      }
    }
    count(result, c);
    const auto& m = p.in->mail;
    models::InboxEvent e;
    e.kind = to_code(c.kind);
    e.address = c.address;
    e.subject = text::utf8_prefix(m.header("Subject"), 512);
    const std::string mail_date = mail::date_to_utc(m.raw_header("Date"));
    if (!mail_date.empty()) e.mail_date = mail_date;
    e.source_message_id = p.key;
    if (!c.our_message_id.empty()) e.our_message_id = c.our_message_id;
    e.reason = c.reason;
    e.suppression_id = suppression_id;
    e.sender = c.sender;
    if (!p.in->folder.empty()) e.folder = p.in->folder;
    if (p.in->uid) e.uid = static_cast<long long>(p.in->uid);
    if (c.send) {
      e.send_result_id = c.send->send_result_id;
      e.company_id = c.send->company_id;
      e.campaign_id = c.send->campaign_id;
      e.target_id = c.send->target_id;
      e.channel = c.send->method;
    }
    if (!c.tie.empty()) e.tie = c.tie;
    if (c.reply_class) {
      e.reply_class = replies::to_code(*c.reply_class);
      e.class_source = p.decided_by_opinion ? "ai" : "rules";
    }
    if (p.opinion) e.ai_class = replies::to_code(p.opinion->reply_class);
    e.needs_review = c.needs_review;
    if (!c.return_date.empty()) e.return_date = c.return_date;
    if (!c.fresh.empty()) e.body_text = text::utf8_prefix(c.fresh, 4000);
    models::insert(s, e);
    Json d = Json::object();
    d["kind"] = to_code(c.kind);
    d["kind_label"] = to_text(c.kind);
    d["address"] = c.address;
    d["subject"] = *e.subject;
    d["reason"] = c.reason;
    d["reply_class"] = c.reply_class ? Json(replies::to_code(*c.reply_class)) : Json();
    d["reply_label"] = c.reply_class ? Json(replies::to_text(*c.reply_class)) : Json();
    result.details.push_back(d);
  }
  // Saving the folder position in the same transaction means the position advances only together
  // with the events it covers.
  if (progress) save_progress(s, *progress);
  s.commit();
}

CheckResult process(const std::vector<mail::ParsedMail>& mails) {
  std::vector<Received> in;
  in.reserve(mails.size());
  // Mails get an empty folder and uid 0, so their events carry neither, and no folder progress is
  // saved.
  for (const auto& m : mails) in.push_back(Received{m, "", 0});
  CheckResult result;
  process_batch(in, std::nullopt, ProcessOptions{}, result);
  audit_check(result);
  return result;
}

Json list_events(models::Session& s, long long limit) {
  // Rows come newest first, at most limit of them.
  const auto rows = models::select<models::InboxEvent>(s, "ORDER BY id DESC LIMIT ?", {limit});
  Json out = Json::array();
  static const std::vector<Kind> kinds = {Kind::OptOut, Kind::Bounce, Kind::BounceTemporary, Kind::AutoReply, Kind::Reply};
  for (const auto& r : rows) {
    Json e = Json::object();
    e["id"] = *r.id;
    e["kind"] = r.kind;
    std::string label = r.kind;
    // A kind not in the list, including "not_ours", keeps its raw code as the label.
    for (Kind k : kinds)
      if (r.kind == to_code(k)) label = to_text(k);
    e["kind_label"] = label;
    e["address"] = r.address ? Json(*r.address) : Json();
    e["subject"] = r.subject ? Json(*r.subject) : Json();
    e["mail_date"] = r.mail_date ? Json(clock::iso_utc(*r.mail_date)) : Json();
    e["reason"] = r.reason ? Json(*r.reason) : Json();
    e["suppression_id"] = r.suppression_id ? Json(*r.suppression_id) : Json();
    e["at"] = r.at ? Json(clock::iso_utc(*r.at)) : Json();
    e["reply_class"] = r.reply_class ? Json(*r.reply_class) : Json();
    e["reply_label"] = r.reply_class ? Json(replies::label_of(*r.reply_class)) : Json();
    e["company_id"] = r.company_id ? Json(*r.company_id) : Json();
    out.push_back(e);
  }
  return out;
}

}  // namespace voramo::inbox
