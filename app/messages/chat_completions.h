// A small client of the OpenAI chat-completions API over platform/http_client.
//
// One call per request, each with its own connection; safe to use from several threads. The API
// key goes only into the Authorization header: it never appears in an error text or a log line.
#pragma once
#include <string>

#include "app/base/errors.h"
#include "platform/json.h"

namespace voramo::chat {

// A failed call. kind() is a stable short name: APITimeoutError, APIConnectionError,
// BadRequestError, AuthenticationError, PermissionDeniedError, NotFoundError,
// UnprocessableEntityError, RateLimitError, InternalServerError, APIStatusError,
// APIResponseValidationError.
class ChatError : public Error {
 public:
  ChatError(std::string kind, const std::string& message, long status = 0)
      : Error(message), kind_(std::move(kind)), status_(status) {}
  const char* kind() const noexcept override { return kind_.c_str(); }
  long status() const { return status_; }

 private:
  std::string kind_;
  long status_;
};

inline constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct ClientOptions {
  std::string base_url = DEFAULT_BASE_URL;
  std::string api_key;
  long timeout_ms = 60'000;  // per try
  int max_retries = 2;       // further tries after the first
  long backoff_ms = 500;     // first wait between tries; doubles each time
};

// Options from the configuration: OPENAI_BASE_URL (default the vendor's address) and the key.
ClientOptions options_from_settings();

// POSTs the request to {base_url}/chat/completions and returns the parsed answer. Connection
// failures, time-outs, 429 and 5xx answers are tried again; anything else fails at once.
Json create_chat_completion(const ClientOptions& options, const Json& request);

// Tests shorten the per-try time-out and the waits between tries; 0 keeps the defaults.
void _set_timing_for_tests(long timeout_ms, long backoff_ms);

}  // namespace voramo::chat
