/*
 * Implements the request and reply helpers and builds the OpenAPI document from the route table.
 * Request reads query values, headers and the body from the underlying httplib request. path_int
 * and _err turn bad input into ValidationError and ApiError exceptions. openapi_document walks
 * every documented route and writes its path parameters, a schema reference for a declared body,
 * and fixed 200 and 422 responses.
 */
#include "app/api/frame.h"

#include <httplib.h>

#include "app/base/config.h"
#include "platform/text.h"

namespace voramo::api {

std::optional<std::string> Request::query(const std::string& name) const {
  // An absent parameter gives nullopt, which differs from a present but empty value such as "?q=".
  if (!raw.has_param(name.c_str())) return std::nullopt;
  return raw.get_param_value(name.c_str());
}

std::vector<std::string> Request::query_all(const std::string& name) const {
  std::vector<std::string> out;
  // Repeated parameters such as "?x=1&x=2" give ["1", "2"]; an absent name gives an empty list.
  const size_t n = raw.get_param_value_count(name.c_str());
  for (size_t i = 0; i < n; ++i) out.push_back(raw.get_param_value(name.c_str(), i));
  return out;
}

std::string Request::header(const std::string& name) const { return raw.get_header_value(name.c_str()); }
const std::string& Request::raw_body() const { return raw.body; }

long long Request::path_int(const std::string& name) const {
  auto it = path_params.find(name);
  long long v = 0;
  // A missing name and a value that is not an integer both end as the same 422 at ["path", name].
  if (it == path_params.end() || !text::parse_int(it->second, v)) {
    validation::Faults f;
    f.add(Json::array({"path", name}), "整数で指定してください", "int_parsing");
    throw ValidationError(f.entries());
  }
  return v;
}

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = voramo::json::dumps(value);
  return r;
}

Reply Reply::bytes(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

void _err(int status, const std::string& message) { throw ApiError(status, message); }

namespace {

Json path_parameters(const std::string& path) {
  Json params = Json::array();
  size_t pos = 0;
  // Each "{name}" becomes a required string parameter, so "/api/companies/search/{run_id}" gives
  // one parameter named run_id.
  while ((pos = path.find('{', pos)) != std::string::npos) {
    const size_t end = path.find('}', pos);
    params.push_back({{"name", path.substr(pos + 1, end - pos - 1)},
                      {"in", "path"},
                      {"required", true},
                      {"schema", {{"type", "string"}}}});
    // The search goes on from the closing brace, so the next '{' found belongs to the next
    // parameter.
    pos = end;
  }
  return params;
}

}  // namespace

Json openapi_document() {
  Json paths = Json::object();
  Json schemas = Json::object();
  for (const auto& r : route_table()) {
    if (!r.documented) continue;
    Json op = Json::object();
    op["summary"] = r.summary;
    if (!r.tag.empty()) op["tags"] = Json::array({r.tag});
    Json params = path_parameters(r.path);
    if (!params.empty()) op["parameters"] = params;
    if (r.body) {
      // Routes that share a schema write it again under the same name, so it appears once in
      // components.
      schemas[r.body->name] = r.body->openapi();
      op["requestBody"] = {{"required", r.body_required},
                           {"content",
                            {{"application/json",
                              {{"schema", {{"$ref", "#/components/schemas/" + r.body->name}}}}}}}};
    }
    Json responses = Json::object();
    responses["200"] = {{"description", "成功"}};
    if (r.body) responses["422"] = {{"description", "入力内容の検証エラー"}};
    op["responses"] = responses;
    // Routes with the same path merge under one path entry, one lowercase method key each.
    std::string method = text::lower_ascii(r.method);
    paths[r.path][method] = op;
  }
  Json doc = Json::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Voramo"}, {"version", "1.0.0"}};
  doc["paths"] = paths;
  doc["components"] = {{"schemas", schemas}};
  return doc;
}

}  // namespace voramo::api
