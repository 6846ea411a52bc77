/*
 * Handles the suppression-list endpoints by passing request fields to records and safety functions
 * inside a session scope. Each writing endpoint commits only after its write has succeeded, then
 * shapes a JSON or CSV answer. A single added entry goes through safety::add_suppression_entry
 * with the source "manual"; its result says whether the entry was new, carries an optional note
 * and reports the rejudged result. An import with no usable row is refused; otherwise its counts
 * are audited before the commit.
 */
#include "app/api/suppression.h"

#include "app/base/models.h"
#include "app/records/records.h"
#include "platform/text.h"
#include "app/rules/safety.h"

namespace voramo::api {

Reply list_suppression(Request&) {
  auto s = models::session_scope();
  Json entries = Json::array();
  for (const auto& e : records::list_suppression(s)) entries.push_back(records::suppression_entry_dict(e));
  return Reply::json(Json{{"entries", entries}});
}

Reply add_suppression(Request& r) {
  auto s = models::session_scope();
  safety::SuppressionAdded added;
  try {
    added = safety::add_suppression_entry(s, r.body["kind"].get<std::string>(), r.body["value"].get<std::string>(),
                                          r.body["reason"].get<std::string>(), "manual");
  } catch (const InvalidArgument& e) {
    // A refused entry becomes a 400 before any commit, so nothing is stored.
    _err(400, e.what());
  }
  s.commit();
  Json out = Json::object();
  // An entry without an id is reported with id 0.
  out["id"] = added.entry.id.value_or(0);
  out["kind"] = added.entry.kind;
  out["value"] = added.entry.value;
  out["added"] = added.added;
  // An empty note is sent as null, not as an empty string.
  out["note"] = added.note.empty() ? Json(nullptr) : Json(added.note);
  out["rejudged"] = added.rejudged;
  return Reply::json(out);
}

Reply delete_suppression(Request& r) {
  const long long id = r.path_int("sid");
  auto s = models::session_scope();
  // An unknown id answers 404, and nothing is committed.
  if (!records::delete_suppression(s, id)) _err(404, "登録が見つかりません");
  s.commit();
  return Reply::json(Json{{"deleted", id}});
}

Reply import_suppression(Request& r) {
  auto s = models::session_scope();
  const auto result = records::import_suppression(s, r.body["csv_text"].get<std::string>());
  // Rows already on the list count as usable, so an import made only of existing entries succeeds
  // with added 0. For example, added 0, existing 0 and refused 3 gives a 400 listing the errors
  // joined by "; ".
  if (result.added + result.existing == 0)
    _err(400, "取り込める行がありません: " +
                  (result.errors.empty() ? std::string("内容を確認してください") : text::join(result.errors, "; ")));
  Json detail = Json::object();
  detail["added"] = result.added;
  detail["existing"] = result.existing;
  detail["refused"] = result.refused;
  models::audit(s, "suppression.import", detail);
  s.commit();
  Json out = Json::object();
  out["added"] = result.added;
  out["existing"] = result.existing;
  out["refused"] = result.refused;
  out["errors"] = result.errors;
  out["notes"] = result.notes;
  out["rejudged"] = result.rejudged;
  return Reply::json(out);
}

Reply export_suppression(Request&) {
  auto s = models::session_scope();
  Reply reply = Reply::bytes(records::suppression_csv(s), "text/csv; charset=utf-8");
  // The attachment header makes a browser save the CSV as a file named suppression_list.csv
  // instead of showing it.
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"suppression_list.csv\"");
  return reply;
}

}  // namespace voramo::api
