// Section 10's connection settings (SMTP, IMAP, gBizINFO, chat API): what is set, and saving it.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply get_connections(Request& r);
Reply put_connections(Request& r);

}  // namespace voramo::api
