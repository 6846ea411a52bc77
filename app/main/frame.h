// The HTTP frame every endpoint shares: the route table, the request and reply types, the
// error answers, the timing layer, the local-only guard and the static user interface.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/schema.h"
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
  const schema::Schema* body = nullptr;  // validated before the handler runs
  bool body_required = true;             // a missing body is a 422 (else it reads as {})
  std::string tag;
  bool documented = true;
};

// `_err`: ends the request with the status and {"detail": message}.
[[noreturn]] void _err(int status, const std::string& message);

// Every route of the API, in matching order (defined in routes.cpp).
const std::vector<Route>& route_table();

// The OpenAPI document generated from the route table and the schemas.
Json openapi_document();

}  // namespace voramo::api
