// Query-parameter readers of the records screens; a value out of bounds is a 422 answer naming
// the parameter in Japanese.
#pragma once
#include <optional>
#include <string>

#include "app/main/frame.h"
#include "app/schema.h"
#include "platform/text.h"

namespace voramo::api::records_query {

// Throws the same ValidationError shape as body validation, with location ["query", name], so a
// bad query parameter is reported like a bad body field.
[[noreturn]] inline void fault(const std::string& name, const std::string& msg, const std::string& type) {
  schema::Faults f;
  f.add(Json::array({"query", name}), msg, type);
  throw ValidationError(f.entries());
}

inline long long integer(const Request& r, const std::string& name, long long fallback, std::optional<long long> ge,
                         std::optional<long long> le) {
  // An absent parameter yields the fallback. The bounds are inclusive: with ge 1, a value of 0
  // faults and 1 passes.
  const auto raw = r.query(name);
  if (!raw) return fallback;
  long long v = 0;
  if (!text::parse_int(*raw, v)) fault(name, "整数で指定してください", "int_parsing");
  if (ge && v < *ge) fault(name, std::to_string(*ge) + " 以上で指定してください", "greater_than_equal");
  if (le && v > *le) fault(name, std::to_string(*le) + " 以下で指定してください", "less_than_equal");
  return v;
}

inline std::optional<long long> optional_integer(const Request& r, const std::string& name) {
  const auto raw = r.query(name);
  // Unlike integer, a blank or all-space value counts as absent rather than as a parse fault. Any
  // other value must be an integer, with no bounds.
  if (!raw || text::trim(*raw).empty()) return std::nullopt;
  return integer(r, name, 0, std::nullopt, std::nullopt);
}

inline std::optional<bool> boolean(const Request& r, const std::string& name) {
  const auto raw = r.query(name);
  if (!raw) return std::nullopt;
  const std::string v = text::lower_ascii(text::trim(*raw));
  if (v.empty()) return std::nullopt;
  // Matching is case-insensitive after trimming, so " Yes " reads true. Any other word, such as
  // "maybe", is a bool_parsing fault.
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (v == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (v == f) return false;
  fault(name, "true または false で指定してください", "bool_parsing");
}

inline std::string textual(const Request& r, const std::string& name) { return r.query(name).value_or(""); }

}  // namespace voramo::api::records_query
