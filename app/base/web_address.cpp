/*
 * Accepts only absolute http or https addresses with a non-empty host and no blanks or control
 * bytes; only_web passes such a value through and turns anything else, or an absent value, into
 * nullopt.
 */
#include "app/base/web_address.h"

namespace voramo::web_address {

namespace {

// Lowercases only the text's ASCII letters, so `prefix` must already be lowercase.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_url(std::string_view v) {
  size_t rest = 0;
  if (starts_with_ci(v, "https://")) rest = 8;
  else if (starts_with_ci(v, "http://")) rest = 7;
  else return false;
  for (unsigned char ch : v)
    if (ch <= ' ' || ch == 0x7F) return false;
  std::string_view host = v.substr(rest);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  return !host.empty() && host != "[]";
}

std::optional<std::string> only_web(const std::optional<std::string>& value) {
  if (value && is_web_url(*value)) return value;
  return std::nullopt;
}

}  // namespace voramo::web_address
