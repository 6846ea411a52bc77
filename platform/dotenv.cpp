/*
 * Reads and edits KEY=VALUE environment files as text. parse turns text into key and value pairs
 * in file order, keeping duplicate keys. load passes those pairs to setenv, skipping keys already
 * set unless override is given. with_value rewrites a file's lines, using key_of to find the lines
 * that set a key and quoted to write the new value in the double-quoted form parse understands.
 */
#include "platform/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace voramo::dotenv {

std::vector<std::pair<std::string, std::string>> parse(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // Only the first line may start with the three bytes with_value treats as a byte-order mark.
    // They are dropped so the first key is read without them.
    if (first && text::starts_with(line, "\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = text::trim_ascii(line);
    if (t.empty() || t[0] == '#') continue;
    if (text::starts_with(t, "export ")) t = text::trim_ascii(t.substr(7));
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim_ascii(t.substr(0, eq));
    std::string value = text::trim_ascii(t.substr(eq + 1));
    if (key.empty()) continue;
    // Reads up to the first unescaped quote; \n and \t become newline and tab, and any other
    // escaped character stays as itself. Text after the closing quote is dropped, so "a\"b" # x
    // gives a"b.
    if (value.size() >= 2 && value.front() == '"' && value.find('"', 1) != std::string::npos) {
      std::string v;
      for (size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < value.size()) {
          const char n = value[++i];
          v.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
        } else {
          v.push_back(c);
        }
      }
      value = v;
    } else if (value.size() >= 2 && value.front() == '\'' && value.find('\'', 1) != std::string::npos) {
      // Single quotes keep the text literally up to the next quote, with no escapes.
      value = value.substr(1, value.find('\'', 1) - 1);
    } else {
      // Only a '#' preceded by a space starts a comment, so KEY=a#b keeps a#b while KEY=a #b gives
      // a.
      const auto hash = value.find(" #");
      if (hash != std::string::npos) value = text::trim_ascii(value.substr(0, hash));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool load(const std::string& path, bool override) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  for (const auto& [k, v] : parse(ss.str())) {
    // getenv is non-null for a variable set even to empty text, so without override an empty
    // variable also keeps its value.
    if (!override && std::getenv(k.c_str()) != nullptr) continue;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  return true;
}

namespace {

// The key a line sets, or empty text for a blank, comment or malformed line.
std::string key_of(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string t = text::trim_ascii(line);
  if (t.empty() || t[0] == '#') return {};
  // Applies the same comment, export and '=' rules as parse, so both agree on which key a line
  // sets. The value does not matter here.
  if (text::starts_with(t, "export ")) t = text::trim_ascii(t.substr(7));
  const auto eq = t.find('=');
  return eq == std::string::npos ? std::string() : text::trim_ascii(t.substr(0, eq));
}

// Backslash-escapes quotes and backslashes and writes a newline as \n, so a"b becomes "a\"b".
// Other bytes, tabs and carriage returns included, go in as they are.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string with_value(const std::string& text, const std::string& key, const std::optional<std::string>& value) {
  // A byte-order mark belongs to the file, not to the key on its first line: without this the
  // key there was never found, and a second line setting it was added (the first one wins).
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text::starts_with(text, kBom);
  std::vector<std::string> lines;
  std::istringstream in(bom ? text.substr(kBom.size()) : text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // last is the index of the final line setting key, or -1. The loop below drops every earlier
  // such line and rewrites that one in place, or drops it too when value is absent.
  long last = -1;
  for (size_t i = 0; i < lines.size(); ++i)
    if (key_of(lines[i]) == key) last = static_cast<long>(i);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (key_of(lines[i]) != key) out.push_back(lines[i]);
    else if (value && static_cast<long>(i) == last) out.push_back(key + "=" + quoted(*value));
  }
  if (value && last < 0) out.push_back(key + "=" + quoted(*value));
  std::string joined = bom ? std::string(kBom) : std::string();
  // Every output line ends in "\n", including the last, even when the input had no final newline.
  for (const auto& l : out) joined += l + "\n";
  return joined;
}

}  // namespace voramo::dotenv
