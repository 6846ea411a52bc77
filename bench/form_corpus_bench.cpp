// Time per attempt over the contact-form corpus (every form once per round, each with its own
// fixture site, the generator's own message), the attempts sharing one browser as a campaign
// run's do: median and 90th percentile of the dry runs (the figure a campaign's dry run waits
// on), the same for real sends against the stand-in sites, and the slowest forms. A form whose
// result differs from the corpus's expectation is named. Then where the time of a dry run goes,
// step by step, and the browser's memory over one more pass of dry runs (sampled apart from the
// timed rounds, which it would slow down). The figures from before the browser was shared are
// printed beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/sending/form_browser.h"
#include "bench_dirs.h"
#include "browser_memory.h"
#include "platform/text.h"
#include "support/fixture_site.h"
#include "support/form_corpus.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace voramo;

namespace {

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct Series {
  const char* name = "";
  std::vector<double> times = {};
  std::vector<std::pair<double, std::string>> slowest = {};
  int wrong = 0;
  // Step name to its durations, and the steps in the order first met.
  std::map<std::string, std::vector<double>> steps = {};
  std::vector<std::string> step_order = {};
};

void attempt(Series& s, const voramo::testing::CorpusCase& c, bool real) {
  voramo::testing::FixtureSite site(voramo::testing::corpus_dir() / c.form, voramo::testing::corpus_dir() / "_common");
  formsender::SendOptions o;
  o.dry_run = !real;
  o.allow_send = real;
  o.timeout_ms = 5000;
  o.tag = "bench";
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  o.on_step = [&](const char* step) { marks.emplace_back(step, Clock::now()); };
  const auto t0 = Clock::now();
  const auto r = formsender::send_form(site.url("/"), voramo::testing::corpus_payload(), o);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    const std::string& name = marks[i].first;
    if (!s.steps.count(name)) s.step_order.push_back(name);
    s.steps[name].push_back(std::chrono::duration<double, std::milli>(marks[i + 1].second - marks[i].second).count());
  }
  s.times.push_back(ms);
  s.slowest.emplace_back(ms, c.form);
  const char* expected = real ? c.real : c.dry;
  if (r.result != expected) {
    ++s.wrong;
    std::printf("  unexpected %s: %s gave %s, not %s (%s)\n", s.name, c.form, r.result.c_str(), expected, r.reason.c_str());
  }
}

// The same program on 2026-12-17, when every attempt started and closed a Chromium of its own
// (61 forms, dry runs only, load average 11 from other builds on the machine).
const char* const BEFORE =
    "before (2026-12-17, a Chromium per attempt, load average 11): dry-run median 3082 ms, p90 3600 ms; "
    "steps: browser start 1078 ms, first tab 545 ms, close 634 ms; browser peak PSS 403 MB, RSS 1175 MB";

void report(Series& s) {
  std::sort(s.slowest.rbegin(), s.slowest.rend());
  std::printf("time per %s attempt: median %.0f ms, p90 %.0f ms, max %.0f ms (%zu attempts, %d unexpected)\n", s.name,
              percentile(s.times, 0.5), percentile(s.times, 0.9), percentile(s.times, 1.0), s.times.size(), s.wrong);
  for (size_t i = 0; i < std::min<size_t>(3, s.slowest.size()); ++i)
    std::printf("  slow %s: %s %.0f ms\n", s.name, s.slowest[i].second.c_str(), s.slowest[i].first);
}

// Median and p90 of each step, over the attempts that reached it.
void report_steps(const Series& s) {
  std::printf("steps of a %s attempt (median / p90 ms, attempts):\n", s.name);
  for (const auto& name : s.step_order) {
    const auto& v = s.steps.at(name);
    std::printf("  %-15s %6.0f %6.0f  %zu\n", name.c_str(), percentile(v, 0.5), percentile(v, 0.9), v.size());
  }
}

}  // namespace

// form_corpus_bench [rounds] [--dry-only]
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const bool dry_only = argc > 2 && std::string(argv[2]) == "--dry-only";
  const bench::TempAppDirs dirs;

  const auto& corpus = voramo::testing::form_corpus();
  Series dry{"dry-run"}, real{"real-send"};
  {
    formsender::BrowserScope browser;
    for (int round = 0; round < rounds; ++round)
      for (const auto& c : corpus) {
        attempt(dry, c, false);
        if (!dry_only) attempt(real, c, true);
      }
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("form corpus: %zu forms x %d rounds, message %zu characters, load average %.1f\n", corpus.size(), rounds,
              text::utf8_length(voramo::testing::corpus_message()), load);
  report(dry);
  if (!dry_only) report(real);
  report_steps(dry);

  Series sampled{"sampled dry-run"};
  bench::Memory peak;
  {
    formsender::BrowserScope browser;
    bench::MemorySampler sampler;
    for (const auto& c : corpus) attempt(sampled, c, false);
    peak = sampler.stop();
  }
  std::printf("browser memory over %zu dry runs: peak PSS %.0f MB, peak RSS %.0f MB\n", corpus.size(),
              peak.pss_kb / 1024.0, peak.rss_kb / 1024.0);
  std::printf("%s\n", BEFORE);
  return dry.wrong + real.wrong + sampled.wrong == 0 ? 0 : 1;
}
