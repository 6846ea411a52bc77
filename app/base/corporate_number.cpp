/*
 * Brings corporate numbers typed in any width to one ASCII form, checks their check digit, and
 * builds the key that tells companies apart. company_key goes through normalize_corporate_number,
 * so a number written with full-width digits or dashes and the same number in ASCII give the same
 * key.
 */
#include "app/base/corporate_number.h"

#include "platform/text.h"

namespace voramo::corpnum {

namespace {

bool is_dash(char32_t cp) {
  switch (cp) {
    case U'-': case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2015':
    case U'\u2212': case U'\uFF0D': case U'\u30FC': case U'\uFF70':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> normalize_corporate_number(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    const size_t start = i;
    const char32_t cp = text::utf8_next(raw, i);
    // Full-width digits map by their offset from U+FF10, so U+FF13 becomes '3'.
    if (cp >= U'\uFF10' && cp <= U'\uFF19') {
      out.push_back(static_cast<char>('0' + (cp - U'\uFF10')));
    } else if (!is_dash(cp) && !text::is_space(cp)) {
      // Any other code point is copied as its original bytes, from start to i, not re-encoded.
      out.append(raw.substr(start, i - start));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_corporate_number(const std::optional<std::string>& raw) {
  return raw ? normalize_corporate_number(std::string_view(*raw)) : std::nullopt;
}

bool corporate_number_valid(std::string_view n) {
  if (n.size() != 13) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  // Check digit = 9 - (sum of the base digits, weighted 1 and 2 alternately from the lowest
  // digit, modulo 9).
  int sum = 0;
  for (int pos = 1; pos <= 12; ++pos) {
    const int digit = n[13 - pos] - '0';
    sum += digit * (pos % 2 == 1 ? 1 : 2);
  }
  // The check digit is 9 minus a remainder of 0 to 8, so it is 1 to 9 and never 0. For example,
  // base digits 000000000001 give sum 1, so 8000000000001 is valid.
  return n[0] - '0' == 9 - sum % 9;
}

std::string company_key(const std::optional<std::string>& corporate_number, std::string_view name,
                        const std::optional<std::string>& prefecture) {
  // The number is only normalized here, not validated, so any non-empty text left after removal
  // becomes the key.
  if (const auto number = normalize_corporate_number(corporate_number)) return *number;
  return std::string(name) + "|" + prefecture.value_or("");
}

}  // namespace voramo::corpnum
