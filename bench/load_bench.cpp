// Timing program: the API under a burst of use while a real campaign sends and a search runs.
//
// A voramo-server with 10,000 companies sends a campaign in auto mode to a real SMTP server on
// loopback, and searches a cached prefecture file again and again, while CLIENTS threads (each
// with its own kept-alive connection, as browser tabs would have) call a mix of the read
// endpoints (companies, history, dashboard, the campaign screen's polling) and writes (settings,
// suppression) for SECONDS. Prints p50/p99 per endpoint and every 5xx or database-busy answer; exits 1 when
// there was any.
//
// Two ways to drive it. Saturating (the default): each client asks again the moment it is
// answered, so the server never idles and the figures show how it shares two cores under more
// than it can do — there, by Little's law, the mean answer time is CLIENTS / throughput whatever
// the code does, and what matters is that a person's change never waits behind the run. Polling
// (--poll): each client waits 0.5–1.5 s after an answer, as an open screen does (the campaign
// screen polls once a second), which is how the answer times a user sees are judged.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bench_server.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

using namespace voramo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The campaign's size: the campaign screen's answers are measured with this many targets.
constexpr int COMPANIES = 10000;

struct Endpoint {
  const char* name;
  int weight;
  double goal_p99_ms;
};
// The mix: mostly reads, as screens poll and users page through lists. The campaign screen polls
// its progress and fetches a page of targets when the counts move; a server without those
// answers (an earlier build) is asked for the whole campaign instead, as its screen did.
// Goals: reads p99 < 100 ms, writes p99 < 300 ms, the progress < 20 ms and a page < 50 ms.
const Endpoint MIX[] = {{"GET /api/companies", 30, 100},
                        {"GET /api/history", 20, 100},
                        {"GET /api/dashboard", 15, 100},
                        {"GET campaign progress", 12, 20},
                        {"GET campaign targets page", 3, 50},
                        {"PUT /api/settings", 10, 300},
                        {"POST /api/suppression-list", 10, 300}};
constexpr size_t KINDS = sizeof MIX / sizeof MIX[0];

