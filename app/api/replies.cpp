/*
 * Handlers for the replies screens, and the two schemas for the user's marks on a reply. Each
 * handler opens its own session. Marking a reply handled and changing its class both commit, then
 * answer with the reply read again in the same session, so the screen shows what was stored. A
 * missing reply, campaign or company answers 404.
 */
#include "app/api/replies.h"

#include "app/base/models.h"
#include "app/base/reply_class.h"
#include "app/records/replies.h"

namespace voramo::api {

namespace q = query;

namespace {

// The accepted class codes follow replies::all_classes. The fault message beside them in
// ReplyClassChange is fixed text.
std::vector<std::string> class_codes() {
  std::vector<std::string> out;
  for (auto c : replies::all_classes()) out.push_back(replies::to_code(c));
  return out;
}

}  // namespace

// handled defaults to true when the body leaves it out.
const validation::Schema ReplyHandled{
    "ReplyHandled",
    {validation::boolean("handled", true, "対応済みにするとき true、戻すとき false")},
    "返信の対応済みの印",
    nullptr,
};

const validation::Schema ReplyClassChange{
    "ReplyClassChange",
    {validation::required(validation::one_of(validation::text("reply_class", "", "分類"), class_codes(),
                                             "分類は interested / not_interested / opt_out / out_of_office / bounce / other のいずれかです"))},
    "返信の分類の修正（配信停止にすると差出人を配信停止リストに登録）",
    nullptr,
};

Reply list_replies(Request& r) {
  records::ReplyFilter f;
  f.company_id = q::optional_integer(r, "company_id");
  f.campaign_id = q::optional_integer(r, "campaign_id");
  f.send_result_id = q::optional_integer(r, "send_result_id");
  f.reply_class = q::textual(r, "reply_class");
  // An empty reply_class means no filter. Any other text must be a code that from_code knows.
  if (!f.reply_class.empty() && !replies::from_code(f.reply_class))
    q::fault("reply_class", "分類のコードが不正です", "enum");
  f.handled = q::boolean(r, "handled");
  f.review = q::boolean(r, "review");
  f.offset = q::integer(r, "offset", 0, 0, std::nullopt);
  // offset has no upper bound. limit defaults to 100, with bounds 1 to 500.
  f.limit = q::integer(r, "limit", 100, 1, 500);
  auto s = models::session_scope();
  const auto page = records::list_replies(s, f);
  Json out = Json::object();
  out["total"] = page.total;
  out["offset"] = f.offset;
  out["replies"] = page.replies;
  return Reply::json(out);
}

Reply replies_overview(Request& r) {
  const long long days = q::integer(r, "days", 30, 1, 365);
  auto s = models::session_scope();
  Json out = Json::object();
  out["rate"] = records::reply_rate(s, static_cast<int>(days));
  // The rate covers the requested days, 30 by default. The to-do list is read with a fixed count
  // of 50.
  out["todo"] = records::todo(s, 50);
  return Reply::json(out);
}

Reply get_reply(Request& r) {
  const long long id = r.path_int("id");
  auto s = models::session_scope();
  const auto reply = records::get_reply(s, id);
  if (!reply) _err(404, "返信が見つかりません");
  return Reply::json(*reply);
}

Reply mark_reply_handled(Request& r) {
  const long long id = r.path_int("id");
  auto s = models::session_scope();
  // mark_handled returning false answers 404, and nothing is committed.
  if (!records::mark_handled(s, id, r.body["handled"].get<bool>())) _err(404, "返信が見つかりません");
  s.commit();
  // The answer is the reply read after the commit.
  return Reply::json(*records::get_reply(s, id));
}

Reply change_reply_class(Request& r) {
  const long long id = r.path_int("id");
  auto s = models::session_scope();
  try {
    // An unknown id answers 404. An InvalidArgument from set_reply_class becomes a 400 carrying
    // its message, and the commit is not reached.
    if (!records::set_reply_class(s, id, r.body["reply_class"].get<std::string>())) _err(404, "返信が見つかりません");
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }
  s.commit();
  return Reply::json(*records::get_reply(s, id));
}

Reply campaign_replies(Request& r) {
  const long long cid = r.path_int("cid");
  auto s = models::session_scope();
  // The campaign is looked up first, so an unknown id answers 404 instead of reaching
  // campaign_replies.
  if (!models::get<models::Campaign>(s, cid)) _err(404, "キャンペーンが見つかりません");
  return Reply::json(records::campaign_replies(s, cid));
}

Reply company_thread(Request& r) {
  const long long id = r.path_int("id");
  auto s = models::session_scope();
  // The company is checked the same way before its thread is read.
  if (!models::get<models::Company>(s, id)) _err(404, "企業が見つかりません");
  return Reply::json(Json{{"thread", records::company_thread(s, id)}});
}

}  // namespace voramo::api
