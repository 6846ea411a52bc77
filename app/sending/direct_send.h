// Direct sends: one company contacted by mail or through its contact form at the user's own
// request (dry run or real), recorded as a one-off run with one send result; and the SMTP test
// mail to the operator's own address. Refusals are ApiError with their status and Japanese text
// (and reason code); nothing of a refused request is stored.
//
// The quick checks below answer in their fixed order before anything is done; every real send
// then passes the decision section, which reads everything again and has the last word.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace voramo::direct {

struct Request {
  long long company_id = 0;
  std::string subject, body;
  bool dry_run = true;
  std::optional<long long> campaign_id;
  // The user confirmed that the company may receive it twice (an earlier send to it was never
  // confirmed).
  bool confirm_duplicate_risk = false;
};

struct MailOutcome {
  std::string result, message_id, error_ja;
  std::vector<std::string> warnings;  // what a real send would refuse, for a dry run
};

MailOutcome send_email(const Request& request);
// The form result object.
Json send_form(const Request& request);

// The test mail to an address the operator owns; the mailer's result.
struct TestOutcome {
  std::string result, error_ja, message_id;
};
TestOutcome smtp_test(const std::string& to_address, bool confirmed_owned);

}  // namespace voramo::direct
