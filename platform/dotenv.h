// Reader of KEY=VALUE environment files.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voramo::dotenv {

// Lines `KEY=VALUE`, optionally prefixed with `export `; blank lines and lines starting with
// `#` are skipped; a value in single or double quotes loses them (double quotes understand
// \n, \" and \\); an unquoted value loses a trailing ` # comment` and surrounding blanks.
std::vector<std::pair<std::string, std::string>> parse(const std::string& text);
// Loads the file into the process environment. Without `override` a key already set keeps its
// value. A missing or unreadable file loads nothing and gives false.
bool load(const std::string& path, bool override);
// `text` with KEY set to `value` (double-quoted, escaped) on the line that set it last, or on a
// new line at the end; an absent value removes every line that sets KEY. Other lines, comments
// included, stay as they are.
std::string with_value(const std::string& text, const std::string& key, const std::optional<std::string>& value);

}  // namespace voramo::dotenv
