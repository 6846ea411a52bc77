// Timing program for the sending history, measured through a real voramo-server from this
// (second) process: GET /api/history (no filter, company filter, date range) p50 / p99 and the
// CSV export of every send result, over N stored send results (default 100,000).
//
//   history_bench [--results N] [--requests N] [--server PATH]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_server.h"
#include "app/base/config.h"
#include "app/base/models.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"

using namespace voramo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `n` send results over the last 365 days, one in 40 to a company whose name holds "Acme",
// mixed channels and results, a tenth of them dry runs.
void fill(const fs::path& db_path, long long n) {
  ::setenv("DATABASE_URL", ("sqlite:///" + db_path.string()).c_str(), 1);
  // DATABASE_URL is set before reload_settings so the settings point at the new file, and init_db
  // then creates the send_results table that the raw connection below writes into.
  models::reset_engine();
  config::reload_settings();
  models::init_db();
  models::reset_engine();
  static const char* results[] = {"success", "success", "failed", "review", "unknown", "skipped"};
  sqlite::Connection db(db_path.string());
  // All n inserts go into one transaction, committed once at the end instead of once per row.
  db.exec("BEGIN");
  auto st = db.prepare(
      "INSERT INTO send_results (company_name, method, destination, subject, body, result, error_ja, retry_count, "
      "dry_run, sent_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  for (long long i = 0; i < n; ++i) {
    // The single prepared statement is reset before each row so it can be bound and stepped again.
    st.reset();
    const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
        start + std::chrono::seconds(i * (365LL * 86400 / std::max<long long>(n, 1))));
    // Every third row is a form send. Results cycle through the six-entry table, company names
    // repeat every 5,000 rows, and rows where i is a multiple of 40 get the " Acme" suffix that
    // the company filter matches.
    const bool form = i % 3 == 0;
    const char* result = results[i % 6];
    st.bind_all({"株式会社履歴" + std::to_string(i % 5000) + (i % 40 == 0 ? " Acme" : ""),
                 std::string(form ? "form" : "email"),
                 form ? "https://c" + std::to_string(i % 5000) + ".example.jp/contact"
                      : "info@c" + std::to_string(i % 5000) + ".example.jp",
                 std::string("業務効率化のご提案、") + std::to_string(i),
                 std::string("株式会社履歴 ご担当者様\n\nはじめまして。弊社はクラウド勤怠管理を提供しております。") +
                     std::string(400, 'x'),
                 std::string(result),
                 std::string(result) == "failed" ? sqlite::Value(std::string("宛先のメールアドレスが存在しません"))
                                                 : sqlite::Value(),
                 static_cast<long long>(i % 10 == 0), clock::db_time(at)});
    st.step();
  }
  db.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  long long results = 100'000;
  int requests = 200;
  std::string server = VORAMO_SERVER_BIN;  // another build (an earlier commit's) to compare
  // Arguments are read in flag-value pairs, and unknown flags are skipped. A flag with no value
  // after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--results") results = std::stoll(argv[i + 1]);
    else if (k == "--requests") requests = std::stoi(argv[i + 1]);
    else if (k == "--server") server = argv[i + 1];
  }
  // The process id in the folder name keeps concurrent runs from sharing a database.
  const fs::path root = fs::temp_directory_path() / ("voramo-history-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  auto t0 = Clock::now();
  fill(root / "data" / "voramo.db", results);
  std::printf("== GET /api/history with %lld send results (filled in %.1f s), %d requests per case\n", results,
              ms_since(t0) / 1000, requests);
  {
    bench::Server srv(root, {}, server);
    httplib::Client c("127.0.0.1", srv.port);
    // Keep-alive reuses one connection, so connection setup stays out of the per-request times.
    c.set_keep_alive(true);
    c.set_read_timeout(120, 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no filter", ""},
        {"company", "&company=Acme"},
        {"date range", "&date_from=2025-06-01&date_to=2025-06-30"},
        {"company+date", "&company=Acme&date_from=2025-06-01&date_to=2025-06-30"},
        {"deep page", "&offset=90000"},
    };
    std::printf("%-14s %10s %10s %10s %8s\n", "case", "p50 ms", "p99 ms", "max ms", "total");
    for (const auto& [label, query] : cases) {
      std::vector<double> ms;
      long long total = 0;
      // Five extra requests are made, and their times are dropped below.
      for (int i = 0; i < requests + 5; ++i) {
        const auto s = Clock::now();
        auto r = c.Get(("/api/history?limit=100" + query).c_str());
        const double elapsed = ms_since(s);
        if (!r || r->status != 200) {
          std::fprintf(stderr, "request failed: %s\n", query.c_str());
          return 1;
        }
        if (i >= 5) ms.push_back(elapsed);  // the first few warm the caches
        // The total is overwritten on every answer, so the printed figure is the last answer's
        // count of matching rows.
        total = json::parse(r->body)["total"].get<long long>();
      }
      std::sort(ms.begin(), ms.end());
      // The index is floor(p * size), capped at the last element. With 200 samples, p99 is element
      // 198 and p50 is element 100.
      const auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
      std::printf("%-14s %10.2f %10.2f %10.2f %8lld\n", label.c_str(), pct(0.50), pct(0.99), ms.back(), total);
    }
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      const auto s = Clock::now();
      auto r = c.Get("/api/history/export");
      ms.push_back(ms_since(s));
      if (!r || r->status != 200) {
        std::fprintf(stderr, "export failed\n");
        return 1;
      }
      bytes = r->body.size();
    }
    std::sort(ms.begin(), ms.end());
    // With five sorted timings, element 2 is the median and element 0 the fastest.
    std::printf("CSV export of all %lld results: median %.0f ms, best %.0f ms, %.1f MB\n", results, ms[2], ms[0],
                bytes / 1e6);
  }
  fs::remove_all(root);
}
