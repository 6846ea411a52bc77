// Small "company websites" on one loopback port, told apart by Host (names under .localhost reach
// 127.0.0.1 without the system resolver). Files come from tests/fixtures/enrich/<scenario>/<host>/;
// a path ending in "/" serves its index.html, and "{{PORT}}" in a file reads as the server's port. Every request is recorded with its time.
#pragma once
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace voramo::testing {

class FixtureSites {
 public:
  struct Hit {
    std::string host, path;
    std::chrono::steady_clock::time_point at;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FixtureSites(const std::string& scenario = "")
      : root_(voramo::testing::tests_dir() / "fixtures" / "enrich" / scenario) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // Parallel readers each keep a connection open between their spaced requests.
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(48); };
    http_.start();
  }
  ~FixtureSites() {
    http_.stop();
  }

  // Answers host + path with `fn` instead of a file.
  void on(const std::string& host, const std::string& path, Handler fn) {
    std::lock_guard lock(mutex_);
    handlers_[host + path] = std::move(fn);
  }

  std::string url(const std::string& host, const std::string& path = "/") const {
    return "http://" + host + ":" + std::to_string(http_.port()) + path;
  }

  std::vector<Hit> hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  // Paths requested from `host`, in order, robots.txt left out.
  std::vector<std::string> paths(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& h : hits())
      if (h.host == host && h.path != "/robots.txt") out.push_back(h.path);
    return out;
  }
  int count(const std::string& host, const std::string& path) const {
    int n = 0;
    for (const auto& h : hits()) n += (h.host == host && h.path == path);
    return n;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    Handler fn;
    {
      std::lock_guard lock(mutex_);
      hits_.push_back(Hit{host, req.path, std::chrono::steady_clock::now()});
      auto it = handlers_.find(host + req.path);
      if (it != handlers_.end()) fn = it->second;
    }
    if (fn) return fn(req, res);
    std::string rel = req.path;
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    if (rel.find("..") != std::string::npos) {
      res.status = 400;
      return;
    }
    const auto file = root_ / host / rel.substr(1);
    std::ifstream in(file, std::ios::binary);
    if (!std::filesystem::is_regular_file(file) || !in) {
      res.status = 404;
      res.set_content("<html><body>not found</body></html>", "text/html");
      return;
    }
    std::stringstream read;
    read << in.rdbuf();
    // Links to other hosts of the fixture need the port, unknown until the server binds.
    std::string body = read.str();
    for (size_t at = body.find("{{PORT}}"); at != std::string::npos; at = body.find("{{PORT}}", at))
      body.replace(at, 8, std::to_string(http_.port()));
    const std::string ext = file.extension().string();
    res.set_content(body, ext == ".txt" ? "text/plain" : ext == ".pdf" ? "application/pdf" : "text/html");
  }

  std::filesystem::path root_;
  LoopbackServer http_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Hit> hits_;
};

}  // namespace voramo::testing
