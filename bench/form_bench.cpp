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
#include "browser_memory.h"
#include "support/fixture_site.h"
#include "support/form_corpus.h"
#include "platform/cdp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace voramo;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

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

    bench::MemorySampler sampler;
    const formsender::FormPayload p = voramo::testing::corpus_payload();
    const auto t1 = Clock::now();
    const auto r = formsender::send_form(site.url("/"), p, {.dry_run = true, .tag = "bench"});
    const double whole = ms_since(t1);
    const bench::Memory peak = sampler.stop();
    std::printf("round %d: dry run of the plain form %.0f ms (result %s, %zu screenshots), browser peak RSS %.0f MB, PSS %.0f MB\n",
                i + 1, whole, r.result.c_str(), r.screenshots.size(), peak.rss_kb / 1024.0, peak.pss_kb / 1024.0);
  }
  return 0;
}