struct Tally {
  std::mutex mu;
  std::vector<double> ms[KINDS];  // guarded by mu
  long long server_errors = 0;    // guarded by mu
  long long busy = 0;             // guarded by mu
  long long other_failures = 0;   // guarded by mu
  std::vector<std::string> samples;  // guarded by mu: the first few failures, to say what they were
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

httplib::Result call(httplib::Client& c, size_t kind, long long campaign, bool paged, long long n) {
  const std::string base = "/api/campaigns/" + std::to_string(campaign);
  switch (kind) {
    case 0: return c.Get("/api/companies?limit=50&offset=" + std::to_string((n * 50) % COMPANIES));
    case 1: return c.Get("/api/history?limit=50");
    case 2: return c.Get("/api/dashboard");
    case 3: return c.Get(paged ? base + "/progress" : base);
    case 4: {
      if (!paged) return c.Get(base);
      static const char* const kStatuses[] = {"", "sent", "approved", "skipped"};
      const char* status = kStatuses[n % 4];
      return c.Get(base + "/targets?limit=50&offset=" + std::to_string((n * 50) % 2000) +
                   (*status ? std::string("&status=") + status : std::string()));
    }
    case 5: {
      const Json body = {{"settings", {{"dedupe_days", 90 + n % 2}}}};
      return c.Put("/api/settings", json::dumps(body), "application/json");
    }
    default: {
      const Json body = {{"kind", "email"},
                         {"value", "stop" + std::to_string(n) + "@load" + std::to_string(n % 97) + ".localhost"},
                         {"reason", "負荷試験"}};
      return c.Post("/api/suppression-list", json::dumps(body), "application/json");
    }
  }
}

Json must(const httplib::Result& r, const char* what) {
  if (!r || r->status >= 300) throw std::runtime_error(std::string(what) + " failed: " + (r ? r->body : "no answer"));
  return json::loads(r->body);
}

// What one run of the load gives: the answer times per endpoint and what went wrong.
struct Figures {
  Tally tally;
  long long sent = 0;
  std::string run_status, statuses;
  int searches = 0;
  bool paged = false;  // the server has the campaign screen's progress and targets answers
};

// The whole scenario against one build of the server, in its own folders under `root`.
void measure(Figures& out, const std::string& server, const fs::path& root, const fs::path& prefecture_file,
             const std::string& smtp_port, int clients, int seconds, bool poll) {
  fs::create_directories(root / "data" / "cache" / "nta");
  fs::copy_file(prefecture_file, root / "data" / "cache" / "nta" / "13_bench_all_20240329.csv");
  bench::Server srv(root,
                    {{"SMTP_HOST", "localhost"}, {"SMTP_PORT", smtp_port}, {"SMTP_USERNAME", "user"},
                     {"SMTP_PASSWORD", "load-bench-pw"}, {"SENDER_EMAIL", "info@sender.localhost"}, {"OPENAI_API_KEY", ""}},
                    server);
  httplib::Client admin("127.0.0.1", srv.port);
  admin.set_read_timeout(120, 0);
  std::string csv = "会社名,メール,都道府県\n";
  for (int i = 0; i < COMPANIES; ++i) csv += "株式会社負荷" + std::to_string(i) + ",info@c" + std::to_string(i) + ".localhost,東京都\n";
  const Json imported = must(admin.Post("/api/companies/import", json::dumps(Json{{"csv_text", csv}}), "application/json"), "import");
  if (imported["imported"] != COMPANIES) throw std::runtime_error("import: " + imported.dump());
  Json ids = Json::array();
  for (int offset = 0; offset < COMPANIES; offset += 500) {
    const Json page = must(admin.Get("/api/companies?limit=500&offset=" + std::to_string(offset)), "list");
    for (const auto& c : page["companies"]) ids.push_back(c["id"]);
  }

  const Json calendar = {{"holidays", false}, {"year_end_break", false}, {"obon_break", false}};
  must(admin.Put("/api/settings", json::dumps(Json{{"settings", {{"calendar", calendar}}}}), "application/json"), "settings");
  const Json go = {{"confirm_understood_risks", true}, {"confirm_text", "完全自動送信を有効にします"}};
  must(admin.Post("/api/settings/enable-auto-send", json::dumps(go), "application/json"), "auto send");
  // Real sends need the global mode off test sends only (an earlier build has no such mode).
  must(admin.Put("/api/settings", json::dumps(Json{{"settings", {{"mode", "auto"}}}}), "application/json"), "mode");
  const Json rate = {{"interval_seconds", 0}, {"random_wait_seconds", 0}, {"working_days", {0, 1, 2, 3, 4, 5, 6}},
                     {"working_hours", {0, 24}}, {"daily_limit", 100000}, {"hourly_limit", 100000},
                     {"per_domain_daily", 100000}};
  const Json profile = {{"sender_name", "山田 太郎"}, {"sender_email", "info@sender.localhost"},
                        {"company_name", "株式会社ボラモ"}, {"service_name", "受発注クラウド"},
                        {"service_summary", "受発注の手間を減らすクラウドサービスです。"}, {"cta", "15分のオンライン説明"},
                        {"sender_address", "東京都千代田区丸の内1-1-1"}, {"phone", "03-0000-0000"}};
  const Json created = must(admin.Post("/api/campaigns",
                                       json::dumps(Json{{"name", "負荷試験"}, {"company_ids", ids}, {"mode", "auto"},
                                                        {"sender_profile", profile}, {"rate", rate}}),
                                       "application/json"),
                            "campaign");
  const long long campaign = created["campaign"]["id"];
  const auto probe = admin.Get("/api/campaigns/" + std::to_string(campaign) + "/progress");
  out.paged = probe && probe->status == 200;
  std::printf("campaign over %zu companies: %s targets\n", ids.size(), created["added"].dump().c_str());
  must(admin.Post("/api/campaigns/" + std::to_string(campaign) + "/execute", json::dumps(go), "application/json"), "execute");

  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searcher([&] {
    httplib::Client c("127.0.0.1", srv.port);
    c.set_read_timeout(120, 0);
    while (!stop) {
      const Json body = {{"prefectures", {"東京都"}}, {"keyword", "ベンチ"}, {"enrich", false}, {"limit", 200}};
      const auto r = c.Post("/api/companies/search", json::dumps(body), "application/json");
      if (!r || r->status != 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // one search at a time: wait for the last
        continue;
      }
      const long long id = json::loads(r->body)["search_run_id"];
      while (!stop) {
        const auto s = c.Get("/api/companies/search/" + std::to_string(id) + "?limit=1");
        if (s && s->status == 200 && json::loads(s->body)["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ++searches;
    }
  });

  Tally& tally = out.tally;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t)
    pool.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", srv.port);
      c.set_keep_alive(true);
      c.set_read_timeout(60, 0);
      std::mt19937 rng(1000 + t);
      int total = 0;
      for (const auto& e : MIX) total += e.weight;
      long long n = t * 1000000LL;
      std::uniform_int_distribution<int> think_ms(500, 1500);
      // Screens opened over the first second rather than all at once.
      if (poll) std::this_thread::sleep_for(std::chrono::milliseconds(think_ms(rng) - 500));
      while (Clock::now() < until) {
        int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
        size_t kind = 0;
        while (pick >= MIX[kind].weight) pick -= MIX[kind++].weight;
        const auto t0 = Clock::now();
        const auto r = call(c, kind, campaign, out.paged, ++n);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        {
          std::lock_guard lock(tally.mu);
          tally.ms[kind].push_back(ms);
          // A refused answer that names the database lock; a list may well hold the words.
          const bool busy = r && r->status >= 400 &&
                            (r->body.find("locked") != std::string::npos || r->body.find("busy") != std::string::npos);
          if (!r) ++tally.other_failures;
          else if (r->status >= 500) ++tally.server_errors;
          else if (r->status >= 300) ++tally.other_failures;
          if (busy) ++tally.busy;
          if ((!r || r->status >= 300 || busy) && tally.samples.size() < 5)
            tally.samples.push_back(std::string(MIX[kind].name) + " -> " +
                                    (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                       : "no answer: " + httplib::to_string(r.error())));
        }
        if (poll) std::this_thread::sleep_for(std::chrono::milliseconds(think_ms(rng)));
      }
    });
  for (auto& th : pool) th.join();
  stop = true;
  searcher.join();

  const Json d = must(admin.Get("/api/campaigns/" + std::to_string(campaign)), "detail");
  std::map<std::string, int> by_status;
  for (const auto& t : d["targets"]) {
    out.sent += t["status"] == "sent";
    ++by_status[t["status"].get<std::string>()];
  }
  for (const auto& [k, v] : by_status) out.statuses += " " + k + "=" + std::to_string(v);
  out.run_status = d["runs"].empty() ? "none" : d["runs"][0]["status"].get<std::string>();
  out.searches = searches.load();
  admin.Post("/api/campaigns/" + std::to_string(campaign) + "/stop", "{}", "application/json");
}

void print_counts(const char* label, Figures& f, int seconds) {
  long long requests = 0;
  for (const auto& v : f.tally.ms) requests += static_cast<long long>(v.size());
  std::printf("%srequests: %lld (%.0f/s); 5xx: %lld; database busy: %lld; other failures: %lld\n", label, requests,
              requests / static_cast<double>(seconds), f.tally.server_errors, f.tally.busy, f.tally.other_failures);
  std::printf("%smeanwhile: %lld mails sent by the campaign (run %s; targets%s), %d searches over a 300,000-row file finished\n",
              label, f.sent, f.run_status.c_str(), f.statuses.c_str(), f.searches);
  if (!f.paged)
    std::printf("%sthe server has no progress or targets answers: both campaign rows asked for the whole campaign, "
                "as its screen did\n", label);
  for (const auto& s : f.tally.samples) std::printf("  e.g. %s\n", s.c_str());
}

}  // namespace

