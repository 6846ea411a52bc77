/*
 * Byte-string helpers for UTF-8 text. utf8_next decodes one code point and turns each malformed
 * byte into U+FFFD while advancing one byte; the length, prefix, validity, sanitizing, trimming,
 * lowering and space-removal routines all walk the string through it. Case mapping past ASCII and
 * NFKC normalization go to ICU. Splitting, joining, replacing, integer parsing, formatting,
 * thousands separators and percent coding work on bytes alone.
 */
#include "platform/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdlib>

namespace voramo::text {

// Requires i < s.size(). Any failure advances one byte, so the next call resynchronizes. For
// "\xC3(", C3 wants a continuation byte, '(' is not one, so U+FFFD comes back with i on '(', which
// then decodes normally.
char32_t utf8_next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut short by the end of the string is invalid too.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Picks the 1- to 4-byte form by range. For example, U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 =
// A9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    utf8_next(s, i);
    ++n;
  }
  return n;
}

// Never cuts a valid sequence: for "héllo" with n = 2, it stops after the two bytes of é, giving
// three bytes.
std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
  return std::string(s.substr(0, i));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t cp = utf8_next(s, i);
    // A decode error always advances exactly one byte. So a U+FFFD spanning three bytes can only
    // be the genuine EF BF BD encoding, which counts as valid.
    if (cp == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t cp = utf8_next(s, i);
    // Valid sequences are copied as they were, and a genuine U+FFFD re-encodes to the same bytes.
    // Each malformed byte becomes the three bytes of U+FFFD.
    if (cp < 0x80 || cp != 0xFFFD) {
      out.append(s.substr(before, i - before));
    } else {
      utf8_append(out, cp);
    }
  }
  return out;
}

// Covers tab through CR, the separators 0x1C–0x1F, NEL, the no-break spaces and U+2000–U+200A, but
// not U+200B.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end) {
    size_t i = begin;
    if (!is_space(utf8_next(s, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Steps back over continuation bytes to a candidate lead byte. Trimming stops unless that byte
    // decodes to a space ending exactly at `end`, so a stray trailing byte stays.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_space(utf8_next(s, i)) || i != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // All-whitespace input returns empty before find_last_not_of could give npos.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t before = i;
    const char32_t cp = utf8_next(s, i);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (cp == 0xFFFD && i - before == 1) {
      out.push_back(s[before]);
    } else {
      // u_tolower maps one code point to one, so the code point count never changes; U+0130
      // becomes a plain i.
      utf8_append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
  }
  return out;
}

std::string nfkc(std::string_view s) {
  // Sanitized first so ICU sees only well-formed UTF-8. If ICU cannot supply or run the
  // normalizer, the sanitized text comes back unnormalized.
  const std::string valid = utf8_sanitize(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || !n) return valid;
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  const icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return valid;
  std::string result;
  out.toUTF8String(result);
  return result;
}

// substr clamps, so a prefix longer than s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Otherwise n separators yield n+1 parts: "a,,b" split by "," gives "a", "", "b", and an empty s
  // gives one empty part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // Matches are replaced left to right without overlap: "aaa" with "aa" replaced by "b" gives
  // "ba".
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool parse_int(std::string_view s, long long& out) {
  const std::string t = trim(s);
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    // Checks before multiplying. With v = 922337203685477580 and the digit 8, (LLONG_MAX - 8) / 10
    // is 922337203685477579, so "9223372036854775808" is rejected, while the digit 7 still fits.
    if (v > (9223372036854775807LL - (t[i] - '0')) / 10) return false;
    v = v * 10 + (t[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace voramo::text

namespace voramo::text {

// %s and %d both insert the next argument unchanged, and %% gives one %. Any other % sequence, or
// a trailing %, is copied literally. Placeholders past the last argument produce nothing, so
// "%s-%s" with {"a"} gives "a-".
std::string format_impl(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char c = pattern[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (c == 's' || c == 'd') {
        if (next < args.size()) out.append(args[next++]);
        ++i;
        continue;
      }
    }
    out.push_back(pattern[i]);
  }
  return out;
}

std::string remove_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII fast path: most of a page is markup.
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Malformed bytes decode to U+FFFD, which is not a space, so they are kept.
    const size_t start = i;
    const char32_t cp = utf8_next(s, i);
    if (!is_space(cp)) out.append(s.substr(start, i - start));
  }
  return out;
}

std::string with_commas(long long v) {
  const std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it, except right
    // after the minus sign: -1234567 gives "-1,234,567".
    if (i && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Each byte is handled alone, so é (C3 A9) becomes "%C3%A9". Letters, digits, the characters _ .
  // - ~ and any byte in `keep` pass through unchanged.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is copied literally, so "%2G" and a trailing "%4" stay
    // as they are.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace voramo::text
