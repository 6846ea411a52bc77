// Stand-ins for the search tests: a corporate-number download site whose downloads can be held
// back (to stop or kill a search while it waits), and company websites told apart by Host.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/nta_site_standin.h"
#include "platform/zip.h"

namespace voramo::testing {

// Speaks the download site's protocol (page with token and cookie, form answering a ZIP) for
// the prefecture files set here; a held prefecture's download waits until released.
class GatedNtaSite {
 public:
  GatedNtaSite() {
    http_.server().Get("/download/zenken/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", std::string(NtaSiteStandIn::SESSION) + "; Path=/");
      res.set_content(NtaSiteStandIn::default_page(), "text/html; charset=UTF-8");
    });
    http_.server().Post("/download/zenken/index.html", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string number = req.get_param_value("selDlFileNo");
      std::unique_lock<std::mutex> lock(mu_);
      ++requests_[number];
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_.count(number) || closing_; });
      const auto it = files_.find(number);
      if (it == files_.end()) {
        res.set_content("<html><body>セッションが無効です</body></html>", "text/html; charset=UTF-8");
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    http_.start();
  }
  ~GatedNtaSite() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }

  std::string base_url() const { return http_.url(); }

  // The prefecture's file, as the site zips it.
  void set_rows(const std::string& pref, const std::vector<NtaRow>& rows) {
    std::string csv;
    long long seq = 1;
    for (const auto& r : rows) csv += nta_line(r, seq++);
    const int code = *refdata::pref_code(pref);
    const std::string name = (code < 10 ? "0" : "") + std::to_string(code) + "_all_20240329.csv";
    std::lock_guard<std::mutex> g(mu_);
    files_[std::to_string(NtaSiteStandIn::number_of(pref))] = zip::build({{name, csv}});
  }
  void hold(const std::string& pref) {
    std::lock_guard<std::mutex> g(mu_);
    held_.insert(std::to_string(NtaSiteStandIn::number_of(pref)));
  }
  void release(const std::string& pref) {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_.erase(std::to_string(NtaSiteStandIn::number_of(pref)));
    }
    changed_.notify_all();
  }
  // True once the prefecture's download was asked for (held or not).
  bool requested(const std::string& pref) {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.count(std::to_string(NtaSiteStandIn::number_of(pref))) > 0;
  }

 private:
  LoopbackServer http_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::set<std::string> held_;                // guarded by mu_
  std::map<std::string, int> requests_;       // guarded by mu_
  bool closing_ = false;                      // guarded by mu_
};

// Company websites on one loopback port, chosen by the Host header (www.NAME.localhost).
// robots.txt is absent everywhere (everything allowed).
class CompanySites {
 public:
  CompanySites() {
    http_.server().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      std::lock_guard<std::mutex> g(mu_);
      const auto it = pages_.find(host + "/" + req.matches[1].str());
      if (it == pages_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(it->second, "text/html; charset=utf-8");
    });
    http_.start();
  }
  ~CompanySites() {
    http_.stop();
  }
  // The site's address: http://www.NAME.localhost:PORT/
  std::string url(const std::string& name) const {
    return "http://www." + name + ".localhost:" + std::to_string(http_.port()) + "/";
  }
  void page(const std::string& name, const std::string& path, std::string html) {
    std::lock_guard<std::mutex> g(mu_);
    pages_["www." + name + ".localhost/" + path] = std::move(html);
  }

 private:
  LoopbackServer http_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;  // guarded by mu_
};

}  // namespace voramo::testing
