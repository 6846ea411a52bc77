/*
 * Checks a parsed request body against a Schema of Field declarations and renders the same
 * declarations as an OpenAPI object. validate visits each declared field in order and, through
 * check_field, applies presence, null handling, lax coercion, bounds, lengths, allowed texts and
 * the custom check. It gathers every fault before throwing one ValidationError, and the after hook
 * runs only on a fault-free body. The builders fill a Field and compose by wrapping, as in
 * required(integer(...)). parse_body turns raw request text into the Json that validate receives.
 */
#include "app/base/validation.h"

#include <cmath>

#include "app/base/errors.h"
#include "platform/text.h"

namespace voramo::validation {

void Faults::add(Json loc, std::string msg, std::string type) {
  Json e = Json::object();
  e["loc"] = std::move(loc);
  e["msg"] = std::move(msg);
  e["type"] = std::move(type);
  entries_.push_back(std::move(e));
}

const char* type_name(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Number: return "number";
    case Type::Boolean: return "boolean";
    case Type::Object: return "object";
    case Type::Array: return "array";
    case Type::Any: return "";
  }
  return "";
}

namespace {

// Lax conversions as a form user would expect: "12" is a number, "true" a yes.
bool coerce(Json& v, Type t) {
  // Rewrites v in place only when a lenient reading of type t exists and reports whether it did;
  // on false v is untouched.
  switch (t) {
    case Type::Any:
      return true;
    case Type::String:
      return v.is_string();
    case Type::Integer:
      if (v.is_number_integer()) return true;
      if (v.is_number_float()) {
        const double d = v.get<double>();
        // 5.0 becomes 5, while 5.5, infinities and magnitudes of 9e15 or more are refused; below
        // that bound the cast is exact.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
          v = static_cast<long long>(d);
          return true;
        }
        return false;
      }
      if (v.is_string()) {
        long long n = 0;
        if (text::parse_int(v.get<std::string>(), n)) {
          v = n;
          return true;
        }
      }
      return false;
    case Type::Number:
      if (v.is_number()) return true;
      if (v.is_string()) {
        try {
          size_t pos = 0;
          const std::string s = text::trim(v.get<std::string>());
          // stod throws on text such as "abc" or an out-of-range value, caught below; the pos
          // check refuses trailing text such as "3.5kg", and isfinite refuses "inf" and "nan".
          const double d = std::stod(s, &pos);
          if (pos == s.size() && std::isfinite(d)) {
            v = d;
            return true;
          }
        } catch (...) {
        }
      }
      return false;
    case Type::Boolean:
      if (v.is_boolean()) return true;
      // Only the integers 0 and 1 become booleans; 2 and 1.0 are refused.
      if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) {
        v = v.get<long long>() == 1;
        return true;
      }
      if (v.is_string()) {
        // Case and surrounding spaces are ignored, so " Yes " reads as true.
        const std::string s = text::lower_ascii(text::trim(v.get<std::string>()));
        if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "y" || s == "t") {
          v = true;
          return true;
        }
        if (s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s == "f") {
          v = false;
          return true;
        }
      }
      return false;
    case Type::Object:
      return v.is_object();
    case Type::Array:
      return v.is_array();
  }
  return false;
}

std::string type_message(Type t) {
  switch (t) {
    case Type::String: return "文字列で指定してください";
    case Type::Integer: return "整数で指定してください";
    case Type::Number: return "数値で指定してください";
    case Type::Boolean: return "true または false で指定してください";
    case Type::Object: return "オブジェクトで指定してください";
    case Type::Array: return "リストで指定してください";
    case Type::Any: return "";
  }
  return "";
}

std::string type_kind(Type t) {
  switch (t) {
    case Type::String: return "string_type";
    case Type::Integer: return "int_parsing";
    case Type::Number: return "float_parsing";
    case Type::Boolean: return "bool_parsing";
    case Type::Object: return "dict_type";
    case Type::Array: return "list_type";
    case Type::Any: return "";
  }
  return "";
}

