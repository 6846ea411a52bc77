/*
 * Serves the browser screen: the status reply merges in any current install job, and the install
 * request either reports Chromium as present or starts a job and records an audit entry.
 */
#include "app/main/browser_api.h"

#include "app/browser_setup.h"
#include "app/models.h"

namespace voramo::api {

Reply browser_status(Request&) {
  Json out = browser_setup::status();
  if (const auto job = browser_setup::InstallJob::current()) out["job"] = job->as_dict();
  return Reply::json(out);
}

Reply browser_install(Request&) {
  // When Chromium is already installed, the reply is done at once, with no job started and no
  // audit entry written.
  if (browser_setup::chromium_available())
    return Reply::json(Json{{"state", "done"}, {"message", "すでに導入済みです。"}});
  const auto job = browser_setup::InstallJob::start_if_needed();
  auto s = models::session_scope();
  models::audit(s, "browser.install", Json::object());
  s.commit();
  return Reply::json(job->as_dict());
}

}  // namespace voramo::api
