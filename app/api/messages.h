// The message preview: writes the message a company would get, without storing it.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply generate_message(Request& r);

}  // namespace voramo::api
