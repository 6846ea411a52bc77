// Direct sends and diagnostics: the SMTP test mail to the operator's own address.
#pragma once
#include "app/main/frame.h"

namespace voramo::api {

// POST /api/send/smtp-test
Reply send_smtp_test(Request& r);

}  // namespace voramo::api
