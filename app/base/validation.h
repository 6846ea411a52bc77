// Declaring request bodies once: the same declaration validates a body (all faults reported
// together, in member order, as 422 entries) and describes it in the OpenAPI document.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace voramo::validation {

enum class Type { String, Integer, Number, Boolean, Object, Array, Any };

// Faults found while checking one body; each becomes a {"loc", "msg", "type"} entry.
class Faults {
 public:
  void add(Json loc, std::string msg, std::string type = "value_error");
  bool empty() const { return entries_.empty(); }
  const Json& entries() const { return entries_; }

 private:
  Json entries_ = Json::array();
};

struct Field {
  std::string name;
  Type type = Type::Any;
  bool required = false;
  Json default_value;  // used when the member is absent (null when none)
  bool nullable = false;  // an explicit null is accepted and kept
  Type item_type = Type::Any;  // for arrays
  std::optional<double> ge, le;  // numeric bounds
  std::optional<size_t> min_length, max_length;  // text length in characters, list length
  std::vector<std::string> one_of;  // allowed texts
  std::string one_of_message;       // the refusal of a text outside one_of (a generic one when empty)
  std::string description;
  // Further check of a present, well-typed value; may change it (normalisation).
  std::function<void(Json& value, const Json& loc, Faults& faults)> check;
};

struct Schema {
  std::string name;
  std::vector<Field> fields;
  std::string description;
  // Checks across members, after every member passed its own checks.
  std::function<void(Json& body, Faults& faults)> after;

  // The body with defaults filled and unknown members dropped; throws ValidationError.
  Json validate(const Json& body, const char* where = "body") const;
  Json openapi() const;
};

// Field builders for the common cases.
Field text(std::string name, Json fallback = "", std::string description = {});
Field integer(std::string name, Json fallback, std::optional<double> ge = std::nullopt,
              std::optional<double> le = std::nullopt, std::string description = {});
Field boolean(std::string name, bool fallback, std::string description = {});
Field object(std::string name, Json fallback = Json::object(), std::string description = {});
Field list_of(std::string name, Type item, Json fallback = Json::array(), std::string description = {});
Field required(Field f);
Field nullable(Field f);
// Restricts a text member to `allowed`, refused with `message` (a generic one when empty).
Field one_of(Field f, std::vector<std::string> allowed, std::string message = {});
// Adds a further check (runs after the type and bound checks, only on a well-typed value).
Field checked(Field f, std::function<void(Json& value, const Json& loc, Faults& faults)> check);

// Parses a request body: malformed JSON becomes a 422 entry, never a 500.
Json parse_body(const std::string& raw, bool required = true);

const char* type_name(Type t);

}  // namespace voramo::validation