// With BEFORE_SERVER (a server built from an earlier commit) the same load runs against it
// first, then against this build, back to back, and the table sets the two side by side.
//
//   load_bench [CLIENTS=50] [SECONDS=60] [BEFORE_SERVER] [--poll]
int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool poll = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--poll") poll = true;
    else args.emplace_back(argv[i]);
  }
  const int clients = args.size() > 0 ? std::atoi(args[0].c_str()) : 50;
  const int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 60;
  const std::string before_server = args.size() > 2 ? args[2] : "";
  const fs::path root = fs::temp_directory_path() / ("voramo-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "smtp");
  const fs::path prefecture_file = root / "13_bench_all_20240329.csv";
  bench::write_prefecture_file(prefecture_file, 300000, 200);

  process::Options so;
  so.argv = {"/usr/bin/python3", std::string(VORAMO_TESTS_DIR) + "/support/smtp_server.py", "serve", "--dir",
             (root / "smtp").string()};
  so.capture_stdout = true;
  process::Child smtp = process::spawn(so);
  const auto ready = smtp.read_line(std::chrono::seconds(20));
  if (!ready || !text::starts_with(*ready, "READY ")) {
    std::fprintf(stderr, "SMTP test server did not start\n");
    return 1;
  }
  const std::string smtp_port = ready->substr(6);

  Figures before, after;
  if (!before_server.empty()) measure(before, before_server, root / "before", prefecture_file, smtp_port, clients, seconds, poll);
  measure(after, VORAMO_SERVER_BIN, root / "after", prefecture_file, smtp_port, clients, seconds, poll);

  std::printf("== load: %d clients for %d s while a campaign sends over SMTP and searches run; %s\n", clients, seconds,
              poll ? "polling (each client waits 0.5-1.5 s between requests, as an open screen does)"
                   : "saturating (each client asks again the moment it is answered)");
  if (before_server.empty()) {
    std::printf("%-30s %9s %9s %9s %9s %12s\n", "endpoint", "requests", "p50 ms", "p99 ms", "max ms", "goal p99");
    for (size_t k = 0; k < KINDS; ++k) {
      auto& v = after.tally.ms[k];
      const double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
      const double p99 = pct(v, 0.99);
      std::printf("%-30s %9zu %9.1f %9.1f %9.1f %6s %5.0f\n", MIX[k].name, v.size(), pct(v, 0.50), p99, mx,
                  p99 < MIX[k].goal_p99_ms ? "met <" : "NOT <", MIX[k].goal_p99_ms);
    }
    print_counts("", after, seconds);
  } else {
    std::printf("before: %s\n", before_server.c_str());
    std::printf("%-30s %19s %19s %19s %19s\n", "", "requests", "p50 ms", "p99 ms", "max ms");
    std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s %12s\n", "endpoint", "before", "after", "before", "after",
                "before", "after", "before", "after", "goal p99");
    for (size_t k = 0; k < KINDS; ++k) {
      auto& v0 = before.tally.ms[k];
      auto& v1 = after.tally.ms[k];
      const double mx0 = v0.empty() ? 0 : *std::max_element(v0.begin(), v0.end());
      const double mx1 = v1.empty() ? 0 : *std::max_element(v1.begin(), v1.end());
      const double p99 = pct(v1, 0.99);
      std::printf("%-30s %9zu %9zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %6s %5.0f\n", MIX[k].name, v0.size(),
                  v1.size(), pct(v0, 0.50), pct(v1, 0.50), pct(v0, 0.99), p99, mx0, mx1,
                  p99 < MIX[k].goal_p99_ms ? "met <" : "NOT <", MIX[k].goal_p99_ms);
    }
    print_counts("before: ", before, seconds);
    print_counts("after:  ", after, seconds);
  }
  smtp.terminate(std::chrono::milliseconds(2000));
  std::error_code ec;
  fs::remove_all(root, ec);
  const auto& t = after.tally;
  return t.server_errors || t.busy || t.other_failures ? 1 : 0;
}
