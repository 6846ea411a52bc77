// JSON helpers over nlohmann/json. Objects keep their insertion order wherever it is specified.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace voramo {

using Json = nlohmann::ordered_json;

namespace json {

// Compact text, non-ASCII characters kept as they are; invalid UTF-8 is replaced, never thrown.
std::string dumps(const Json& value);
// Text with a blank after each "," and ":" between items (the form Python's json.dumps writes).
std::string dumps_spaced(const Json& value);
// Tolerant reader: absent, empty or malformed text gives `fallback`.
Json loads(std::string_view raw, const Json& fallback = Json::object());
// Strict parse; throws nlohmann::json::parse_error.
Json parse(std::string_view raw);

// Member access that never throws: absent or of another type gives the fallback.
std::string get_string(const Json& obj, const char* key, const std::string& fallback = "");
bool is_truthy(const Json& v);

}  // namespace json
}  // namespace voramo
