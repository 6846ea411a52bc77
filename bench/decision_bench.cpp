// The decision section of a real send (duplicate window, limits, suppression, the journal's
// insert and commit, all before the channel) timed send by send while two desktops send at once:
// two processes on one SQLite file, then two on one PostgreSQL database (a throw-away server on
// loopback). Prints p50 / p99 / max per backend (a timing program, not Google Benchmark).
//
//   decision_bench [sends per desktop]          (default 500)
//   decision_bench --worker URL NAME N ROOT     (internal) one desktop; prints its times in µs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/rules/limits.h"
#include "app/sending/send_journal.h"
#include "platform/process.h"
#include "support/campaign_world.h"
#include "support/postgres.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Points this process at the root's folders and the given database URL. The parent calls it once
// per backend and each worker calls it at start, so all of them read the same database.
void use(const fs::path& root, const std::string& url) {
  ::setenv("KELVARO_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("KELVARO_LOG_DIR", (root / "logs").c_str(), 1);
  ::setenv("KELVARO_EVIDENCE_DIR", (root / "evidence").c_str(), 1);
  ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  ::setenv("DATABASE_URL", url.c_str(), 1);
  ::setenv("SENDER_EMAIL", "info@sender.localhost", 1);
  ::setenv("OPENAI_API_KEY", "", 1);
  config::reload_settings();
  models::reset_engine();
}

// One desktop. Each send opens its own session and only journal::open, the decision section, is
// timed. Marking the row a success and closing it fall outside the timing. Each time is printed in
// microseconds on a line of its own, which is the form two_desktops parses from stdout. The daily
// and hourly limits of 1,000,000 keep a run of the default 500 sends well below them.
int worker(const std::string& url, const std::string& name, long long n, const fs::path& root) {
  use(root, url);
  journal::OpenOptions jo;
  jo.rate = safety::RateConfig::from_dict(voramo::testing::open_rate({{"daily_limit", 1000000}, {"hourly_limit", 1000000}}));
  for (long long i = 0; i < n; ++i) {
    auto s = models::session_scope();
    models::Company c;
    c.name = "株式会社" + name + std::to_string(i);
    c.email = "info@" + name + std::to_string(i) + ".localhost";
    models::SendResult draft;
    draft.company_name = c.name;
    draft.method = "email";
    draft.destination = *c.email;
    const auto t = Clock::now();
    auto d = journal::open(s, c, draft, jo);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    d.row.result = "success";
    journal::close(s, d.row);
    std::printf("%lld\n", static_cast<long long>(us));
  }
  return 0;
}

// The percentiles and max are in milliseconds. wall is in seconds, from before the first spawn
// until the last worker has been waited for, and the sends/s column divides sends by it.
struct Figures {
  double p50 = 0, p99 = 0, max = 0, wall = 0;
  size_t sends = 0;
};

// The parent creates the schema, allows real sending and fills the duplicate window with 5,000
// sends before spawning. Both workers are spawned before either is read, so they send at the same
// time.
Figures two_desktops(const std::string& self, const std::string& url, long long n, const fs::path& root) {
  use(root, url);
  models::init_db();
  voramo::testing::allow_real_sending("approval");
  voramo::testing::add_past_real_sends(5000);
  models::reset_engine();
  const auto t = Clock::now();
  std::vector<process::Child> desks;
  for (const char* name : {"a", "b"}) {
    process::Options o;
    o.argv = {self, "--worker", url, name, std::to_string(n), root.string()};
    o.capture_stdout = true;
    desks.push_back(process::spawn(o));
  }
  std::vector<double> ms;
  for (auto& d : desks) {
    std::string out;
    // Each read waits up to 600 s, and an empty chunk ends the loop. The second worker is read
    // only after the first has ended.
    for (std::string chunk; !(chunk = d.read_stdout(std::chrono::seconds(600))).empty();) out += chunk;
    d.wait();
    std::istringstream in(out);
    for (long long us; in >> us;) ms.push_back(static_cast<double>(us) / 1000.0);
  }
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t).count();
  std::sort(ms.begin(), ms.end());
  f.sends = ms.size();
  if (!ms.empty()) {
    // With 1,000 times, p50 is ms[500] and p99 is ms[min(999, 990)] = ms[990]. With a single time,
    // both indexes are 0.
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.max = ms.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Worker mode needs exactly five arguments after the program name; any other call is a parent
  // run.
  if (argc == 6 && std::string(argv[1]) == "--worker") return worker(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
  const long long n = argc > 1 ? std::atoll(argv[1]) : 500;
  // The workers are started from this same executable, found through /proc, which ties the program
  // to Linux.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path root = fs::temp_directory_path() / ("voramo-decision-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  // Both workers of this run open the one SQLite file under root.
  const Figures lite = two_desktops(self, "sqlite:///" + (root / "bench.db").string(), n, root);
  Figures team;
  {
    voramo::testing::Postgres server;
    team = two_desktops(self, server.create_database("bench"), n, root);
    // Done inside the block, while the throw-away server is still running.
    models::reset_engine();
  }
  std::printf("decision section of a real send, two desktops sending at once, %lld sends each\n", n);
  std::printf("(5,000 real sends already in the duplicate window; each desktop a process of its own)\n");
  std::printf("                 p50 (ms)  p99 (ms)  max (ms)  sends  sends/s\n");
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"SQLite file:", lite}, {"PostgreSQL:", team}})
    std::printf("%-16s %8.2f  %8.2f  %8.2f  %5zu  %7.0f\n", name, f.p50, f.p99, f.max, f.sends,
                static_cast<double>(f.sends) / f.wall);
  fs::remove_all(root);
  return 0;
}
