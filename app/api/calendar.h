// The business calendar and the reason codes, for the user interface.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

// GET /api/calendar/non-working?from=YYYY-MM-DD&days=N: the days on which nothing is sent.
Reply non_working_days(Request& r);
// GET /api/reason-codes: every reason code with its Japanese label.
Reply reason_codes(Request& r);

}  // namespace voramo::api
