// A loopback stand-in for the gBizINFO search endpoint: GET /hojin/v1/hojin answers
// {"hojin-infos": [...]} paged by `page` and `limit` over the items it was given, 404 once a page
// is past the end, 401 unless the token header carries its token, and any status or raw body on
// demand for a chosen page.
#pragma once
#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/loopback_server.h"

namespace voramo::testing {

class GbizStandIn {
 public:
  struct Seen {
    std::string target;  // path and query exactly as sent
    std::map<std::string, std::string> params;
    std::string token, accept, user_agent;
  };

  explicit GbizStandIn(std::string token = "gbiz-test-token") : token_(std::move(token)) {
    http_.server().Get("/hojin/v1/hojin", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    http_.start();
  }
  ~GbizStandIn() {
    http_.stop();
  }

  std::string base_url() const { return http_.url(); }
  const std::string& token() const { return token_; }

  void set_items(std::vector<Json> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  // Page `page` (0: every page) answers `status` with a small JSON error body.
  void fail_with(int status, int page = 0) {
    std::lock_guard lock(mu_);
    failures_[page] = status;
  }
  // Page `page` answers 200 with exactly this body.
  void raw_page(int page, std::string body) {
    std::lock_guard lock(mu_);
    raw_[page] = std::move(body);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Seen s{req.target, {}, req.get_header_value("X-hojinInfo-api-token"), req.get_header_value("Accept"),
           req.get_header_value("User-Agent")};
    for (const auto& [k, v] : req.params) s.params[k] = v;
    seen_.push_back(s);
    auto error = [&](int status, const std::string& message) {
      res.status = status;
      res.set_content(json::dumps(Json{{"errors", Json::array({Json{{"message", message}}})}}), "application/json");
    };
    if (s.token != token_) return error(401, "Unauthorized");
    const int page = s.params.count("page") ? std::stoi(s.params["page"]) : 1;
    const int limit = s.params.count("limit") ? std::stoi(s.params["limit"]) : 1000;
    for (int key : {page, 0})
      if (auto f = failures_.find(key); f != failures_.end()) return error(f->second, "failure on demand");
    if (auto r = raw_.find(page); r != raw_.end()) return res.set_content(r->second, "application/json");
    const size_t from = static_cast<size_t>(page - 1) * limit;
    if (page < 1 || from >= items_.size()) return error(404, "Not Found");
    Json list = Json::array();
    for (size_t i = from; i < std::min(items_.size(), from + limit); ++i) list.push_back(items_[i]);
    res.set_content(json::dumps(Json{{"id", ""}, {"message", "200 - OK."}, {"hojin-infos", list}}),
                    "application/json;charset=UTF-8");
  }

  const std::string token_;
  LoopbackServer http_;
  mutable std::mutex mu_;
  std::vector<Json> items_;            // guarded by mu_
  std::map<int, int> failures_;        // guarded by mu_
  std::map<int, std::string> raw_;     // guarded by mu_
  std::vector<Seen> seen_;             // guarded by mu_
};

}  // namespace voramo::testing
