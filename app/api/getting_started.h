// The getting-started checklist of the start page: each step ticked from what is stored.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply get_getting_started(Request& r);

}  // namespace voramo::api
