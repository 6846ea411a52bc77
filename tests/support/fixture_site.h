// A small website on 127.0.0.1 for browser tests: serves one fixture folder (GET and POST read
// the same files), remembers every request, can hold a page open forever (/never-loads) and
// answers /slow/<page> after 2.5 s.
//
// Pages echo what was sent, as form plug-ins do on their confirmation pages: {{field}} becomes
// the value of that form field (escaped, line breaks as <br>), {{field:attr}} the value for an
// attribute, {{field:text}} for a textarea (line breaks kept), {{field:wide}} the value with ASCII turned full-width (as many
// Japanese mail scripts show it). A file <page>.status beside a page gives its HTTP status.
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
      std::string content = slurp(file);
      if (content.find("{{") != std::string::npos) content = echo(content, req);
      const auto status_file = std::filesystem::path(file.string() + ".status");
      if (std::filesystem::is_regular_file(status_file, ec)) res.status = std::stoi(slurp(status_file));
      const std::string ext = file.extension().string();
      const std::string type = ext == ".txt" ? "text/plain" : "text/html; charset=utf-8";
      res.set_content(content, type);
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
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static std::string escape(const std::string& v, const std::string& how) {
    const bool attr = how == "attr", wide = how == "wide", keep_lines = how == "text";
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      const auto u = static_cast<unsigned char>(c);
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else if (c == '\r' && attr) out += "&#13;";
      else if (c == '\n' && attr) out += "&#10;";
      else if (c == '\r') out += keep_lines ? "\r" : "";
      else if (c == '\n' && keep_lines) out += c;
      else if (c == '\n') out += "<br>\n";
      else if (wide && c == ' ') out += "\u3000";
      else if (wide && u > ' ' && u < 0x7f) {
        const unsigned cp = 0xFF01 + (u - '!');  // full-width forms, three bytes
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else out += c;
    }
    return out;
  }

  static std::string echo(const std::string& page, const httplib::Request& req) {
    std::string out;
    size_t at = 0;
    while (true) {
      const size_t open = page.find("{{", at);
      const size_t close = open == std::string::npos ? open : page.find("}}", open);
      if (close == std::string::npos) break;
      out.append(page, at, open - at);
      std::string key = page.substr(open + 2, close - open - 2), how;
      if (const auto colon = key.find(':'); colon != std::string::npos) {
        how = key.substr(colon + 1);
        key.resize(colon);
      }
      out += escape(req.get_param_value(key), how);
      at = close + 2;
    }
    out.append(page, at, std::string::npos);
    return out;
  }

  std::filesystem::path folder_;
  std::filesystem::path shared_;
  LoopbackServer http_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
};

}  // namespace voramo::testing
