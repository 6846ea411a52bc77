/*
 * Serves the mailbox endpoints by loading the stored settings document for each request and
 * passing it to the autoresponder and inbox modules. Running the autoresponder and checking the
 * inbox both go through inbox's exclusive runners, so only one mailbox pass works at a time. A
 * second request gets 409 with BUSY.
 */
#include "app/api/autoresponder.h"

#include "app/base/app_settings.h"
#include "app/base/connections.h"
#include "app/inbox/autoresponder.h"
#include "app/base/config.h"
#include "app/inbox/inbox.h"
#include "app/inbox/schedule.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

// The 409 message given when an exclusive runner reports that another mailbox pass is still
// working.
constexpr const char* BUSY = "受信メールの確認を実行中です。終わってからもう一度お試しください。";

// Loads the settings in a short session that is closed before returning, so no session stays open
// while a mailbox pass runs.
Json settings_document() {
  auto s = models::session_scope();
  Json doc = app_settings::load(s).document;
  s.close();
  return doc;
}

}  // namespace

Reply get_autoresponder(Request&) { return Reply::json(autoresponder::status(settings_document())); }

Reply run_autoresponder(Request&) {
  const Json doc = settings_document();
  // A missing or non-object autoresponder section counts as empty, so enabled falls back to false
  // and the request is refused.
  const Json section = doc.contains("autoresponder") && doc["autoresponder"].is_object() ? doc["autoresponder"] : Json::object();
  if (!json::is_truthy(section.value("enabled", Json(false))))
    _err(400, "自動返信が有効になっていません。システム設定で有効化してください。");
  // An absent mode counts as dry run; any other value sends real mail and so first needs a
  // complete SMTP configuration.
  const bool dry_run = doc.value("mode", Json("dry_run")) == "dry_run";
  if (!dry_run) {
    const Json smtp = config::smtp_config_status();
    if (!smtp.value("configured", false)) {
      std::vector<std::string> missing;
      for (const auto& k : smtp["missing"]) missing.push_back(k.get<std::string>());
      _err(400, "SMTP 設定が不足しています: " + text::join(missing, "、"));
    }
  }
  autoresponder::RunOptions o;
  o.dry_run = dry_run;
  o.limit = 20;
  std::string error;
  // The pass's error is captured by reference because the exclusive runner returns only the
  // dictionary; an empty answer means the slot was taken, and that is checked before the error.
  const auto answer = inbox::run_exclusive([&] {
    const auto result = autoresponder::run_once(doc, o);
    error = result.error;
    return result.as_dict();
  });
  if (!answer) _err(409, BUSY);
  if (!error.empty()) _err(400, error);
  return Reply::json(*answer);
}

Reply inbox_status(Request&) {
  const Json doc = settings_document();
  const auto mailbox = autoresponder::load_mailbox_config();
  Json m = Json::object();
  m["configured"] = mailbox.configured();
  // Where each missing value is set on the screen, not its environment key.
  Json missing = Json::array();
  for (const auto& k : mailbox.missing()) missing.push_back(connections::screen_name(k));
  m["missing"] = std::move(missing);
  m["host"] = mailbox.host;
  m["port"] = mailbox.port;
  m["username"] = mailbox.username;
  m["use_ssl"] = mailbox.use_ssl;
  m["folder"] = mailbox.folder;
  Json out = Json::object();
  out["mailbox"] = m;
  out["periodic"] = inbox::scheduler_state(doc);
  return Reply::json(out);
}

Reply inbox_check(Request&) {
  const auto result = inbox::check_exclusive(inbox::check_options(settings_document()));
  if (!result) _err(409, BUSY);
  if (!result->error.empty()) _err(400, result->error);
  return Reply::json(result->as_dict());
}

Reply inbox_events(Request& r) {
  // limit defaults to 200 and is bounded to 1 through 1000.
  const long long limit = query::integer(r, "limit", 200, 1, 1000);
  auto s = models::session_scope();
  return Reply::json(Json{{"events", inbox::list_events(s, limit)}});
}

void validate_inbox_settings(const Json& incoming) {
  try {
    // Only the sections present in the change are checked; a malformed one becomes a 400 with its
    // message.
    if (incoming.contains("autoresponder")) autoresponder::validate_section(incoming["autoresponder"]);
    if (incoming.contains("inbox_check")) inbox::validate_check_settings(incoming["inbox_check"]);
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }
}

}  // namespace voramo::api
