/*
 * Reports and starts the one-time Chromium installation: the status joins browser_setup's state
 * with the executable, its kind and any current install job, and installing starts a job only when
 * no Chromium is available.
 */
#include "app/api/browser.h"

#include "app/sending/browser_setup.h"
#include "app/base/models.h"

namespace voramo::api {

Reply browser_status(Request&) {
  Json out = browser_setup::status();
  // Which Chromium is used and where, so a ready state never points only at an empty folder.
  const auto exe = browser_setup::chromium_executable();
  out["executable"] = exe ? Json(*exe) : Json(nullptr);
  out["executable_kind"] = browser_setup::executable_kind();
  if (const auto job = browser_setup::InstallJob::current()) {
    Json j = job->as_dict();
    // A failed job also carries a reason derived from its error text.
    if (j.value("state", "") == "failed") j["reason"] = browser_setup::failure_reason(j.value("error", ""));
    out["job"] = std::move(j);
  }
  return Reply::json(out);
}

Reply browser_install(Request&) {
  // Nothing is started or audited when Chromium is already present.
  if (browser_setup::chromium_available())
    return Reply::json(Json{{"state", "done"}, {"message", "すでに導入済みです。"}});
  const auto job = browser_setup::InstallJob::start_if_needed();
  auto s = models::session_scope();
  // The install request is audited and committed before the job's state is answered.
  models::audit(s, "browser.install", Json::object());
  s.commit();
  return Reply::json(job->as_dict());
}

}  // namespace voramo::api
