// Campaign endpoints: create, list, detail, dry run, approval, execution, stop, the emergency
// stop, and a person's edit of one target's message.
#pragma once
#include "app/api/frame.h"
#include "app/base/models.h"

namespace voramo::api {

extern const validation::Schema TargetEdit;
extern const validation::Schema ToApproval;

Reply create_campaign(Request& r);
Reply list_campaigns(Request& r);
Reply campaign_detail(Request& r);
Reply dry_run_campaign(Request& r);
Reply approve_campaign(Request& r);
Reply execute_campaign(Request& r);
Reply stop_campaign(Request& r);
Reply campaign_to_approval(Request& r);
Reply campaign_targets(Request& r);
Reply campaign_progress(Request& r);
Reply edit_target(Request& r);
Reply emergency_stop(Request& r);
Reply emergency_stop_clear(Request& r);
Reply emergency_state(Request& r);

// The run object, as campaign details and the records answer it.
Json run_dict(const models::Run& run);

}  // namespace voramo::api
