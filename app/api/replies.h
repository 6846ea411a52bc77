// The replies endpoints: the list with its filters, one reply, the reply rate and the to-do
// list of the dashboard, a campaign's replies, a company's thread, and the user's marks.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

extern const validation::Schema ReplyHandled;  // POST /api/replies/{id}/handled
extern const validation::Schema ReplyClassChange;  // POST /api/replies/{id}/class

Reply list_replies(Request& r);
Reply replies_overview(Request& r);
Reply get_reply(Request& r);
Reply mark_reply_handled(Request& r);
Reply change_reply_class(Request& r);
Reply campaign_replies(Request& r);
Reply company_thread(Request& r);

}  // namespace voramo::api
