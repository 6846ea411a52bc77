// UTF-8 text helpers. Every length, cut and count of the system is in code points.
#pragma once
#include <cstdint>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::text {

// Number of code points; invalid bytes count one each.
size_t utf8_length(std::string_view s);
// The first n code points of s.
std::string utf8_prefix(std::string_view s, size_t n);
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD and advance one byte.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
// Replaces every invalid byte sequence by U+FFFD so the result is valid UTF-8.
std::string utf8_sanitize(std::string_view s);
bool utf8_valid(std::string_view s);

// Unicode white space (as Python's str.isspace), including U+3000.
bool is_space(char32_t cp);
// Trims Unicode white space at both ends.
std::string trim(std::string_view s);
// The text without any Unicode white space (Japanese pages break sentences across lines).
std::string remove_spaces(std::string_view s);
std::string trim_ascii(std::string_view s);
// ASCII lower-casing; other bytes are left as they are.
std::string lower_ascii(std::string_view s);
// Unicode simple lower-casing (full-width Ａ becomes ａ).
std::string lower(std::string_view s);
// Unicode NFKC: full-width Latin and digits become ASCII, half-width katakana full-width, the
// compatibility forms (㈱, ①) their plain letters. Invalid bytes become U+FFFD first.
std::string nfkc(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Parses a decimal integer with optional sign and surrounding white space.
bool parse_int(std::string_view s, long long& out);
// 1234567 -> "1,234,567".
std::string with_commas(long long v);

// Every byte but ASCII letters, digits, "-._~" and those in `keep` as %XX (upper-case hex).
std::string percent_encode(std::string_view s, std::string_view keep = {});
// "%XX" becomes its byte; anything else (a lone "%", "+") stays as it is.
std::string percent_decode(std::string_view s);
// The value of one hexadecimal digit, -1 for any other character.
int hex_value(char c);

}  // namespace voramo::text

namespace voramo::text {

// printf-like "%s"/"%d" substitution in order of the arguments (both take any argument);
// "%%" is a percent sign. Booleans read True/False, as the log lines show them.
inline std::string to_text(const std::string& v) { return v; }
inline std::string to_text(std::string_view v) { return std::string(v); }
inline std::string to_text(const char* v) { return v ? v : ""; }
inline std::string to_text(bool v) { return v ? "True" : "False"; }
inline std::string to_text(char v) { return std::string(1, v); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string to_text(T v) {
  return std::to_string(v);
}

std::string format_impl(std::string_view pattern, const std::vector<std::string>& args);

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return format_impl(pattern, std::vector<std::string>{to_text(args)...});
}

}  // namespace voramo::text
