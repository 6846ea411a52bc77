// Timing program for the company search and the company list, measured through a real
// voramo-server from this (second) process.
//
// 1. A 500-result search over a cached prefecture file of 1,000,000 rows, enrichment off:
//    start, poll to "完了". Beside it, in the same run: the same file scanned by a search that
//    matches nothing (the scan time), and a bare loop inserting 500 companies into the same
//    database with one commit each (the floor of a job that commits per record).
// 2. GET /api/companies?limit=100 with 100,000 stored companies, each filter: p50 / p99.
//
//   search_bench [--rows N] [--results N] [--companies N] [--requests N]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/base/config.h"
#include "app/base/models.h"
#include "bench_server.h"
#include "platform/encoding.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"

using namespace voramo;
using bench::Server;
using bench::write_prefecture_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Json post(httplib::Client& c, const std::string& path, const Json& body) {
  auto r = c.Post(path.c_str(), json::dumps(body), "application/json");
  if (!r || r->status != 200) throw std::runtime_error("POST " + path + " failed");
  return json::loads(r->body);
}

Json get(httplib::Client& c, const std::string& path) {
  auto r = c.Get(path.c_str());
  if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
  return json::loads(r->body);
}

// Start, then poll until the job wrote its end; the elapsed seconds and the final state.
std::pair<double, Json> timed_search(httplib::Client& c, const Json& body) {
  const auto t0 = Clock::now();
  const long long id = post(c, "/api/companies/search", body)["search_run_id"];
  Json state;
  for (;;) {
    state = get(c, "/api/companies/search/" + std::to_string(id) + "?limit=1");
    if (state["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {secs(Clock::now() - t0), state};
}

void point_models_at(const fs::path& db) {
  ::setenv("DATABASE_URL", ("sqlite:///" + db.string()).c_str(), 1);
  models::reset_engine();
  config::reload_settings();
}

void search_bench(long long rows, long long results) {
  const fs::path root = fs::temp_directory_path() / ("voramo-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data" / "cache" / "nta");
  std::printf("== search: %lld-row prefecture file, %lld results, enrichment off\n", rows, results);
  auto t0 = Clock::now();
  write_prefecture_file(root / "data" / "cache" / "nta" / "13_bench_all_20240329.csv", rows, results);
  std::printf("file written in %.2f s (%.0f MB)\n", secs(Clock::now() - t0),
              fs::file_size(root / "data" / "cache" / "nta" / "13_bench_all_20240329.csv") / 1e6);
  {
    Server srv(root);
    httplib::Client c("127.0.0.1", srv.port);
    c.set_read_timeout(120, 0);
    const Json base = {{"prefectures", {"東京都"}}, {"enrich", false}, {"limit", results}};
    Json scan_body = base;
    scan_body["keyword"] = "該当なし";
    const auto [scan_s, scan_state] = timed_search(c, scan_body);
    Json body = base;
    body["keyword"] = "ベンチ";
    const auto [job_s, state] = timed_search(c, body);
    std::printf("scan only (no match):   %.3f s, %lld rows scanned (%.0f rows/s)\n", scan_s,
                scan_state["scanned"].get<long long>(), scan_state["scanned"].get<long long>() / scan_s);
    std::printf("search to done:         %.3f s, status %s, %lld results, %.1f records/s through the job\n", job_s,
                state["status"].get<std::string>().c_str(), state["total"].get<long long>(),
                state["total"].get<long long>() / job_s);

    // The same database, the same number of rows, one commit per row.
    point_models_at(root / "data" / "voramo.db");
    t0 = Clock::now();
    for (long long i = 0; i < results; ++i) {
      auto s = models::session_scope();
      models::Company co;
      co.name = "素の挿入" + std::to_string(i);
      co.corporate_number = std::to_string(8000000000000LL + i);
      co.prefecture = "東京都";
      models::insert(s, co);
      s.commit();
    }
    const double bare_s = secs(Clock::now() - t0);
    std::printf("bare insert loop:       %.3f s, %.1f rows/s (one commit per row)\n", bare_s, results / bare_s);
    const double floor = 2 * bare_s + scan_s;
    std::printf("target: job <= 2 x bare loop + scan = %.3f s -> %s (job %.3f s, %.2f x the floor)\n", floor,
                job_s <= floor ? "met" : "NOT met", job_s, job_s / (bare_s + scan_s));
    models::reset_engine();
  }
  fs::remove_all(root);
}

void list_bench(long long companies, int requests) {
  const fs::path root = fs::temp_directory_path() / ("voramo-list-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  std::printf("\n== GET /api/companies?limit=100 with %lld companies, %d requests per filter\n", companies, requests);
  point_models_at(root / "data" / "voramo.db");
  models::init_db();
  {
    static const char* prefs[] = {"東京都", "大阪府", "愛知県", "福岡県", "北海道", "神奈川県", "京都府", "兵庫県"};
    static const char* statuses[] = {"未判定", "送信可", "要確認", "送信不可"};
    sqlite::Connection db((root / "data" / "voramo.db").string());
    db.exec("BEGIN");
    auto st = db.prepare(
        "INSERT INTO companies (corporate_number, name, prefecture, email, safety_status, send_method, "
        "industry_certainty, employees_certainty, confidence, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'undecided', '不明', '不明', '低', '2026-01-01 00:00:00.000000', "
        "'2026-01-01 00:00:00.000000')");
    for (long long i = 0; i < companies; ++i) {
      st.reset();
      st.bind_all({std::to_string(7000000000000LL + i), "株式会社リスト" + std::to_string(i) + (i % 50 == 0 ? " Acme" : ""),
                   std::string(prefs[i % 8]),
                   i % 3 == 0 ? sqlite::Value(std::string("info@c" + std::to_string(i) + ".example.jp")) : sqlite::Value(),
                   std::string(statuses[i % 4])});
      st.step();
    }
    db.exec("COMMIT");
  }
  models::reset_engine();
  Server srv(root);
  httplib::Client c("127.0.0.1", srv.port);
  c.set_keep_alive(true);
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"none", ""},
      {"q (name)", "&q=acme"},
      {"q (number)", "&q=70000000012"},
      {"prefecture", "&prefecture=" + http::url_encode("大阪府")},
      {"safety", "&safety=" + http::url_encode("送信可")},
      {"has_email=true", "&has_email=true"},
      {"has_email=false", "&has_email=false"},
      {"all together", "&q=acme&prefecture=" + http::url_encode("東京都") + "&safety=" +
                           http::url_encode("未判定") + "&has_email=false"},
      {"deep page", "&offset=90000"},
  };
  std::printf("%-16s %10s %10s %10s %8s\n", "filter", "p50 ms", "p99 ms", "max ms", "total");
  for (const auto& [label, query] : filters) {
    std::vector<double> ms;
    long long total = 0;
    for (int i = 0; i < requests + 5; ++i) {
      const auto t0 = Clock::now();
      const Json r = get(c, "/api/companies?limit=100" + query);
      const double elapsed = secs(Clock::now() - t0) * 1000;
      if (i >= 5) ms.push_back(elapsed);  // the first few warm the caches
      total = r["total"];
    }
    std::sort(ms.begin(), ms.end());
    const auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
    std::printf("%-16s %10.2f %10.2f %10.2f %8lld\n", label.c_str(), pct(0.50), pct(0.99), ms.back(), total);
  }
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  long long rows = 1'000'000, results = 500, companies = 100'000;
  int requests = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    long long v = 0;
    if (!text::parse_int(argv[i + 1], v)) continue;
    if (!std::strcmp(argv[i], "--rows")) rows = v;
    else if (!std::strcmp(argv[i], "--results")) results = v;
    else if (!std::strcmp(argv[i], "--companies")) companies = v;
    else if (!std::strcmp(argv[i], "--requests")) requests = static_cast<int>(v);
  }
  // This process's own logs and data stay in a scratch folder too.
  const fs::path own = fs::temp_directory_path() / ("voramo-bench-self-" + std::to_string(::getpid()));
  ::setenv("KELVARO_DATA_DIR", (own / "data").c_str(), 1);
  ::setenv("KELVARO_LOG_DIR", (own / "logs").c_str(), 1);
  ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  config::load();
  search_bench(rows, results);
  list_bench(companies, requests);
  fs::remove_all(own);
  return 0;
}
