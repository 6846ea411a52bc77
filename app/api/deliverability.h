// Deliverability: the sender domain's DNS records (SPF, DMARC, MX) beside the SMTP test, the
// receiving server's verdict on the test mail, whether companies' mail domains can receive
// mail at all, and the hard-bounce pause with its confirmation.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

extern const validation::Schema TestMailResultsRequest;  // POST /api/deliverability/test-mail-results
extern const validation::Schema MailCheckRequest;        // POST /api/companies/mail-check
extern const validation::Schema BounceResumeRequest;     // POST /api/deliverability/bounces/resume

Reply get_sender_domain(Request& r);
Reply check_sender_domain(Request& r);
Reply test_mail_results(Request& r);
Reply check_company_mail(Request& r);
Reply get_bounces(Request& r);
Reply resume_after_bounces(Request& r);

}  // namespace voramo::api
