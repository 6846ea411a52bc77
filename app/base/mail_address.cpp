/*
 * Compiles PATTERN once, in ASCII mode, on first use. is_valid requires the whole text to match.
 */
#include "app/base/mail_address.h"

namespace voramo::mail_address {

const Regex& regex() {
  static const Regex re(PATTERN, Regex::kAscii);
  return re;
}

bool is_valid(std::string_view text) { return regex().full_match(text).has_value(); }

}  // namespace voramo::mail_address
