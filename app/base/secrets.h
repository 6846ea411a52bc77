// What counts as a secret, and masking it: every log line and audit detail passes `redact`.
// Knows nothing of files or loggers, so configuration and logging can both use it.
#pragma once
#include <string>
#include <string_view>

#include "platform/json.h"

namespace voramo::secrets {

inline constexpr const char* MASK = "***";

// A copy with secrets masked: values under secret-named keys, the secret environment values,
// remembered secrets and key-like runs.
Json redact(const Json& value);
std::string redact(std::string_view text);
// A secret read from somewhere other than the environment (the credential store): masked by
// `redact` from now on, like the environment's.
void remember(std::string_view value);

}  // namespace voramo::secrets
