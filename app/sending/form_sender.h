// Delivers one message through a company's web contact form in headless Chromium, and leaves
// an evidence folder (full-page screenshots of each stage and meta.json) for every attempt.
// Conservative: it stops for CAPTCHAs, logins, robots.txt refusals and notices refusing sales
// contact, never submits a form it cannot settle, and calls a send a success only when the
// page afterwards says so.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace voramo::formsender {

struct FormPayload {
  std::string company_name;
  std::string name;
  std::string last_name, first_name;  // for forms that ask for them apart; callers leave them empty
  std::string department;
  std::string title;
  std::string email;
  std::string phone;
  std::string subject;
  std::string body;
};

// One field of the form as the page held it after filling (read back from the page).
struct FieldOnPage {
  std::string label;  // as the form labels it
  std::string name;
  std::string value;  // selects: the chosen option's text; radios and checkboxes: "checked" or empty
};

struct FormResult {
  std::string result;  // "success", "dry_run", "review", "unknown" or "failed"
  std::string reason;
  std::string error_ja;
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields_filled;  // in the order filled
  std::string evidence_dir;
  std::vector<std::string> screenshots;  // full paths, in the order taken
  std::string page_message;
  bool permanent = false;  // retrying cannot help
  // Every visible field of the form after filling, in page order; kept in meta.json as evidence
  // of what would have been (or was) sent. Not part of as_dict().
  std::vector<FieldOnPage> fields_on_page;

  // {"result", "reason", "error_ja", "url", "fields_filled", "evidence_dir", "screenshots", "page_message"}
  Json as_dict() const;
};

struct SendOptions {
  bool dry_run = true;
  bool allow_send = false;  // a real submission needs dry_run false and allow_send true
  int timeout_ms = 30000;   // limit of every browser operation
  std::string tag;          // names the evidence folder; the form URL when empty
  // Asked right before every press that may submit (the form's own press and a confirmation
  // page's); false presses nothing and ends the attempt "failed". Empty: always allowed.
  std::function<bool()> may_press;
  // Told as each step of the attempt begins ("robots", "browser", "load", "01_before", ...), for
  // measurements; no result depends on it.
  std::function<void(const char* step)> on_step;
};

// Blocks for one browser session. Throws only when the evidence folder cannot be created.
FormResult send_form(const std::string& url, const FormPayload& payload, const SendOptions& options = {});

// Static check of page markup: {"safe", "issues", "has_form", "has_textarea"}.
Json analyze_form(const std::string& html);

}  // namespace voramo::formsender
