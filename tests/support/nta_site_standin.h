// A loopback stand-in for the corporate-number download site: the download page (session
// cookie, token field, a Shift_JIS section listing a nationwide file first and then the
// prefectures with doDownload(N)) and the download form, which answers the ZIP registered for
// the requested file number only when the token and the session cookie come back.
#pragma once
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "app/base/refdata.h"
#include "platform/csv.h"
#include "platform/encoding.h"

namespace voramo::testing {

// One row of a prefecture file in the published 30-column layout, as UTF-8 cells.
struct NtaRow {
  std::string number = "1234567890123";
  std::string name;
  std::string kind = "301";
  std::string pref = "東京都";
  std::string city = "千代田区";
  std::string street = "丸の内１丁目１－１";
  std::string zip = "1000005";
  std::string closed;
  std::string latest = "1";
  std::string kana;
  std::string hidden = "0";
};

// The row as CP932 bytes ending with CR LF, text cells quoted as the site writes them.
inline std::string nta_line(const NtaRow& r, long long seq = 1) {
  std::vector<std::string> c(30);
  c[0] = std::to_string(seq);
  c[1] = r.number;
  c[2] = "01";
  c[3] = "0";
  c[4] = "2015-10-05";
  c[5] = "2015-10-05";
  c[6] = r.name;
  c[8] = r.kind;
  c[9] = r.pref;
  c[10] = r.city;
  c[11] = r.street;
  c[13] = "13";
  c[14] = "101";
  c[15] = r.zip;
  c[18] = r.closed;
  c[22] = "2015-10-05";
  c[23] = r.latest;
  c[28] = r.kana;
  c[29] = r.hidden;
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += ',';
    const bool quoted = i == 6 || i == 9 || i == 10 || i == 11 || i == 28;
    std::string cell;
    csv::append_cell(cell, c[i]);
    if (quoted && cell.front() != '"') cell = "\"" + cell + "\"";
    out += encoding::utf8_to_cp932(cell);
  }
  return out + "\r\n";
}

class NtaSiteStandIn {
 public:
  static constexpr const char* TOKEN = "tok-7f3a9c";
  static constexpr const char* SESSION = "JSESSIONID=standin-42";

  NtaSiteStandIn() {
    http_.server().Get("/download/zenken/", [this](const httplib::Request&, httplib::Response& res) {
      ++page_hits;
      res.set_header("Set-Cookie", std::string(SESSION) + "; Path=/");
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(page_.empty() ? default_page() : page_, "text/html; charset=UTF-8");
    });
    http_.server().Post("/download/zenken/index.html", [this](const httplib::Request& req, httplib::Response& res) {
      ++posts;
      const bool token_ok = req.get_param_value("jp.go.nta.houjin_bangou.framework.web.common.CNSFWTokenProcessor.request.token") == TOKEN;
      const bool cookie_ok = req.get_header_value("Cookie").find(SESSION) != std::string::npos;
      const bool event_ok = req.get_param_value("event") == "download";
      std::lock_guard<std::mutex> g(mu_);
      requested.push_back(req.get_param_value("selDlFileNo"));
      if (answer_) return answer_(res);
      const auto it = files_.find(req.get_param_value("selDlFileNo"));
      if (!token_ok || !cookie_ok || !event_ok || it == files_.end()) {
        res.set_content("<html><body>セッションが無効です</body></html>", "text/html; charset=UTF-8");
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    http_.start();
  }
  ~NtaSiteStandIn() {
    http_.stop();
  }

  std::string base_url() const { return http_.url(); }

  // The body answered for a file number (a ZIP, or anything else to test refusals).
  void set_file(int number, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    files_[std::to_string(number)] = std::move(body);
  }
  // Replaces the generated download page.
  void set_page(std::string html) {
    std::lock_guard<std::mutex> g(mu_);
    page_ = std::move(html);
  }
  // Answers every download form with `fn` (a stalled or cut-off transfer).
  void set_answer(std::function<void(httplib::Response&)> fn) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(fn);
  }
  std::vector<std::string> requested_numbers() {
    std::lock_guard<std::mutex> g(mu_);
    return requested;
  }

  // File number of a prefecture on the default page: 100 + its code. The nationwide file is 1,
  // and each prefecture's UTF-8 (Unicode) entry, listed after the Shift_JIS section, is 200 + code.
  static int number_of(const std::string& pref) { return 100 + *refdata::pref_code(pref); }

  static std::string default_page(const std::vector<std::string>& omit = {}) {
    std::string h = "<html><head><title>法人番号公表サイト</title></head><body>\n<form method=\"post\">\n";
    h += std::string("<input type=\"hidden\" name=\"") +
         "jp.go.nta.houjin_bangou.framework.web.common.CNSFWTokenProcessor.request.token" + "\" value=\"" + TOKEN +
         "\">\n</form>\n";
    h += "<div id=\"csv-sjis\"><table>\n<tr><th>全国</th><td><a href=\"#\" onclick=\"return doDownload(1);\">zip</a></td></tr>\n";
    for (const auto& p : refdata::PREFECTURES) {
      if (std::find(omit.begin(), omit.end(), p) != omit.end()) continue;
      h += "<tr><th>" + p + "</th><td><a href=\"#\" onclick=\"return doDownload(" + std::to_string(number_of(p)) +
           ");\">zip</a> (" + "更新 doDownload(999))</td></tr>\n";
    }
    h += "</table></div>\n<div id=\"csv-unicode\"><table>\n";
    for (const auto& p : refdata::PREFECTURES)
      h += "<tr><th>" + p + "</th><td><a onclick=\"return doDownload(" + std::to_string(200 + *refdata::pref_code(p)) +
           ");\">zip</a></td></tr>\n";
    h += "</table></div></body></html>\n";
    return h;
  }

  std::atomic<int> page_hits{0};
  std::atomic<int> posts{0};

 private:
  LoopbackServer http_;
  std::mutex mu_;
  std::string page_;                         // guarded by mu_
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::vector<std::string> requested;        // guarded by mu_
  std::function<void(httplib::Response&)> answer_;  // guarded by mu_
};

}  // namespace voramo::testing