std::string number_text(double d) {
  // Integral bounds print without decimals (10 gives "10"); others use to_string's six decimals
  // (0.5 gives "0.500000").
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return std::to_string(d);
}

void check_field(const Field& f, Json& v, const Json& loc, Faults& faults) {
  // A type fault ends this field's checks, so "abc" for an integer gets one fault and no bound
  // faults.
  if (!coerce(v, f.type)) {
    faults.add(loc, type_message(f.type), type_kind(f.type));
    return;
  }
  if (f.type == Type::Array && f.item_type != Type::Any) {
    // Items are coerced in place, and each item fault is located by appending its index, e.g.
    // ["body", "tags", 2]; item faults do not stop the checks below.
    for (size_t i = 0; i < v.size(); ++i) {
      Json item_loc = loc;
      item_loc.push_back(i);
      if (!coerce(v[i], f.item_type)) faults.add(item_loc, type_message(f.item_type), type_kind(f.item_type));
    }
  }
  // Coercion has already turned "0" into 0, so a numeric string meets the bounds too; the
  // comparison is done in double.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (f.ge && d < *f.ge) faults.add(loc, number_text(*f.ge) + " 以上で指定してください", "greater_than_equal");
    if (f.le && d > *f.le) faults.add(loc, number_text(*f.le) + " 以下で指定してください", "less_than_equal");
  }
  if (v.is_string() || v.is_array()) {
    // Strings are measured in UTF-8 characters, so "東京" has length 2.
    const size_t n = v.is_string() ? text::utf8_length(v.get_ref<const std::string&>()) : v.size();
    if (f.min_length && n < *f.min_length)
      faults.add(loc, std::to_string(*f.min_length) + (v.is_string() ? " 文字以上で指定してください" : " 件以上で指定してください"),
                 v.is_string() ? "string_too_short" : "too_short");
    if (f.max_length && n > *f.max_length)
      faults.add(loc, std::to_string(*f.max_length) + (v.is_string() ? " 文字以内で指定してください" : " 件以内で指定してください"),
                 v.is_string() ? "string_too_long" : "too_long");
  }
  if (!f.one_of.empty() && v.is_string()) {
    bool ok = false;
    // Matching is exact and case-sensitive.
    for (const auto& o : f.one_of) ok = ok || v.get_ref<const std::string&>() == o;
    if (!ok)
      faults.add(loc, f.one_of_message.empty() ? text::join(f.one_of, " / ") + " のいずれかで指定してください" : f.one_of_message,
                 "literal_error");
  }
  // The custom check runs whenever the type matched, even if bound or length faults were just
  // added.
  if (f.check) f.check(v, loc, faults);
}

}  // namespace

Json Schema::validate(const Json& body, const char* where) const {
  Faults faults;
  if (!body.is_object()) {
    faults.add(Json::array({where}), "JSON オブジェクトで指定してください", "model_attributes_type");
    throw ValidationError(faults.entries());
  }
  Json out = Json::object();
  for (const auto& f : fields) {
    Json loc = Json::array({where, f.name});
    auto it = body.find(f.name);
    // An absent optional member takes its default, which is null when none was given.
    if (it == body.end()) {
      if (f.required) faults.add(loc, "必須項目です", "missing");
      else out[f.name] = f.default_value;
      continue;
    }
    Json v = *it;
    if (v.is_null()) {
      // An explicit null is kept for a nullable field or an optional one without a default;
      // otherwise it falls through to check_field, where every type except Any refuses it.
      if (f.nullable || (f.default_value.is_null() && !f.required)) {
        out[f.name] = nullptr;
        continue;
      }
    }
    // Comparing fault counts leaves a faulty member out of out while its faults still accumulate.
    const size_t before = faults.entries().size();
    check_field(f, v, loc, faults);
    if (faults.entries().size() == before) out[f.name] = std::move(v);
  }
  // Cross-member checks therefore see every member present, typed and in range.
  if (faults.empty() && after) after(out, faults);
  if (!faults.empty()) throw ValidationError(faults.entries());
  return out;
}

