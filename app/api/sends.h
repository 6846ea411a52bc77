// Direct sends to one company (mail or contact form, dry run or real), the fresh verdict shown
// before such a send, and the SMTP test mail to the operator's own address.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

// POST /api/send/email
Reply send_email(Request& r);
// POST /api/send/form
Reply send_form_direct(Request& r);
// GET /api/send/verdict?company_id=N: the company and its verdict as a send would judge it now.
Reply send_verdict(Request& r);
// POST /api/send/smtp-test
Reply send_smtp_test(Request& r);

}  // namespace voramo::api
