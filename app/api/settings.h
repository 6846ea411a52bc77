// The application settings document and its endpoints.
#pragma once
#include "app/api/frame.h"
#include "app/base/models.h"

namespace voramo::api {

inline constexpr const char* AUTO_CONFIRM_TEXT = "完全自動送信を有効にします";

// A fresh copy of the defaults.
Json default_app_settings();
// Defaults with the stored document laid over them (top level only); read anew every time.
Json _app_settings(models::Session& s);
void save_app_settings(models::Session& s, const Json& document);

extern const validation::Schema SettingsUpdate;
extern const validation::Schema AutoSendEnable;

Reply get_settings(Request& r);
Reply put_settings(Request& r);
Reply enable_auto_send(Request& r);
Reply disable_auto_send(Request& r);
Reply logs_path(Request& r);

}  // namespace voramo::api
