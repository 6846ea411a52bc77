// The answers to our sends, read back where the user works: the replies with their class and
// the send they answer, the reply rate over a period and per campaign and channel, the to-do
// list of replies waiting for the user, a company's thread, the 返信 mark of the history, and
// the user's own marks (対応済み, a corrected class), each audited.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::records {

// The reply object:
// {"id", "kind", "reply_class", "reply_label", "needs_review", "sender", "address", "subject",
//  "body", "mail_date", "at", "send_result_id", "company_id", "company_name", "campaign_id",
//  "campaign_name", "channel", "our_subject", "message_id", "our_message_id", "return_date",
//  "handled", "handled_at", "class_source", "ai_class", "ai_label", "reason", "folder", "mailto"}.
struct ReplyFilter {
  std::optional<long long> company_id, campaign_id, send_result_id;
  std::string reply_class;         // a class code; empty for any
  std::optional<bool> handled;     // 対応済み or not
  std::optional<bool> review;      // 要確認 or not
  long long offset = 0;
  long long limit = 100;
};
struct ReplyPage {
  long long total = 0;
  Json replies = Json::array();  // newest first
};
ReplyPage list_replies(models::Session& s, const ReplyFilter& filter);
std::optional<Json> get_reply(models::Session& s, long long id);

// Reply rate over the last `days` days: {"days", "sent", "replied", "rate", "by_class":
// {code: n}, "by_channel": [{"channel", "sent", "replied", "rate"}]}. A send counts as replied
// when a person answered it (automatic answers and bounces do not count); rate is a fraction
// (0 when nothing was sent).
Json reply_rate(models::Session& s, int days, clock::TimePoint now = clock::utcnow());

// Replies waiting for the user, oldest first: interested ones not marked 対応済み and those the
// rules could not settle (要確認).
Json todo(models::Session& s, long long limit = 50);

// One campaign's replies: {"sent", "replied", "rate", "by_channel": [...], "by_class": {...},
// "replies": reply objects, interested first, then newest first}.
Json campaign_replies(models::Session& s, long long campaign_id);

// A company's thread: our real sends and the answers, oldest first: [{"type": "sent" |
// "reply", "at", ...}].
Json company_thread(models::Session& s, long long company_id);

// For the history: per send result id, {"count", "reply_class", "reply_label", "needs_review"}
// of its most telling reply (interested first).
std::map<long long, Json> reply_marks(models::Session& s, const std::vector<long long>& send_result_ids);
// History filter values: "any" (answered), "none" (not answered), or a class code.
bool valid_reply_filter(const std::string& value);
// The SQL condition over send_results (alias-free, column "id") for such a filter value.
std::string reply_filter_condition(const std::string& value, std::vector<sqlite::Value>& params);

// Marks a reply 対応済み (or not); audits "reply.handled". False when there is no such reply.
// Does not commit.
bool mark_handled(models::Session& s, long long id, bool handled);
// The user's own class for a reply: settles 要確認; an opt-out puts the sender on the
// suppression list. Audits "reply.reclassify". False when there is no such reply; throws
// InvalidArgument for an unknown class. Does not commit.
bool set_reply_class(models::Session& s, long long id, const std::string& code);

}  // namespace voramo::records
