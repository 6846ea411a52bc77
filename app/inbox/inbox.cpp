#include "app/inbox/inbox.h"

#include <cstdio>

#include "app/inbox/autoresponder.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "platform/imap.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

// Japanese phrasings, matched on the text with all white space removed (sentences are broken
// across lines). Each stands for several ways of asking us to stop.
const std::vector<Regex>& japanese_patterns() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const char* p : {
             "配信(の)?(停止|中止|解除)",
             "配信を(停止|中止|止め|とめ|やめ|解除)",
             "配信(は|も)?(不要|いりません|要りません|結構です)",
             "(送信|送付)(を|は)?(停止|中止|不要|止め|やめ)",
             "今後(一切)?(の|とも)?(ご)?(連絡|案内|メール|営業|送信|送付|ご案内)(は|も)?(一切)?(不要|ご遠慮|遠慮|結構です|いりません|"
             "お断り|控えて|お控え|しないで|なさらないで|いただかなくて)",
             "(ご)?連絡(は|を)?(しないで|なさらないで|不要です|お控えください|控えてください|いただかなくて結構)",
             "(メール|営業メール|案内メール|メルマガ|ご案内)(を|は|も)?(二度と)?(送らないで|送信しないで|送ってこないで|"
             "お送りいただかなくて|不要|お断り|ご遠慮|いりません|受け取りたくありません|送付しないで)",
             "営業(は|の)?(お断り|ご遠慮|不要)",
             "(配信)?(リスト|宛先|配信先|送信先|名簿|アドレス帳)(から)?(の)?(削除|外し|外して|はずして|除外|抹消)",
             "(メール)?アドレス(を)?(削除|消去)(して|してください|願います|をお願い)",
             "(購読|登録)(を)?(停止|解除|取り消し|取消|やめ)",
             "受信(を)?拒否",
             "停止(を)?(希望|お願い|して(ください|下さい|ほしい|欲しい|いただけ))",
             "(配信|送信|メール|連絡)(を|は)?(止めて|とめて|やめて|辞めて)",
         })
      v.emplace_back(p);
    return v;
  }();
  return r;
}

// English phrasings, matched case-insensitively on the text as written.
const std::vector<Regex>& english_patterns() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const char* p : {
             "\\bunsubscrib",
             "\\bopt[\\s-]?out\\b",
             "\\bremove\\s+(me|us|my|our)\\b",
             "\\bplease\\s+remove\\b",
             "\\btake\\s+(me|us|my\\s+\\w+)\\s+off\\b",
             "\\bstop\\s+(e-?mailing|sending|contacting|spamming|writing\\s+to)\\b",
             "\\b(do\\s+not|don'?t|never)\\s+(contact|e-?mail|send\\s+(me|us)|write\\s+to)\\s+(me|us|this|again|any)",
             "\\bno\\s+(more|further)\\s+(e-?mails?|mails?|messages|contact)\\b",
             "\\b(no\\s+longer|do\\s+not|don'?t)\\s+(wish|want)\\s+to\\s+(receive|be\\s+contacted|hear)",
             "\\bdelete\\s+(me|my\\s+(e-?mail|address|contact))",
             "^\\s*stop\\s*[.!]?\\s*$",
         })
      v.emplace_back(p, Regex::kIgnoreCase);
    return v;
  }();
  return r;
}

// A stop phrase followed by its own denial ("配信停止は希望しません") is not a request.
const Regex& denial() {
  static const Regex r("^(は|を)?(しないで|不要|希望しません|望みません|しなくて|しません|希望していません|結構です)");
  return r;
}

const Regex& quote_start() {
  static const Regex r(
      "^(>|＞|-{2,}\\s*(original message|元のメッセージ|転送)|.*\\bwrote:\\s*$|.*書きました[:：]?\\s*$|"
      ".*のメッセージ[:：]\\s*$|(from|差出人|送信者)\\s*[:：]|\\d{4}年\\d{1,2}月\\d{1,2}日.*[:：]\\s*$|"
      "\\d{4}[/-]\\d{1,2}[/-]\\d{1,2}.*[:：]\\s*$)",
      Regex::kIgnoreCase);
  return r;
}

const Regex& auto_subject() {
  static const Regex r("(自動返信|自動応答|自動送信|不在|休暇|out of (the )?office|automatic reply|auto[- ]?reply|"
                       "autoreply|abwesenheit|vacation)",
                       Regex::kIgnoreCase);
  return r;
}

