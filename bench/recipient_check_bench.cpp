// The time the recipient check adds to one target before a real mail: asked of DNS (dnsmasq on
// loopback, so the figure is the program's own cost plus a loopback round trip, not the
// Internet's), and answered from the day's stored answers. Prints its figures (a timing
// program, not Google Benchmark).
//
//   recipient_check_bench [rounds]     (default 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/sending/recipient_check.h"
#include "bench/bench_dirs.h"
#include "support/dns_stand_in.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("  %-52s mean %7.3f ms  median %7.3f ms  p90 %7.3f ms\n", what, sum / ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10]);
}

std::vector<double> time_checks(const std::string& address, const recipient_check::Options& o, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    recipient_check::check(address, o);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  bench::TempAppDirs dirs;
  ::setenv("DATABASE_URL", ("sqlite:///" + (dirs.root() / "bench.db").string()).c_str(), 1);
  config::reload_settings();
  models::reset_engine();
  models::init_db();
  voramo::testing::DnsStandIn dns;
  recipient_check::Options asked;
  asked.dns.server = dns.server();
  asked.use_cache = false;
  recipient_check::Options cached = asked;
  cached.use_cache = true;

  std::printf("recipient check per target, %d rounds each (DNS: dnsmasq on loopback)\n", rounds);
  report("uncached, MX found (1 question)", time_checks("info@mx.test", asked, rounds));
  report("uncached, no MX, address found (3 questions)", time_checks("info@aonly.test", asked, rounds));
  report("uncached, NXDOMAIN (1 question)", time_checks("info@gone.test", asked, rounds));
  report("cached (stored answer of the day)", time_checks("info@mx.test", cached, rounds));
  return 0;
}
