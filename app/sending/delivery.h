// The delivery of one message, shared by every sender of a company's message (the campaign
// runner and the direct sends): the channel called (mail or contact form, with the form's
// values taken from the sender profile), and its outcome written into the send-result row in
// one way (result, error texts in Japanese, message id, account, evidence).
//
// A sender first asks the decision section (send_journal.h) and, for a real send, delivers
// only when it opened a row; the delivery then runs here, outside the section. A form re-reads
// the emergency stop right before each press that may submit it.
#pragma once
#include <exception>
#include <functional>
#include <string>

#include "app/base/models.h"
#include "app/messages/profile.h"
#include "app/sending/form_sender.h"
#include "platform/json.h"

namespace voramo::delivery {

// The message, where it goes and how.
struct Letter {
  std::string method;       // "email" or "form"
  std::string destination;  // the mail address or the form URL
  std::string subject, body;
};

struct Options {
  bool dry_run = true;
  generator::SenderProfile profile;  // the form's values and the form send's account
  std::string unsubscribe_url;       // mail: the one-click unsubscribe address, if any
  std::string tag;                   // form: names the evidence folder (the company's name)
  int form_timeout_ms = formsender::SendOptions{}.timeout_ms;
};

// What one attempt at the channel gave.
struct Attempt {
  std::string result;  // "success", "dry_run", "review", "unknown" or "failed"
  std::string error, error_ja, message_id, account, evidence_dir, page_message;
  Json form;  // the whole form result object (form only), null for a mail
  bool permanent = false;
};

// How a row keeps a form's evidence: the page's message alone (campaign runs), or the whole
// form result object (direct sends, whose screen shows it again).
enum class Evidence { PageMessage, WholeForm };

// A send-result row for the letter to the company, before its delivery (no run, no result).
models::SendResult draft_row(const models::Company& company, const Letter& letter);

// The form's values from the sender profile; split names stay empty.
formsender::FormPayload form_payload(const generator::SenderProfile& profile, const std::string& subject,
                                     const std::string& body);

// Delivers (or, in a dry run, rehearses) one letter. Throws only what the channel throws:
// SmtpNotConfigured and a folder that cannot be made before anything leaves the computer,
// anything else possibly during the delivery (see `record_error`).
Attempt deliver(const Letter& letter, const Options& options);

// The attempt's outcome written into the row (not stored): result, error, the Japanese error
// (the channel's, else the humanised error for a result that is not a success), message id,
// account, evidence folder and evidence json.
void record(models::SendResult& row, const Attempt& attempt, Evidence evidence);

// A delivery that threw: "failed" when nothing can have left the computer (settings missing,
// evidence folder refused), "unknown" otherwise. Written into the row (not stored).
void record_error(models::SendResult& row, const std::exception& e);
// Whether that exception came before anything could leave the computer.
bool failed_before_sending(const std::exception& e);

}  // namespace voramo::delivery