const Regex& reply_prefix() {
  static const Regex r("^\\s*((re|aw|sv|antw|fw|fwd)(\\[\\d+\\])?\\s*[:：]|返信\\s*[:：]|ｒｅ\\s*[:：])\\s*", Regex::kIgnoreCase);
  return r;
}

std::string strip_reply_prefixes(std::string subject, bool* was_reply = nullptr) {
  bool any = false;
  for (int i = 0; i < 10; ++i) {
    auto m = reply_prefix().search(subject);
    if (!m || m->begin() != 0) break;
    subject = subject.substr(m->end());
    any = true;
  }
  if (was_reply) *was_reply = any;
  return text::trim(subject);
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  size_t i = 0;
  bool space = false;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t cp = text::utf8_next(s, i);
    if (text::is_space(cp)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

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

class DatabaseSent : public SentMail {
 public:
  explicit DatabaseSent(models::Session& s) : s_(s) {}
  std::optional<std::string> destination_of(const std::string& message_id) override {
    auto v = s_.scalar(
        "SELECT destination FROM send_results WHERE message_id = ? AND dry_run = 0 AND result IN ('success', 'unknown') "
        "ORDER BY id DESC LIMIT 1",
        {message_id});
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
  }
  std::vector<std::string> subjects_sent_to(const std::string& address) override {
    const std::string since = clock::db_time(clock::utcnow() - std::chrono::hours(24 * REPLY_WINDOW_DAYS));
    auto st = s_.prepare(
        "SELECT subject FROM send_results WHERE lower(trim(destination)) = ? AND method = 'email' AND dry_run = 0 "
        "AND result IN ('success', 'unknown') AND sent_at >= ? AND subject IS NOT NULL");
    st.bind(1, address).bind(2, since);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0));
    return out;
  }

 private:
  models::Session& s_;
};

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

std::string fresh_text(const std::string& body) {
  std::string out;
  for (const auto& raw_line : text::split(text::replace_all(body, "\r\n", "\n"), "\n")) {
    const std::string line = text::trim(raw_line);
    if (quote_start().search(line)) break;
    if (!out.empty()) out += "\n";
    out += line;
    if (text::utf8_length(out) > 2000) break;
  }
  return text::trim(out);
}

std::optional<std::string> opt_out_phrase(const std::string& subject, const std::string& fresh) {
  const std::string own_subject = strip_reply_prefixes(subject);
  for (const std::string& source : {own_subject, fresh}) {
    const std::string flat = text::remove_spaces(source);
    for (const auto& re : japanese_patterns()) {
      for (const auto& m : re.find_all(flat)) {
        if (denial().search(std::string_view(flat).substr(m.end()))) continue;
        return m.str();
      }
    }
    const std::string trimmed = text::trim(source);  // the match points into it
    for (const auto& re : english_patterns()) {
      if (auto m = re.search(trimmed)) return m->str();
    }
  }
  return std::nullopt;
}

bool is_auto_reply(const mail::ParsedMail& m) {
  const std::string auto_submitted = text::lower_ascii(text::trim(m.raw_header("Auto-Submitted")));
  if (!auto_submitted.empty() && auto_submitted != "no") return true;
  if (!m.raw_header("X-Autoreply").empty() || !m.raw_header("X-Autorespond").empty()) return true;
  const std::string precedence = text::lower_ascii(text::trim(m.raw_header("Precedence")));
  if (precedence == "auto_reply") return true;
  return auto_subject().search(m.header("Subject")).has_value();
}

std::optional<DeliveryReport> delivery_report(const mail::ParsedMail& m) {
  const bool report = m.content_type == "multipart/report" && m.report_type == "delivery-status";
  if (!report || m.delivery_status.empty()) return std::nullopt;
  DeliveryReport r;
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
        f.status = v.substr(0, v.find(' '));
      } else if (n == "diagnostic-code") {
        f.diagnostic = v;
      }
    }
    if (f.recipient.empty() || (f.action != "failed" && f.action != "delayed" && f.status.empty())) continue;
    if (f.status.starts_with("2")) continue;
    if (f.action == "delivered" || f.action == "relayed" || f.action == "expanded") continue;
    r.failures.push_back(std::move(f));
  }
  return r;
}

