// Reading back the SMTP test mail from the user's own mailbox to show what the receiving server
// concluded about it: the Authentication-Results field (RFC 8601) with its spf, dkim and dmarc
// results. DKIM can only be judged this way; when the mailbox is not configured, the mail has
// not arrived, or the server writes no such field, the answer says so plainly.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace voramo::inbox {

struct AuthResult {
  std::string method;  // "spf", "dkim", "dmarc", ... (lower case)
  std::string result;  // "pass", "fail", ... (lower case)
  std::string detail;  // the properties written after it ("header.d=example.jp"), comments left out
};
struct AuthenticationResults {
  std::string authserv_id;  // the receiving server that wrote it
  std::vector<AuthResult> results;
  // The result of a method: "pass" when any entry of it passed, else its first; empty when absent.
  std::string of(std::string_view method) const;
};
// One Authentication-Results field value; nullopt when it is not one.
std::optional<AuthenticationResults> parse_authentication_results(std::string_view value);

// Japanese word of a result ("pass" -> "合格").
std::string result_label(std::string_view result);

enum class ReadBackState { Found, NoField, NotArrived, NotConfigured, Failed };
const char* to_code(ReadBackState s);  // "found", "no_field", "not_arrived", "not_configured", "failed"

struct ReadBack {
  ReadBackState state = ReadBackState::Failed;
  std::string folder;  // where the mail lies
  AuthenticationResults results;
  std::string text;  // Japanese

  // {"state", "text", "folder", "authserv_id", "spf", "dkim", "dmarc", "results": [{"method",
  //  "result", "label", "detail"}]}.
  Json as_dict() const;
};

// Whether the text can be a Message-ID to search for ("<...>", printable, no quotes).
bool searchable_message_id(std::string_view id);

// Looks for the mail with that Message-ID in the configured folder and the extra folder of the
// mailbox check (a spam folder), read-only. Network work: call with no transaction open.
// Throws InvalidArgument for an id searchable_message_id refuses.
ReadBack read_back(const std::string& message_id);

}  // namespace voramo::inbox
