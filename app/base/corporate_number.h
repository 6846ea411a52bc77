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

// The key one company is known by wherever companies are told apart (duplicates in a search,
// the per-company lock): its corporate number in the written form above, else its name and
// prefecture joined by "|".
std::string company_key(const std::optional<std::string>& corporate_number, std::string_view name,
                        const std::optional<std::string>& prefecture);

}  // namespace voramo::corpnum
