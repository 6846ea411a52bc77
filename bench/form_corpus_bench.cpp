// Time per dry-run attempt over the contact-form corpus (every form once per round, each with
// its own fixture site): median and 90th percentile, and the slowest forms.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench_dirs.h"
#include "support/fixture_site.h"
#include "support/form_corpus.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace voramo;

namespace {

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const bench::TempAppDirs dirs;

  const auto& corpus = testing::form_corpus();
  std::vector<double> times;
  std::vector<std::pair<double, std::string>> slowest;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round)
    for (const auto& c : corpus) {
      testing::FixtureSite site(testing::corpus_dir() / c.form, testing::corpus_dir() / "_common");
      formsender::SendOptions o;
      o.dry_run = true;
      o.timeout_ms = 5000;
      o.tag = "bench";
      const auto t0 = Clock::now();
      const auto r = formsender::send_form(site.url("/"), testing::corpus_payload(), o);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      times.push_back(ms);
      slowest.emplace_back(ms, c.form);
      if (r.result != c.dry) {
        ++wrong;
        std::printf("  unexpected: %s gave %s (%s)\n", c.form, r.result.c_str(), r.reason.c_str());
      }
    }
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("form corpus dry runs: %zu attempts (%zu forms x %d rounds), %d with an unexpected result\n", times.size(),
              corpus.size(), rounds, wrong);
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("time per dry-run attempt: median %.0f ms, p90 %.0f ms, max %.0f ms (load average %.1f)\n", percentile(times, 0.5),
              percentile(times, 0.9), percentile(times, 1.0), load);
  for (size_t i = 0; i < std::min<size_t>(3, slowest.size()); ++i)
    std::printf("  slow: %s %.0f ms\n", slowest[i].second.c_str(), slowest[i].first);
  return wrong == 0 ? 0 : 1;
}
