// Reader of KEY=VALUE environment files.
#pragma once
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

}  // namespace voramo::dotenv
