// The application settings document and its endpoints.
#pragma once
#include "app/api/frame.h"
#include "app/base/models.h"
#include "app/base/app_settings.h"

namespace voramo::api {

extern const validation::Schema SettingsUpdate;
extern const validation::Schema AutoSendEnable;

Reply get_settings(Request& r);
Reply put_settings(Request& r);
Reply enable_auto_send(Request& r);
Reply disable_auto_send(Request& r);
Reply logs_path(Request& r);

}  // namespace voramo::api
