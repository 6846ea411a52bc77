// The few named kinds of failure. Each carries a Japanese message and a kind name.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/json.h"

namespace voramo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VORAMO_ERROR_KIND(Name)                                           \
  class Name : public Error {                                             \
   public:                                                                \
    using Error::Error;                                                   \
    const char* kind() const noexcept override { return #Name; }          \
  }

VORAMO_ERROR_KIND(InvalidArgument);
VORAMO_ERROR_KIND(ProviderUnavailable);
VORAMO_ERROR_KIND(DryRunViolation);
VORAMO_ERROR_KIND(SmtpNotConfigured);

#undef VORAMO_ERROR_KIND

// A refusal of the HTTP API: answered as {"detail": detail} with the status.
class ApiError : public Error {
 public:
  ApiError(int status, const std::string& detail) : Error(detail), status_(status), detail_(detail) {}
  ApiError(int status, Json detail) : Error(json::dumps(detail)), status_(status), detail_(std::move(detail)) {}
  // With a stable reason code, answered beside the detail as {"detail", "code"}.
  ApiError(int status, const std::string& detail, std::string code)
      : Error(detail), status_(status), detail_(detail), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "HTTPException"; }
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  Json detail_;
  std::string code_;
};

// A request body or query that does not fit its schema: answered 422 with the entries.
class ValidationError : public Error {
 public:
  explicit ValidationError(Json entries) : Error("validation failed"), entries_(std::move(entries)) {}
  const char* kind() const noexcept override { return "RequestValidationError"; }
  const Json& entries() const { return entries_; }

 private:
  Json entries_;  // list of {"loc": [...], "msg": text, "type": text}
};

// The kind name of any error: ours name themselves, others by their type without namespace.
std::string error_kind(const std::exception& e);

}  // namespace voramo