// Defaults appear only for optional fields with a non-null default; length limits become
// minItems/maxItems for arrays and minLength/maxLength otherwise.
Json Schema::openapi() const {
  Json props = Json::object();
  Json req = Json::array();
  for (const auto& f : fields) {
    Json p = Json::object();
    if (f.type != Type::Any) p["type"] = type_name(f.type);
    if (f.type == Type::Array && f.item_type != Type::Any) p["items"] = {{"type", type_name(f.item_type)}};
    if (!f.required && !f.default_value.is_null()) p["default"] = f.default_value;
    if (f.ge) p["minimum"] = *f.ge;
    if (f.le) p["maximum"] = *f.le;
    if (f.min_length) p[f.type == Type::Array ? "minItems" : "minLength"] = *f.min_length;
    if (f.max_length) p[f.type == Type::Array ? "maxItems" : "maxLength"] = *f.max_length;
    if (!f.one_of.empty()) p["enum"] = f.one_of;
    if (f.nullable) p["nullable"] = true;
    if (!f.description.empty()) p["description"] = f.description;
    props[f.name] = p;
    if (f.required) req.push_back(f.name);
  }
  Json out = {{"title", name}, {"type", "object"}, {"properties", props}};
  if (!req.empty()) out["required"] = req;
  if (!description.empty()) out["description"] = description;
  return out;
}

Field text(std::string name, Json fallback, std::string description) {
  Field f;
  f.name = std::move(name);
  f.type = Type::String;
  f.default_value = std::move(fallback);
  f.description = std::move(description);
  return f;
}

Field integer(std::string name, Json fallback, std::optional<double> ge, std::optional<double> le,
              std::string description) {
  Field f;
  f.name = std::move(name);
  f.type = Type::Integer;
  f.default_value = std::move(fallback);
  f.ge = ge;
  f.le = le;
  f.description = std::move(description);
  return f;
}

Field boolean(std::string name, bool fallback, std::string description) {
  Field f;
  f.name = std::move(name);
  f.type = Type::Boolean;
  f.default_value = fallback;
  f.description = std::move(description);
  return f;
}

Field object(std::string name, Json fallback, std::string description) {
  Field f;
  f.name = std::move(name);
  f.type = Type::Object;
  f.default_value = std::move(fallback);
  f.description = std::move(description);
  return f;
}

Field list_of(std::string name, Type item, Json fallback, std::string description) {
  Field f;
  f.name = std::move(name);
  f.type = Type::Array;
  f.item_type = item;
  f.default_value = std::move(fallback);
  f.description = std::move(description);
  return f;
}

// Clearing the default means openapi shows none and validate never fills the member.
Field required(Field f) {
  f.required = true;
  f.default_value = nullptr;
  return f;
}

Field nullable(Field f) {
  f.nullable = true;
  return f;
}

// check_field applies the list only to string values; other values skip it.
Field one_of(Field f, std::vector<std::string> allowed, std::string message) {
  f.one_of = std::move(allowed);
  f.one_of_message = std::move(message);
  return f;
}

Field checked(Field f, std::function<void(Json& value, const Json& loc, Faults& faults)> check) {
  f.check = std::move(check);
  return f;
}

// Blank or whitespace-only text gives an empty object when the body is optional, and a "missing"
// fault otherwise.
Json parse_body(const std::string& raw, bool required_body) {
  if (text::trim_ascii(raw).empty()) {
    if (!required_body) return Json::object();
    Faults faults;
    faults.add(Json::array({"body"}), "リクエスト本文が必要です", "missing");
    throw ValidationError(faults.entries());
  }
  // With exceptions off, malformed text yields a discarded value instead of a throw; any
  // well-formed JSON, such as an array, passes here for validate to refuse.
  Json v = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (v.is_discarded()) {
    Faults faults;
    faults.add(Json::array({"body"}), "JSON の形式が正しくありません", "json_invalid");
    throw ValidationError(faults.entries());
  }
  return v;
}

}  // namespace voramo::validation
