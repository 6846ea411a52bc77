/*
 * Serializes and reads JSON with nlohmann's ordered type: compact text, a spaced form built by
 * walking containers by hand, a tolerant and a strict reader, and accessors that fall back instead
 * of throwing.
 */
#include "platform/json.h"

namespace voramo::json {

std::string dumps(const Json& value) {
  // Indent -1 gives one line, ensure_ascii false keeps UTF-8 as written, and the replace handler
  // puts U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// Keys go through Json(k) so they come out quoted and escaped, and scalars use the compact dump,
// so {"a":[1,2]} becomes {"a": [1, 2]} and an empty object stays "{}".
void dump_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out.append(", ");
      first = false;
      out.append(Json(k).dump(-1, ' ', false, Json::error_handler_t::replace));
      out.append(": ");
      dump_spaced(item, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.append(", ");
      first = false;
      dump_spaced(item, out);
    }
    out.push_back(']');
  } else {
    out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}
}  // namespace

std::string dumps_spaced(const Json& value) {
  std::string out;
  dump_spaced(value, out);
  return out;
}

Json loads(std::string_view raw, const Json& fallback) {
  if (raw.empty()) return fallback;
  // With allow_exceptions false, a syntax error yields a discarded value rather than an exception.
  Json v = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (v.is_discarded()) return fallback;
  return v;
}

Json parse(std::string_view raw) { return Json::parse(raw.begin(), raw.end()); }

std::string get_string(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool is_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace voramo::json
