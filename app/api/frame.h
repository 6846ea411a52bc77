// The HTTP frame every endpoint shares: the route table, the request and reply types, the
// error answers, the timing layer, the local-only guard and the static user interface.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/validation.h"
#include "platform/text.h"
#include "platform/json.h"

namespace httplib {
struct Request;
}

namespace voramo::api {

struct Request {
  const httplib::Request& raw;
  std::string method;
  std::string path;
  std::map<std::string, std::string> path_params;
  Json body;  // validated body (defaults filled) when the route declares a schema

  std::optional<std::string> query(const std::string& name) const;
  std::vector<std::string> query_all(const std::string& name) const;
  std::string header(const std::string& name) const;
  const std::string& raw_body() const;
  // A path parameter as an integer; 422 when it is not one.
  long long path_int(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(const Json& value, int status = 200);
  static Reply bytes(std::string body, std::string content_type, int status = 200);
};

using Handler = std::function<Reply(Request&)>;

struct Route {
  std::string method;   // GET, POST, PUT, DELETE
  std::string path;     // "/api/companies/search/{run_id}"
  std::string summary;  // Japanese, shown in the API documentation
  Handler handler;
  const validation::Schema* body = nullptr;  // validated before the handler runs
  bool body_required = true;             // a missing body is a 422 (else it reads as {})
  std::string tag;
  bool documented = true;
};

// Query-parameter readers shared by the endpoints; a value out of bounds is a 422 answer naming
// the parameter in Japanese.
namespace query {


[[noreturn]] inline void fault(const std::string& name, const std::string& msg, const std::string& type) {
  validation::Faults f;
  f.add(Json::array({"query", name}), msg, type);
  throw ValidationError(f.entries());
}

inline long long integer(const Request& r, const std::string& name, long long fallback, std::optional<long long> ge,
                         std::optional<long long> le) {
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
  if (!raw || text::trim(*raw).empty()) return std::nullopt;
  return integer(r, name, 0, std::nullopt, std::nullopt);
}

inline std::optional<bool> boolean(const Request& r, const std::string& name) {
  const auto raw = r.query(name);
  if (!raw) return std::nullopt;
  const std::string v = text::lower_ascii(text::trim(*raw));
  if (v.empty()) return std::nullopt;
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (v == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (v == f) return false;
  fault(name, "true または false で指定してください", "bool_parsing");
}

inline std::string textual(const Request& r, const std::string& name) { return r.query(name).value_or(""); }

}  // namespace query

// `_err`: ends the request with the status and {"detail": message}.
[[noreturn]] void _err(int status, const std::string& message);

// Every route of the API, in matching order (defined in routes.cpp).
const std::vector<Route>& route_table();

// The OpenAPI document generated from the route table and the schemas.
Json openapi_document();

}  // namespace voramo::api
