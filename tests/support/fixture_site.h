// A small website on 127.0.0.1 for browser tests: serves one fixture folder (GET and POST read
// the same files), remembers every request, can hold a page open forever (/never-loads) and
// answers /slow/<page> after 2.5 s.
#pragma once
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace voramo::testing {

class FixtureSite {
 public:
  struct Hit {
    std::string method, path, body;
  };

  // Files missing from `folder` are looked up in `shared` (pages many sites have alike).
  explicit FixtureSite(std::filesystem::path folder, std::filesystem::path shared = {})
      : folder_(std::move(folder)), shared_(std::move(shared)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        hits_.push_back({req.method, req.path, req.body});
      }
      if (req.path == "/never-loads") {
        // The head of a document and then nothing: DOMContentLoaded never comes.
        res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
          if (!started_.exchange(true)) {
            const std::string head = "<!doctype html><html><body><form><textarea></textarea>";
            sink.write(head.data(), head.size());
          }
          for (int i = 0; i < 10 && !stopping_ && sink.is_writable(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return !stopping_ && sink.is_writable();
        });
        return;
      }
      std::string rel = req.path;
      // /slow/<page>: the page, after the server has thought for a while.
      if (rel.rfind("/slow/", 0) == 0) {
        for (int i = 0; i < 125 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rel = rel.substr(5);
      }
      if (rel.empty() || rel.back() == '/') rel += "index.html";
      auto file = folder_ / rel.substr(1);
      std::error_code ec;
      if (!shared_.empty() && !std::filesystem::is_regular_file(file, ec)) file = shared_ / rel.substr(1);
      if (rel.find("..") != std::string::npos || !std::filesystem::is_regular_file(file, ec)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      std::ifstream f(file, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string ext = file.extension().string();
      const std::string type = ext == ".txt" ? "text/plain" : "text/html; charset=utf-8";
      res.set_content(ss.str(), type);
    };
    http_.server().Get(".*", serve);
    http_.server().Post(".*", serve);
    http_.start();
  }

  ~FixtureSite() {
    stopping_ = true;
    http_.stop();
  }

  int port() const { return http_.port(); }
  std::string url(const std::string& path = "/") const {
    return http_.url(path);
  }
  std::vector<Hit> hits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_;
  }
  bool requested(const std::string& method, const std::string& path) const {
    for (const auto& h : hits())
      if (h.method == method && h.path == path) return true;
    return false;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path shared_;
  LoopbackServer http_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
};

}  // namespace voramo::testing
