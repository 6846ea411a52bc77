// Status and one-time installation of the browser that contact forms need.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply browser_status(Request& r);
Reply browser_install(Request& r);

}  // namespace voramo::api
