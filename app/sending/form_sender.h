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

  // {"result", "reason", "error_ja", "url", "fields_filled", "evidence_dir", "screenshots", "page_message"}
  Json as_dict() const;
};

struct SendOptions {
  bool dry_run = true;
  bool allow_send = false;  // a real submission needs dry_run false and allow_send true
  int timeout_ms = 30000;   // limit of every browser operation
  std::string tag;          // names the evidence folder; the form URL when empty
  // Asked right before each press that may submit the form; false: nothing is pressed and the
  // attempt ends "failed" (the emergency stop was pulled meanwhile). Unset: always pressed.
  std::function<bool()> may_press;
};

// Blocks for one browser session. Throws only when the evidence folder cannot be created.
FormResult send_form(const std::string& url, const FormPayload& payload, const SendOptions& options = {});

// Static check of page markup: {"safe", "issues", "has_form", "has_textarea"}.
Json analyze_form(const std::string& html);

}  // namespace voramo::formsender
