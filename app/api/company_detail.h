// One company in full (section 2 and 3's detail view), the user's edits of its contact fields,
// and the background look-up of contacts on the companies' own websites.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply get_company(Request& r);
Reply patch_company(Request& r);
Reply start_company_enrich(Request& r);
Reply company_enrich_state(Request& r);

}  // namespace voramo::api
