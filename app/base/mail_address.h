// The shape of a mail address, the one definition every reader and check uses.
#pragma once
#include <string_view>

#include "platform/regex.h"

namespace voramo::mail_address {

// A mail address anywhere in a text (ASCII only).
inline constexpr const char* PATTERN = "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}";
// PATTERN compiled; safe from any thread.
const Regex& regex();
// The whole text is one address.
bool is_valid(std::string_view text);

}  // namespace voramo::mail_address