Classification classify(const mail::ParsedMail& m, SentMail& sent) {
  Classification c;
  if (auto report = delivery_report(m)) {
    const auto dest = report->original_message_id.empty() ? std::nullopt : sent.destination_of(report->original_message_id);
    if (!dest) return c;  // a report about a mail that is not ours
    c.our_message_id = report->original_message_id;
    if (report->failures.empty()) {
      c.kind = Kind::AutoReply;
      c.address = text::lower(text::trim(*dest));
      c.reason = "配信状況の通知（失敗なし）";
      return c;
    }
    const Failure* f = &report->failures.front();
    for (const auto& x : report->failures)
      if (x.recipient == text::lower(text::trim(*dest))) f = &x;
    c.address = f->recipient;
    const bool permanent = f->status.starts_with("5") || (f->status.empty() && f->action == "failed");
    c.kind = permanent ? Kind::Bounce : Kind::BounceTemporary;
    c.permanent = permanent;
    std::string why = f->status;
    if (!f->diagnostic.empty()) why += (why.empty() ? "" : " ") + f->diagnostic;
    c.reason = std::string(permanent ? "配信不能の通知" : "一時的な配信遅延の通知") + "（" +
               text::utf8_prefix(why.empty() ? f->action : why, 200) + "）";
    return c;
  }

  const std::string sender = text::lower(text::trim(mail::address_of(m.header("From"))));
  bool ours = false;
  for (const char* h : {"In-Reply-To", "References"}) {
    for (const auto& id : message_ids_in(m.raw_header(h))) {
      if (auto dest = sent.destination_of(id)) {
        ours = true;
        c.our_message_id = id;
        const std::string to = text::lower(text::trim(*dest));
        if (to != sender) c.other_destination = to;
        break;
      }
    }
    if (ours) break;
  }
  if (!ours && sender.find('@') != std::string::npos) {
    bool was_reply = false;
    const std::string subject = strip_reply_prefixes(m.header("Subject"), &was_reply);
    if (was_reply && !subject.empty())
      for (const auto& s : sent.subjects_sent_to(sender))
        if (!text::trim(s).empty() && (text::trim(s) == subject || subject.find(text::trim(s)) != std::string::npos)) {
          ours = true;
          break;
        }
  }
  if (!ours) return c;

  c.address = sender;
  if (is_auto_reply(m)) {
    c.kind = Kind::AutoReply;
    c.reason = "自動返信のため変更なし";
    return c;
  }
  const std::string fresh = fresh_text(m.body_text);
  if (auto phrase = opt_out_phrase(m.header("Subject"), fresh)) {
    c.kind = Kind::OptOut;
    const std::string quoted = collapse_spaces(fresh.empty() ? m.header("Subject") : fresh);
    c.reason = "返信で配信停止の申し出: 「" + text::utf8_prefix(quoted, 100) + "」";
    return c;
  }
  c.kind = Kind::Reply;
  c.reason = "返信（配信停止の申し出なし）";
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
  Json first = Json::array();
  for (size_t i = 0; i < details.size() && i < 50; ++i) first.push_back(details[i]);
  d["details"] = first;
  d["error"] = error;
  return d;
}

void ensure_schema(models::Session& s) {
  s.exec(
      "CREATE TABLE IF NOT EXISTS inbox_events (id INTEGER PRIMARY KEY, kind VARCHAR(24) NOT NULL, "
      "address VARCHAR(256), subject VARCHAR(512), mail_date DATETIME, source_message_id VARCHAR(256), "
      "our_message_id VARCHAR(256), reason TEXT, suppression_id INTEGER, at DATETIME)");
  s.exec("CREATE INDEX IF NOT EXISTS ix_inbox_events_source ON inbox_events (source_message_id)");
  s.exec("CREATE INDEX IF NOT EXISTS ix_send_results_message_id ON send_results (message_id)");
}

