// Corporate numbers (法人番号): one written form for every entry point, and the check digit.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace voramo::corpnum {

// Full-width digits become ASCII digits; hyphens, dashes and blanks of any width are removed.
// Nothing else is changed. Empty text (after removal) gives nullopt, never empty text: the
// database admits many absent numbers but only one empty one.
std::optional<std::string> normalize_corporate_number(std::string_view raw);
std::optional<std::string> normalize_corporate_number(const std::optional<std::string>& raw);

// True for 13 ASCII digits whose first digit is the check digit of the other twelve.
bool corporate_number_valid(std::string_view number);

}  // namespace voramo::corpnum
