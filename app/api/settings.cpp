#include "app/api/settings.h"

#include "app/rules/business_calendar.h"
#include "app/base/config.h"
#include "app/rules/limits.h"
#include "app/api/autoresponder.h"
#include "app/base/settings_check.h"
#include "app/companies/search_job.h"
#include "app/sending/mailer.h"
#include "platform/text.h"

namespace voramo::api {

namespace {
const char* MODES[] = {"dry_run", "approval", "auto"};

bool known_mode(const std::string& m) {
  for (const char* x : MODES)
    if (m == x) return true;
  return false;
}
}  // namespace

Json default_app_settings() {
  Json d = Json::object();
  d["mode"] = "dry_run";
  d["auto_send_enabled"] = false;
  d["priority"] = "email_first";
  d["dedupe_days"] = 90;
  d["form_max_chars"] = 500;
  d["provider"] = "nta_bulk";
  d["sender_profile"] = Json::object();
  Json rate = Json::object();
  rate["daily_limit"] = 50;
  rate["hourly_limit"] = 10;
  rate["interval_seconds"] = 60;
  rate["random_wait_seconds"] = 30;
  rate["working_days"] = Json::array({0, 1, 2, 3, 4});
  rate["working_hours"] = Json::array({9, 18});
  rate["max_retries"] = 2;
  rate["max_consecutive_failures"] = 5;
  rate["per_domain_daily"] = 1;
  d["rate"] = rate;
  // Website reading of searches.
  d["enrich_concurrency"] = search::ENRICH_CONCURRENCY_DEFAULT;
  // Sender disclosure and opt-out routes of outgoing mail.
  d["unsubscribe_url"] = "";
  // The business calendar: the zone working time is judged in, and the company breaks.
  d["timezone"] = calendar::DEFAULT_TIMEZONE;
  Json cal = Json::object();
  cal["holidays"] = true;
  cal["year_end_break"] = true;
  cal["obon_break"] = false;
  d["calendar"] = cal;
  return d;
}

Json _app_settings(models::Session& s) {
  Json doc = default_app_settings();
  const auto stored = models::read_setting(s, "app");
  if (stored && !stored->empty()) {
    const Json parsed = json::loads(*stored, Json());
    if (parsed.is_object()) {
      for (const auto& [k, v] : parsed.items()) doc[k] = v;
    }
  }
  return doc;
}

void save_app_settings(models::Session& s, const Json& document) {
  models::write_setting(s, "app", json::dumps(document));
}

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
  out["app"] = _app_settings(s);
  out["env"] = config::get_settings()->public_dict();
  out["smtp"] = config::smtp_config_status();
  out["log_dir"] = d.log_dir.string();
  out["evidence_dir"] = d.evidence_dir.string();
  out["data_dir"] = d.data_dir.string();
  return Reply::json(out);
}

Reply put_settings(Request& r) {
  Json incoming = r.body["settings"];
  for (const char* secret : {"smtp_password", "openai_api_key", "gbizinfo_token", "password"}) incoming.erase(secret);

  if (incoming.contains("mode")) {
    const Json& m = incoming["mode"];
    // An empty or null mode would be stored and break every reader: refused like an unknown one.
    if (!m.is_string() || !known_mode(m.get<std::string>())) _err(400, "mode は dry_run / approval / auto のいずれかです");
  }
  // Values out of their range are named field by field, so the form can show each beside its input.
  if (const auto faults = settings_check::check_app_settings(incoming); !faults.empty())
    throw ValidationError(faults.entries());
  // A malformed limits section would break every later reader of the document: refuse it here
  // with the reason instead of storing it.
  if (incoming.contains("rate")) {
    try {
      safety::RateConfig::from_dict(incoming["rate"]);
    } catch (const InvalidArgument& e) {
      _err(400, e.what());
    }
  }
  validate_inbox_settings(incoming);
  if (incoming.contains("enrich_concurrency")) {
    const Json& n = incoming["enrich_concurrency"];
    if (!n.is_number_integer() || n.get<long long>() < 1 || n.get<long long>() > search::ENRICH_CONCURRENCY_MAX)
      _err(400, "enrich_concurrency は 1〜" + std::to_string(search::ENRICH_CONCURRENCY_MAX) + " の整数です");
  }
  if (incoming.contains("unsubscribe_url")) {
    const Json& u = incoming["unsubscribe_url"];
    const std::string url = u.is_string() ? text::trim(u.get<std::string>()) : "";
    if (!u.is_null() && !(u.is_string() && (url.empty() || mailer::valid_unsubscribe_url(url))))
      _err(400, "配信停止URLは https:// で始まる500文字以内のURLを指定してください（空欄なら使いません）");
    incoming["unsubscribe_url"] = url;
  }
  try {
    calendar::validate_settings(incoming);
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }
  if (incoming.contains("timezone")) incoming["timezone"] = text::trim(incoming["timezone"].get<std::string>());
  auto s = models::session_scope();
  Json doc = _app_settings(s);
  const bool confirmed = doc.value("auto_send_enabled", Json(false)) == Json(true);
  // Fully automatic sending is switched on only through the typed confirmation, never by a
  // plain settings change; switching it off here is fine.
  if (incoming.contains("auto_send_enabled") && json::is_truthy(incoming["auto_send_enabled"]) && !confirmed)
    _err(400, "完全自動送信は先に『完全自動送信を有効化』の確認が必要です");
  if (incoming.contains("mode") && incoming["mode"] == "auto") {
    const Json enabled = incoming.contains("auto_send_enabled") ? incoming["auto_send_enabled"] : Json(confirmed);
    if (enabled != Json(true)) _err(400, "完全自動送信は先に『完全自動送信を有効化』の確認が必要です");
  }
  for (const auto& [k, v] : incoming.items()) doc[k] = v;
  save_app_settings(s, doc);
  models::audit(s, "settings.update", incoming);
  s.commit();
  return Reply::json(Json{{"app", doc}});
}

Reply enable_auto_send(Request& r) {
  const Json& body = r.body;
  if (!json::is_truthy(body.value("confirm_understood_risks", Json(false))))
    _err(400, "警告内容の確認チェックが必要です");
  const Json t = body.value("confirm_text", Json(""));
  const std::string typed = t.is_string() ? text::trim(t.get<std::string>()) : "";
  if (typed != AUTO_CONFIRM_TEXT)
    _err(400, std::string("確認のため「") + AUTO_CONFIRM_TEXT + "」と正確に入力してください");
  auto s = models::session_scope();
  Json doc = _app_settings(s);
  doc["auto_send_enabled"] = true;
  save_app_settings(s, doc);
  models::audit(s, "settings.enable_auto_send", Json{{"by", "local-user"}});
  s.commit();
  return Reply::json(Json{{"auto_send_enabled", true}});
}

Reply disable_auto_send(Request&) {
  auto s = models::session_scope();
  Json doc = _app_settings(s);
  doc["auto_send_enabled"] = false;
  if (doc.value("mode", Json("")) == "auto") doc["mode"] = "dry_run";
  save_app_settings(s, doc);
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
