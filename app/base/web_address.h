// Addresses of web pages taken from outside data (a CSV, a register, a company's own pages):
// only http and https ever reach the database or a link on the screen.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace voramo::web_address {

// An absolute http:// or https:// address with a host and no blanks or control characters.
bool is_web_url(std::string_view text);

// The value when it is such an address, else nullopt (absent stays absent).
std::optional<std::string> only_web(const std::optional<std::string>& value);

}  // namespace voramo::web_address
