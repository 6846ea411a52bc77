/*
 * Posts chat requests with retries. options_from_settings reads the base URL and key, and
 * create_chat_completion loops over tries with a fresh HTTP client each time. A retryable status
 * or a connection failure waits and tries again, the wait doubling after each try unless
 * Retry-After sets it. Every other outcome returns the parsed object or throws ChatError. The two
 * atomics let tests shorten time-outs and waits for the whole process.
 */
#include "app/messages/chat_completions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/base/config.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace voramo::chat {

namespace {

// Zero means the ClientOptions defaults apply. They are atomics because options may be built on
// several threads.
std::atomic<long> test_timeout_ms{0};
std::atomic<long> test_backoff_ms{0};

// Bound on an answer; a chat completion of a short message is a few kilobytes.
constexpr size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;
constexpr long MAX_RETRY_AFTER_MS = 60'000;

const char* status_kind(long status) {
  switch (status) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    default: return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

bool retryable(long status) { return status == 429 || status >= 500; }

// Retry-After in seconds (the only form the service sends), or -1.
long retry_after_ms(const http::Response& r) {
  long long seconds = 0;
  const std::string v = r.header("retry-after");
  // Only a non-negative integer counts; a date form or junk gives -1. The value is capped, so
  // Retry-After: 120 waits 60000 ms.
  if (v.empty() || !text::parse_int(v, seconds) || seconds < 0) return -1;
  return static_cast<long>(std::min<long long>(seconds * 1000, MAX_RETRY_AFTER_MS));
}

}  // namespace

void _set_timing_for_tests(long timeout_ms, long backoff_ms) {
  test_timeout_ms = timeout_ms;
  test_backoff_ms = backoff_ms;
}

ClientOptions options_from_settings() {
  ClientOptions o;
  std::string base = text::trim(config::env("OPENAI_BASE_URL"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes were stripped, so appending /chat/completions never gives a double slash. A
  // blank value keeps the default URL.
  if (!base.empty()) o.base_url = base;
  o.api_key = config::get_settings()->openai_api_key();
  if (test_timeout_ms > 0) o.timeout_ms = test_timeout_ms;
  if (test_backoff_ms > 0) o.backoff_ms = test_backoff_ms;
  return o;
}

Json create_chat_completion(const ClientOptions& options, const Json& request) {
  const std::string url = options.base_url + "/chat/completions";
  const std::string payload = json::dumps(request);
  const std::map<std::string, std::string> headers = {
      {"Authorization", "Bearer " + options.api_key},
      {"Accept", "application/json"},
  };

  long wait_ms = options.backoff_ms;
  for (int attempt = 0;; ++attempt) {
    // With max_retries 2, attempts 0 and 1 may retry and attempt 2 is last: three tries in all.
    const bool last = attempt >= options.max_retries;
    long next_wait = wait_ms;
    try {
      http::Options ho;
      ho.user_agent = "Voramo/1.0";
      ho.timeout_ms = options.timeout_ms;
      // The connect time-out is at most 10 s and never longer than the per-try time-out.
      ho.connect_timeout_ms = std::min<long>(10'000, options.timeout_ms);
      // The key must never follow a redirect to another address.
      ho.follow_redirects = false;
      ho.max_bytes = MAX_ANSWER_BYTES;
      http::Client client(ho);
      const http::Response r = client.post(url, payload, "application/json", headers);
      if (r.status >= 200 && r.status < 300) {
        if (r.truncated) throw ChatError("APIResponseValidationError", "OpenAI API の応答が大きすぎます", r.status);
        Json answer = json::loads(r.body, Json());
        if (!answer.is_object())
          throw ChatError("APIResponseValidationError", "OpenAI API の応答を JSON として読めませんでした", r.status);
        return answer;
      }
      ChatError failure(status_kind(r.status), "OpenAI API がエラーを返しました (HTTP " + std::to_string(r.status) + ")",
                        r.status);
      if (last || !retryable(r.status)) throw failure;
      const long hinted = retry_after_ms(r);
      // Retry-After replaces only this wait; wait_ms still doubles. With backoff 500 and a hint of
      // 3 s, the waits are 3000 ms, then 1000 ms.
      if (hinted >= 0) next_wait = hinted;
    } catch (const http::TransportError& e) {
      const bool timed_out = e.kind() == "ConnectTimeout" || e.kind() == "ReadTimeout";
      const bool connection = timed_out || e.kind() == "ConnectError" || e.kind() == "ReadError" ||
                              e.kind() == "TransportError";
      // Other transport kinds fail at once. On the last try, a timeout is reported as
      // APITimeoutError and any other failure as APIConnectionError.
      if (last || !connection) {
        if (timed_out) throw ChatError("APITimeoutError", "OpenAI API の応答がタイムアウトしました");
        throw ChatError("APIConnectionError", "OpenAI API に接続できませんでした (" + e.kind() + ")");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(next_wait));
    wait_ms *= 2;
  }
}

}  // namespace voramo::chat
