/*
 * Serves the application settings endpoints: reading the stored document together with environment
 * values, SMTP status and folder paths; applying a partial change; and switching fully automatic
 * sending on or off. Each write loads the document, changes it, saves it, writes an audit entry
 * and commits, all in one session scope. The display name is taken out of the shared document and
 * stored for each desktop user through records. It is then put back into any document this file
 * returns. Enabling automatic sending needs both a truthy risk flag and the exact confirmation
 * text.
 */
#include "app/api/settings.h"

#include "app/api/autoresponder.h"
#include "app/base/config.h"
#include "app/base/desktop_user.h"
#include "app/records/records.h"
#include "platform/text.h"

namespace voramo::api {

// The body holds one object, settings, and each top-level key in it replaces the stored key of the
// same name whole.
const validation::Schema SettingsUpdate{
    "SettingsUpdate",
    {validation::object("settings", Json::object(), "変更する項目（最上位の項目ごとに置き換え）")},
    "アプリ設定の変更",
    nullptr,
};

// Both fields have defaults, so a missing value reaches enable_auto_send as false or empty and is
// refused there with its own message.
const validation::Schema AutoSendEnable{
    "AutoSendEnable",
    {
        [] {
          validation::Field f;
          f.name = "confirm_understood_risks";
          f.default_value = false;
          f.description = "警告内容を理解したことの確認";
          return f;
        }(),
        [] {
          validation::Field f;
          f.name = "confirm_text";
          f.default_value = "";
          f.description = "確認の文（完全自動送信を有効にします）";
          return f;
        }(),
    },
    "完全自動送信の有効化",
    nullptr,
};

namespace {

// The display name belongs to the desktop, not to the settings a team shares: it is kept by
// desktop user and shown in this desktop's profile.
void show_own_display_name(models::Session& s, Json& document) {
  // Only an object profile gets the name, so a missing or damaged profile is left as it is rather
  // than being created.
  if (!document.contains("sender_profile") || !document["sender_profile"].is_object()) return;
  const auto names = records::desktop_user_names(s);
  const auto it = names.find(desktop::user());
  // A desktop user with no stored name sees an empty name, never a name kept for another user.
  document["sender_profile"]["display_name"] = it == names.end() ? "" : it->second;
}

}  // namespace

Reply get_settings(Request&) {
  auto s = models::session_scope();
  const auto& d = config::dirs();
  Json out = Json::object();
  out["app"] = app_settings::load(s).document;
  show_own_display_name(s, out["app"]);
  out["env"] = config::get_settings()->public_dict();
  out["smtp"] = config::smtp_config_status();
  out["log_dir"] = d.log_dir.string();
  out["evidence_dir"] = d.evidence_dir.string();
  out["data_dir"] = d.data_dir.string();
  return Reply::json(out);
}

Reply put_settings(Request& r) {
  const Json& incoming = r.body["settings"];
  // Runs before any session opens, so a refusal here touches nothing stored.
  validate_inbox_settings(incoming);
  auto s = models::session_scope();
  app_settings::Change change;
  try {
    change = app_settings::apply_change(app_settings::load(s).document, incoming);
  } catch (const InvalidArgument& e) {
    // InvalidArgument from apply_change becomes a 400 with its message, and nothing is saved.
    _err(400, e.what());
  }
  // The name is moved out of the document before saving, so the shared settings never hold it.
  // check_sender_profile has already turned it into trimmed text, with null becoming empty, so the
  // string read below is well-formed.
  if (incoming.contains("sender_profile") && change.document["sender_profile"].is_object()) {
    auto& profile = change.document["sender_profile"];
    if (profile.contains("display_name")) records::name_desktop_user(s, profile["display_name"].get<std::string>());
    profile.erase("display_name");
  }
  app_settings::save(s, change.document);
  models::audit(s, "settings.update", change.applied);
  s.commit();
  // The reply runs after the commit and shows the name as it is now stored for this desktop.
  show_own_display_name(s, change.document);
  return Reply::json(Json{{"app", change.document}});
}

Reply enable_auto_send(Request& r) {
  const Json& body = r.body;
  if (!json::is_truthy(body.value("confirm_understood_risks", Json(false))))
    _err(400, "警告内容の確認チェックが必要です");
  const Json t = body.value("confirm_text", Json(""));
  // A non-string value counts as empty. Spaces around the typed text are trimmed, so " text "
  // still matches.
  const std::string typed = t.is_string() ? text::trim(t.get<std::string>()) : "";
  if (typed != app_settings::AUTO_CONFIRM_TEXT)
    _err(400, std::string("確認のため「") + app_settings::AUTO_CONFIRM_TEXT + "」と正確に入力してください");
  auto s = models::session_scope();
  Json doc = app_settings::load(s).document;
  doc["auto_send_enabled"] = true;
  app_settings::save(s, doc);
  models::audit(s, "settings.enable_auto_send", Json{{"by", desktop::user()}});
  s.commit();
  return Reply::json(Json{{"auto_send_enabled", true}});
}

Reply disable_auto_send(Request&) {
  auto s = models::session_scope();
  Json doc = app_settings::load(s).document;
  doc["auto_send_enabled"] = false;
  // Switching off also moves an auto mode to dry_run, so this endpoint never leaves mode auto
  // while sending is disabled.
  if (doc.value("mode", Json("")) == "auto") doc["mode"] = "dry_run";
  app_settings::save(s, doc);
  models::audit(s, "settings.disable_auto_send", Json::object());
  s.commit();
  return Reply::json(Json{{"auto_send_enabled", false}, {"mode", doc["mode"]}});
}

Reply logs_path(Request&) {
  const auto& d = config::dirs();
  Json out = Json::object();
  out["log_dir"] = d.log_dir.string();
  out["evidence_dir"] = d.evidence_dir.string();
  // The log file path is built here from the log folder and a fixed name.
  out["log_file"] = (d.log_dir / "app.log").string();
  return Reply::json(out);
}

}  // namespace voramo::api
