// Timing of one contact-form attempt in real headless Chromium against the plain fixture form:
// launch to first screenshot, the whole dry run, and the peak memory of the browser's processes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/base/config.h"
#include "app/sending/form_sender.h"
#include "bench_dirs.h"
#include "support/fixture_site.h"
#include "support/form_corpus.h"
#include "platform/cdp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace voramo;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long field_kb(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Sums resident and proportional memory of every process in the process groups led by our
// direct children (the browser runs in its own group).
struct Memory {
  long rss_kb = 0, pss_kb = 0;
};
Memory browser_memory() {
  Memory m;
  const std::string me = std::to_string(::getpid());
  std::vector<std::string> groups;
  std::vector<std::pair<std::string, std::string>> procs;  // pid, pgid
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgid;
    rest >> state >> ppid >> pgid;
    const std::string pid = e.path().filename().string();
    if (ppid == me) groups.push_back(pid);
    procs.emplace_back(pid, pgid);
  }
  for (const auto& [pid, pgid] : procs) {
    if (std::find(groups.begin(), groups.end(), pgid) == groups.end()) continue;
    const std::string roll = read(fs::path("/proc") / pid / "smaps_rollup");
    m.rss_kb += field_kb(roll, "Rss:");
    m.pss_kb += field_kb(roll, "Pss:");
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const bench::TempAppDirs dirs;
  const fs::path& root = dirs.root();
  voramo::testing::FixtureSite site(fs::path(VORAMO_TESTS_DIR) / "fixtures" / "forms" / "plain");

  std::printf("form attempt against %s, %d rounds\n", site.url("/").c_str(), rounds);
  for (int i = 0; i < rounds; ++i) {
    // The first steps of an attempt, as send_form takes them: launch, page, load, wait, read, photograph.
    const auto t0 = Clock::now();
    {
      cdp::LaunchOptions lo;
      lo.user_agent = config::get_settings()->http_user_agent;
      auto browser = cdp::Browser::launch(lo);
      const double launched = ms_since(t0);
      cdp::Page& page = browser->new_page();
      page.navigate(site.url("/"));
      page.wait(std::chrono::milliseconds(800));
      page.content();
      page.screenshot((root / "first.png").string());
      const double first_shot = ms_since(t0);
      browser->close();
      std::printf("round %d: launch to first reply %.0f ms, launch to first screenshot %.0f ms (800 ms of it the fixed wait), close %.0f ms\n",
                  i + 1, launched, first_shot, ms_since(t0) - first_shot);
    }

    std::atomic<bool> sampling{true};
    Memory peak;
    std::thread sampler([&] {
      while (sampling) {
        const Memory m = browser_memory();
        peak.rss_kb = std::max(peak.rss_kb, m.rss_kb);
        peak.pss_kb = std::max(peak.pss_kb, m.pss_kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    const formsender::FormPayload p = voramo::testing::corpus_payload();
    const auto t1 = Clock::now();
    const auto r = formsender::send_form(site.url("/"), p, {.dry_run = true, .tag = "bench"});
    const double whole = ms_since(t1);
    sampling = false;
    sampler.join();
    std::printf("round %d: dry run of the plain form %.0f ms (result %s, %zu screenshots), browser peak RSS %.0f MB, PSS %.0f MB\n",
                i + 1, whole, r.result.c_str(), r.screenshots.size(), peak.rss_kb / 1024.0, peak.pss_kb / 1024.0);
  }
  return 0;
}
