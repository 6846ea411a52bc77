// Records and status: health, runs, history and its CSV, dashboard, audit trail, backup, evidence.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply health(Request& r);
Reply list_runs(Request& r);
Reply get_run(Request& r);
Reply get_history(Request& r);
Reply export_history(Request& r);
Reply get_dashboard(Request& r);
Reply get_dashboard_daily(Request& r);
Reply get_audit_logs(Request& r);
Reply get_desktop_users(Request& r);
Reply post_backup(Request& r);
Reply get_evidence(Request& r);

}  // namespace voramo::api
