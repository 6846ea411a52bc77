#include "app/api/settings.h"

#include "app/api/autoresponder.h"
#include "app/base/config.h"
#include "app/base/desktop_user.h"
#include "app/records/records.h"
#include "platform/text.h"

namespace voramo::api {

const validation::Schema SettingsUpdate{
    "SettingsUpdate",
    {validation::object("settings", Json::object(), "変更する項目（最上位の項目ごとに置き換え）")},
    "アプリ設定の変更",
    nullptr,
};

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

Reply get_settings(Request&) {
  auto s = models::session_scope();
  const auto& d = config::dirs();
  Json out = Json::object();
  out["app"] = app_settings::load(s).document;
  out["env"] = config::get_settings()->public_dict();
  out["smtp"] = config::smtp_config_status();
  out["log_dir"] = d.log_dir.string();
  out["evidence_dir"] = d.evidence_dir.string();
  out["data_dir"] = d.data_dir.string();
  return Reply::json(out);
}

Reply put_settings(Request& r) {
  const Json& incoming = r.body["settings"];
  validate_inbox_settings(incoming);
  auto s = models::session_scope();
  app_settings::Change change;
  try {
    change = app_settings::apply_change(app_settings::load(s).document, incoming);
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }
  app_settings::save(s, change.document);
  if (incoming.contains("sender_profile"))
    records::name_desktop_user(s, change.document["sender_profile"].value("display_name", Json("")).get<std::string>());
  models::audit(s, "settings.update", change.applied);
  s.commit();
  return Reply::json(Json{{"app", change.document}});
}

Reply enable_auto_send(Request& r) {
  const Json& body = r.body;
  if (!json::is_truthy(body.value("confirm_understood_risks", Json(false))))
    _err(400, "警告内容の確認チェックが必要です");
  const Json t = body.value("confirm_text", Json(""));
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
  out["log_file"] = (d.log_dir / "app.log").string();
  return Reply::json(out);
}

}  // namespace voramo::api
