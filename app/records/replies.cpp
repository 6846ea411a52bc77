/*
 * Reads classified inbox events back as reply records: pages and single replies, reply rates by
 * channel and class, the to-do list, a campaign's figures, a company's timeline of sends and
 * replies, the history's reply marks and filter, and the user's handled and reclassify actions.
 * Every reply object is built by reply_dict, which runs its own lookups for the company, campaign
 * and our subject. Rates divide real email and form sends that drew a personal reply by all such
 * sends. The two actions audit their change but do not commit.
 */
#include "app/records/replies.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/reply_class.h"
#include "app/rules/safety.h"
#include "platform/mail_parse.h"
#include "platform/text.h"

namespace voramo::records {

using models::InboxEvent;
using sqlite::Value;

namespace {

// Answers a person wrote (an opt-out inside an automatic reply included); what the reply rate counts.
constexpr const char* PERSONAL = "kind IN ('reply', 'opt_out')";
// Real sends of the mail and form channels, with the campaign they belong to.
constexpr const char* REAL_SENDS =
    "SELECT sr.id AS id, sr.method AS method FROM send_results sr "
    "LEFT JOIN campaign_targets t ON t.id = sr.target_id LEFT JOIN runs r ON r.id = sr.run_id "
    "WHERE sr.dry_run = 0 AND sr.result IN ('success', 'unknown') AND sr.method IN ('email', 'form') ";

// Absent optionals become JSON null.
Json opt(const models::OptText& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const models::OptInt& v) { return v ? Json(*v) : Json(nullptr); }
// Empty time text counts as absent too; stored times come out as ISO UTC text.
Json opt_time(const models::OptText& v) { return v && !v->empty() ? Json(clock::iso_utc(*v)) : Json(nullptr); }

// Keeps only the RFC 3986 unreserved characters and writes every other byte as %XX in capitals, so
// a UTF-8 subject becomes several escapes per character; for example "Re: " becomes "Re%3A%20".
std::string percent_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits pick the first hex digit and the low four the second: '@' (0x40) gives
      // "%40".
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// A reply to the reply in the user's mail program: to its sender, "Re: " and its subject, and
// the Message-ID it answers (RFC 6068 lets a mailto carry In-Reply-To).
std::string mailto_of(const InboxEvent& e) {
  // The sender is preferred, then the address; without an '@' there is nothing to reply to and the
  // mailto field is an empty string.
  const std::string to = e.sender.value_or(e.address.value_or(""));
  if (to.find('@') == std::string::npos) return "";
  std::string url = "mailto:" + percent_encode(to) + "?subject=" +
                    percent_encode("Re: " + mail::strip_reply_prefixes(e.subject.value_or("")));
  const std::string id = e.source_message_id.value_or("");
  // Only a Message-ID in angle-bracket form is carried, the same test reply_dict uses for
  // message_id.
  if (id.starts_with("<")) url += "&In-Reply-To=" + percent_encode(id);
  return url;
}

// Runs a one-parameter scalar query; no row, NULL or a non-text value all give an empty string.
std::string text_of(models::Session& s, const std::string& sql, long long id) {
  auto v = s.scalar(sql, {id});
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string();
}

// Each call may run up to four more queries (company name, its fallback from the send result,
// campaign name, our subject), so a page of N replies can cost about 4N lookups.
Json reply_dict(models::Session& s, const InboxEvent& e) {
  Json out = Json::object();
  out["id"] = opt(e.id);
  out["kind"] = e.kind;
  out["reply_class"] = opt(e.reply_class);
  out["reply_label"] = e.reply_class ? Json(replies::label_of(*e.reply_class)) : Json(nullptr);
  out["needs_review"] = e.needs_review.value_or(false);
  out["sender"] = opt(e.sender);
  out["address"] = opt(e.address);
  out["subject"] = opt(e.subject);
  out["body"] = e.body_text.value_or("");
  out["mail_date"] = opt_time(e.mail_date);
  out["at"] = opt_time(e.at);
  out["send_result_id"] = opt(e.send_result_id);
  out["company_id"] = opt(e.company_id);
  std::string company;
  if (e.company_id) company = text_of(s, "SELECT name FROM companies WHERE id = ?", *e.company_id);
  // When the company row is gone or unnamed, the company name stored on the send result is used.
  if (company.empty() && e.send_result_id)
    company = text_of(s, "SELECT company_name FROM send_results WHERE id = ?", *e.send_result_id);
  out["company_name"] = company;
  out["campaign_id"] = opt(e.campaign_id);
  out["campaign_name"] = e.campaign_id ? Json(text_of(s, "SELECT name FROM campaigns WHERE id = ?", *e.campaign_id)) : Json(nullptr);
  out["channel"] = opt(e.channel);
  out["our_subject"] = e.send_result_id ? Json(text_of(s, "SELECT subject FROM send_results WHERE id = ?", *e.send_result_id)) : Json(nullptr);
  out["message_id"] = e.source_message_id && e.source_message_id->starts_with("<") ? Json(*e.source_message_id) : Json(nullptr);
  out["our_message_id"] = opt(e.our_message_id);
  out["return_date"] = opt(e.return_date);
  // "handled" is derived only from whether handled_at is set.
  out["handled"] = e.handled_at.has_value();
  out["handled_at"] = opt_time(e.handled_at);
  out["class_source"] = opt(e.class_source);
  out["ai_class"] = opt(e.ai_class);
  out["ai_label"] = e.ai_class ? Json(replies::label_of(*e.ai_class)) : Json(nullptr);
  out["reason"] = opt(e.reason);
  out["folder"] = opt(e.folder);
  out["mailto"] = mailto_of(e);
  return out;
}

// `tail` is the WHERE, ORDER and LIMIT text after the inbox event select, and `params` bind to its
// placeholders in order.
Json replies_of(models::Session& s, std::string_view tail, const std::vector<Value>& params) {
  Json out = Json::array();
  for (const auto& e : models::select<InboxEvent>(s, tail, params)) out.push_back(reply_dict(s, e));
  return out;
}

// No sends gives a rate of 0.0 rather than a division by zero; 3 replied of 12 sent gives 0.25.
double rate_of(long long replied, long long sent) { return sent > 0 ? static_cast<double>(replied) / static_cast<double>(sent) : 0.0; }

// Sends and replied sends per channel over the sends the condition picks.
Json channel_figures(models::Session& s, const std::string& condition, const std::vector<Value>& params, Json& totals) {
  // The condition is appended after REAL_SENDS's WHERE, so it must begin with AND. EXISTS counts a
  // send as replied once however many personal replies it has; only channels with sends get a row,
  // and the totals are their sums.
  auto st = s.prepare("SELECT x.method, COUNT(*), SUM(CASE WHEN EXISTS (SELECT 1 FROM inbox_events e WHERE e.send_result_id = x.id AND e." +
                      std::string(PERSONAL) + ") THEN 1 ELSE 0 END) FROM (" + REAL_SENDS + condition +
                      ") x GROUP BY x.method ORDER BY x.method");
  st.bind_all(params);
  Json channels = Json::array();
  long long sent = 0, replied = 0;
  while (st.step()) {
    Json c = Json::object();
    c["channel"] = st.get_text(0);
    c["sent"] = st.get_int(1);
    c["replied"] = st.get_int(2);
    c["rate"] = rate_of(st.get_int(2), st.get_int(1));
    sent += st.get_int(1);
    replied += st.get_int(2);
    channels.push_back(c);
  }
  totals["sent"] = sent;
  totals["replied"] = replied;
  totals["rate"] = rate_of(replied, sent);
  return channels;
}

// Every known class code starts at 0 so absent classes still appear. Events without a class are
// skipped; rows with an unknown code are not stored but still add their review count.
Json class_counts(models::Session& s, const std::string& where, const std::vector<Value>& params) {
  Json out = Json::object();
  for (auto c : replies::all_classes()) out[replies::to_code(c)] = 0;
  out["review"] = 0;
  auto st = s.prepare("SELECT reply_class, COUNT(*), SUM(CASE WHEN needs_review = 1 THEN 1 ELSE 0 END) FROM inbox_events " +
                      where + " GROUP BY reply_class");
  st.bind_all(params);
  while (st.step()) {
    if (st.is_null(0)) continue;
    const std::string code = st.get_text(0);
    if (out.contains(code)) out[code] = st.get_int(1);
    out["review"] = out["review"].get<long long>() + st.get_int(2);
  }
  return out;
}

// How telling a class is for the history's 返信 column: the one to act on first.
int weight(const std::string& code, bool review) {
  if (code == "interested") return 0;
  if (review) return 1;
  if (code == "opt_out") return 2;
  if (code == "not_interested") return 3;
  if (code == "other") return 4;
  if (code == "out_of_office") return 5;
  return 6;
}

// n placeholders, e.g. 3 gives "?,?,?"; n = 0 still gives one "?", which is why reply_marks
// returns early on no ids.
std::string in_list(size_t n) {
  std::string in = "?";
  for (size_t i = 1; i < n; ++i) in += ",?";
  return in;
}

}  // namespace

// Only classified events count. The total is taken with the same conditions before paging, and
// limit then offset are appended in that order to match "LIMIT ? OFFSET ?".
ReplyPage list_replies(models::Session& s, const ReplyFilter& f) {
  std::string where = "WHERE reply_class IS NOT NULL";
  std::vector<Value> params;
  const auto add = [&](const std::string& cond, std::optional<Value> v = std::nullopt) {
    where += " AND " + cond;
    if (v) params.push_back(std::move(*v));
  };
  if (f.company_id) add("company_id = ?", *f.company_id);
  if (f.campaign_id) add("campaign_id = ?", *f.campaign_id);
  if (f.send_result_id) add("send_result_id = ?", *f.send_result_id);
  if (!f.reply_class.empty()) add("reply_class = ?", f.reply_class);
  // An unset handled or review filter adds no condition; review false also takes rows whose
  // needs_review is NULL.
  if (f.handled) add(*f.handled ? "handled_at IS NOT NULL" : "handled_at IS NULL");
  if (f.review) add(*f.review ? "needs_review = 1" : "COALESCE(needs_review, 0) = 0");
  ReplyPage page;
  page.total = s.count("SELECT COUNT(*) FROM inbox_events " + where, params);
  auto page_params = params;
  page_params.push_back(f.limit);
  page_params.push_back(f.offset);
  page.replies = replies_of(s, where + " ORDER BY id DESC LIMIT ? OFFSET ?", page_params);
  return page;
}

// An event without a class is treated as not found.
std::optional<Json> get_reply(models::Session& s, long long id) {
  const auto e = models::get<InboxEvent>(s, id);
  if (!e || !e->reply_class) return std::nullopt;
  return reply_dict(s, *e);
}

// The window is days × 24 hours back from `now`, not calendar days. by_class counts replies to any
// real send in the window, whatever its result or method, while the channel figures keep to
// successful or unknown email and form sends.
Json reply_rate(models::Session& s, int days, clock::TimePoint now) {
  const std::string since = clock::db_time(now - std::chrono::hours(24 * days));
  Json out = Json::object();
  out["days"] = days;
  Json totals = Json::object();
  const Json channels = channel_figures(s, "AND sr.sent_at >= ?", {since}, totals);
  out["sent"] = totals["sent"];
  out["replied"] = totals["replied"];
  out["rate"] = totals["rate"];
  out["by_class"] = class_counts(
      s, "WHERE send_result_id IN (SELECT id FROM send_results WHERE dry_run = 0 AND sent_at >= ?)", {since});
  out["by_channel"] = channels;
  return out;
}

// Unhandled replies that are interested personal answers or are flagged for review, oldest first.
Json todo(models::Session& s, long long limit) {
  return replies_of(s,
                    "WHERE reply_class IS NOT NULL AND handled_at IS NULL AND ((reply_class = 'interested' AND " +
                        std::string(PERSONAL) + ") OR needs_review = 1) ORDER BY id LIMIT ?",
                    {limit});
}

// A send belongs to its target's campaign, or to its run's when there is no target. Replies list
// interested first, then review, newest within each, at most 500.
Json campaign_replies(models::Session& s, long long campaign_id) {
  Json out = Json::object();
  Json totals = Json::object();
  const Json channels = channel_figures(s, "AND COALESCE(t.campaign_id, r.campaign_id) = ?", {campaign_id}, totals);
  out["sent"] = totals["sent"];
  out["replied"] = totals["replied"];
  out["rate"] = totals["rate"];
  out["by_channel"] = channels;
  out["by_class"] = class_counts(s, "WHERE campaign_id = ?", {campaign_id});
  out["replies"] = replies_of(
      s,
      "WHERE campaign_id = ? AND reply_class IS NOT NULL ORDER BY CASE WHEN reply_class = 'interested' THEN 0 "
      "WHEN needs_review = 1 THEN 1 ELSE 2 END, id DESC LIMIT 500",
      {campaign_id});
  return out;
}

// Merges real sends and classified replies into one list sorted by comparing time texts; the
// stable sort keeps id order within each kind and puts a send before a reply with the same time.
Json company_thread(models::Session& s, long long company_id) {
  struct Item {
    std::string at;
    Json value;
  };
  std::vector<Item> items;
  std::map<long long, std::string> sent_at;
  for (const auto& r : models::select<models::SendResult>(
           s, "WHERE company_id = ? AND dry_run = 0 AND result IN ('success', 'unknown') ORDER BY id", {company_id})) {
    Json j = Json::object();
    j["type"] = "sent";
    j["id"] = opt(r.id);
    j["at"] = opt_time(r.sent_at);
    j["channel"] = opt(r.method);
    j["destination"] = opt(r.destination);
    j["subject"] = opt(r.subject);
    j["body"] = r.body.value_or("");
    j["result"] = opt(r.result);
    j["message_id"] = opt(r.message_id);
    sent_at[*r.id] = r.sent_at.value_or("");
    items.push_back({r.sent_at.value_or(""), j});
  }
  for (const auto& e : models::select<InboxEvent>(s, "WHERE company_id = ? AND reply_class IS NOT NULL ORDER BY id", {company_id})) {
    Json j = reply_dict(s, e);
    j["type"] = "reply";
    // An answer comes after what it answers, whatever the clock of its writer said.
    std::string at = e.mail_date.value_or(e.at.value_or(""));
    // A reply dated 09:00 to a send made at 10:00 takes 10:00, so it follows that send.
    if (e.send_result_id && sent_at.count(*e.send_result_id)) at = std::max(at, sent_at[*e.send_result_id]);
    items.push_back({at, j});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
  Json out = Json::array();
  for (auto& i : items) out.push_back(std::move(i.value));
  return out;
}

// Per send result id: the number of classified replies and the most telling one by weight. A tie
// keeps the earliest by id, since only a strictly lower weight replaces it; sends without replies
// are absent.
std::map<long long, Json> reply_marks(models::Session& s, const std::vector<long long>& ids) {
  std::map<long long, Json> out;
  if (ids.empty()) return out;
  std::vector<Value> params(ids.begin(), ids.end());
  auto st = s.prepare("SELECT send_result_id, reply_class, COALESCE(needs_review, 0) FROM inbox_events WHERE reply_class IS NOT NULL "
                      "AND send_result_id IN (" + in_list(ids.size()) + ") ORDER BY id");
  st.bind_all(params);
  std::map<long long, int> best;
  while (st.step()) {
    const long long id = st.get_int(0);
    const std::string code = st.get_text(1);
    const bool review = st.get_int(2) != 0;
    Json& mark = out[id];
    // The first event seen for a send creates its mark with a count of 0.
    if (mark.is_null()) mark = Json{{"count", 0}};
    mark["count"] = mark["count"].get<long long>() + 1;
    const int w = weight(code, review);
    if (!best.count(id) || w < best[id]) {
      best[id] = w;
      mark["reply_class"] = code;
      mark["reply_label"] = replies::label_of(code);
      mark["needs_review"] = review;
    }
  }
  return out;
}

// Empty, the three keywords or a known class code.
bool valid_reply_filter(const std::string& v) {
  return v.empty() || v == "any" || v == "none" || v == "review" || replies::from_code(v).has_value();
}

// Correlates with send_results.id, so it belongs in a query over send_results. "any" needs a
// personal reply and "none" needs no classified event at all, so a send with only a classified
// automatic reply matches neither. Only a class code adds a parameter.
std::string reply_filter_condition(const std::string& v, std::vector<Value>& params) {
  const std::string own = "SELECT 1 FROM inbox_events e WHERE e.send_result_id = send_results.id AND ";
  if (v == "any") return "EXISTS (" + own + "e." + PERSONAL + ")";
  if (v == "none") return "NOT EXISTS (" + own + "e.reply_class IS NOT NULL)";
  if (v == "review") return "EXISTS (" + own + "e.needs_review = 1)";
  params.push_back(v);
  return "EXISTS (" + own + "e.reply_class = ?)";
}

// Marking an already handled reply keeps its first time; unmarking clears it. Missing or
// unclassified events give false.
bool mark_handled(models::Session& s, long long id, bool handled) {
  auto e = models::get<InboxEvent>(s, id);
  if (!e || !e->reply_class) return false;
  if (handled) e->handled_at = e->handled_at.value_or(clock::utcnow_text());
  else e->handled_at.reset();
  models::update_columns(s, *e, {"handled_at"});
  models::audit(s, "reply.handled", Json{{"id", id}, {"handled", handled}, {"address", e->sender.value_or("")}});
  return true;
}

// An unknown code throws before any lookup; a missing or unclassified event gives false. The
// user's choice becomes the source and clears the review flag.
bool set_reply_class(models::Session& s, long long id, const std::string& code) {
  const auto cls = replies::from_code(code);
  if (!cls) throw InvalidArgument("未知の分類です: " + code);
  auto e = models::get<InboxEvent>(s, id);
  if (!e || !e->reply_class) return false;
  // Kept for the audit line's "from".
  const std::string before = *e->reply_class;
  e->reply_class = code;
  e->class_source = "user";
  e->needs_review = false;
  if (*cls == replies::ReplyClass::OptOut) {
    // The suppression entry uses the event's address, else its sender; with neither, no entry is
    // added and no suppression id is set.
    const std::string address = e->address.value_or(e->sender.value_or(""));
    if (!address.empty()) {
      auto entry = safety::add_suppression(s, "email", address, "返信を確認して配信停止として登録", "reply");
      e->suppression_id = entry.id;
    }
    // As opt_out, a reply or automatic reply now matches PERSONAL, counting in reply rates and in
    // the "any" history filter.
    if (e->kind == "reply" || e->kind == "auto_reply") e->kind = "opt_out";
  }
  models::update_columns(s, *e, {"reply_class", "class_source", "needs_review", "suppression_id", "kind"});
  models::audit(s, "reply.reclassify", Json{{"id", id}, {"from", before}, {"to", code}, {"address", e->sender.value_or("")}});
  return true;
}

}  // namespace voramo::records