CheckResult process(const std::vector<mail::ParsedMail>& mails) {
  CheckResult result;
  models::WriteIntent intent;
  auto s = models::session_scope();
  ensure_schema(s);
  DatabaseSent sent(s);
  for (const auto& m : mails) {
    ++result.checked;
    std::string key = text::trim(m.header("Message-ID"));
    if (key.empty()) key = hash_key(m);
    if (s.count("SELECT COUNT(*) FROM inbox_events WHERE source_message_id = ?", {key}) > 0) {
      ++result.already;
      continue;
    }
    const Classification c = classify(m, sent);
    if (c.kind == Kind::NotOurs) {
      ++result.not_ours;
      continue;
    }
    std::optional<long long> suppression_id;
    if (c.kind == Kind::OptOut || c.kind == Kind::Bounce) {
      const char* source = c.kind == Kind::OptOut ? "reply" : "bounce";
      try {
        auto entry = safety::add_suppression(s, "email", c.address, text::utf8_prefix(c.reason, 500), source);
        suppression_id = entry.id;
        // A "stop" from a colleague who answered our mail to the company's address stops that
        // address too.
        if (c.kind == Kind::OptOut && !c.other_destination.empty())
          safety::add_suppression(s, "email", c.other_destination, text::utf8_prefix(c.reason, 500), source);
      } catch (const InvalidArgument& e) {
        log().warning("配信停止リストに登録できませんでした: %s", e.what());
      }
    }
    switch (c.kind) {
      case Kind::OptOut: ++result.opt_outs; break;
      case Kind::Bounce: ++result.bounces; break;
      case Kind::BounceTemporary: ++result.temporary; break;
      case Kind::AutoReply: ++result.auto_replies; break;
      case Kind::Reply: ++result.replies; break;
      case Kind::NotOurs: break;
    }
    const std::string subject = text::utf8_prefix(m.header("Subject"), 512);
    const std::string mail_date = mail::date_to_utc(m.raw_header("Date"));
    s.exec(
        "INSERT INTO inbox_events (kind, address, subject, mail_date, source_message_id, our_message_id, reason, "
        "suppression_id, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string(to_code(c.kind)), c.address, subject,
         mail_date.empty() ? sqlite::Value() : sqlite::Value(mail_date), key,
         c.our_message_id.empty() ? sqlite::Value() : sqlite::Value(c.our_message_id), c.reason,
         suppression_id ? sqlite::Value(*suppression_id) : sqlite::Value(), clock::utcnow_text()});
    Json d = Json::object();
    d["kind"] = to_code(c.kind);
    d["kind_label"] = to_text(c.kind);
    d["address"] = c.address;
    d["subject"] = subject;
    d["reason"] = c.reason;
    result.details.push_back(d);
  }
  Json audit = Json::object();
  audit["checked"] = result.checked;
  audit["opt_outs"] = result.opt_outs;
  audit["bounces"] = result.bounces;
  audit["temporary"] = result.temporary;
  audit["auto_replies"] = result.auto_replies;
  models::audit(s, "inbox.check", audit);
  s.commit();
  return result;
}

CheckResult check_mailbox() {
  const auto mailbox = autoresponder::load_mailbox_config();
  if (!mailbox.configured()) {
    CheckResult r;
    r.error = "受信メールの設定が不足しています: " + text::join(mailbox.missing(), ", ");
    return r;
  }
  std::vector<mail::ParsedMail> mails;
  try {
    mails = autoresponder::fetch_unseen(mailbox, CHECK_LIMIT);
  } catch (const imap::Error& e) {
    log().warning("IMAP取得に失敗: %s", e.kind());
    CheckResult r;
    r.error = "受信メールを取得できませんでした: " + e.kind();
    return r;
  }
  return process(mails);
}

Json list_events(models::Session& s, long long limit) {
  ensure_schema(s);
  auto st = s.prepare(
      "SELECT id, kind, address, subject, mail_date, reason, suppression_id, at FROM inbox_events "
      "ORDER BY id DESC LIMIT ?");
  st.bind(1, limit);
  Json out = Json::array();
  static const std::vector<Kind> kinds = {Kind::OptOut, Kind::Bounce, Kind::BounceTemporary, Kind::AutoReply,
                                          Kind::Reply};
  while (st.step()) {
    Json e = Json::object();
    const std::string kind = st.get_text(1);
    e["id"] = st.get_int(0);
    e["kind"] = kind;
    std::string label = kind;
    for (Kind k : kinds)
      if (kind == to_code(k)) label = to_text(k);
    e["kind_label"] = label;
    e["address"] = st.is_null(2) ? Json() : Json(st.get_text(2));
    e["subject"] = st.is_null(3) ? Json() : Json(st.get_text(3));
    e["mail_date"] = st.is_null(4) ? Json() : Json(clock::iso_utc(st.get_text(4)));
    e["reason"] = st.is_null(5) ? Json() : Json(st.get_text(5));
    e["suppression_id"] = st.is_null(6) ? Json() : Json(st.get_int(6));
    e["at"] = st.is_null(7) ? Json() : Json(clock::iso_utc(st.get_text(7)));
    out.push_back(e);
  }
  return out;
}

}  // namespace voramo::inbox
