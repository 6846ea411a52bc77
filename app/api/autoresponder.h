// The mailbox endpoints: the autoresponder's status and pass, the reply check, the recorded
// decisions about our mails and the mailbox and periodic-check status.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply get_autoresponder(Request& r);
Reply run_autoresponder(Request& r);
Reply inbox_status(Request& r);
Reply inbox_check(Request& r);
Reply inbox_events(Request& r);

// Checks the mailbox-related members of a settings change; 400 with the reason when malformed.
void validate_inbox_settings(const Json& incoming);

}  // namespace voramo::api
