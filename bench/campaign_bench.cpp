// What a campaign run costs per target besides the channel: reading the target and company, the
// verdict (with the duplicate window over every real send), the writes and commits, and the
// send journal of a real send. Prints its figures (a timing program, not Google Benchmark).
//
//   campaign_bench [targets]     (default 1000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/campaigns/runner.h"
#include "app/base/config.h"
#include "app/rules/limits.h"
#include "app/sending/mailer.h"
#include "app/base/models.h"
#include "app/sending/send_journal.h"
#include "support/campaign_world.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void prepare(const std::filesystem::path& root) {
  ::setenv("KELVARO_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("KELVARO_LOG_DIR", (root / "logs").c_str(), 1);
  ::setenv("KELVARO_EVIDENCE_DIR", (root / "evidence").c_str(), 1);
  ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  ::setenv("DATABASE_URL", ("sqlite:///" + (root / "bench.db").string()).c_str(), 1);
  ::setenv("SENDER_EMAIL", "info@sender.localhost", 1);
  ::setenv("OPENAI_API_KEY", "", 1);
  config::reload_settings();
  models::init_db();
}

// A dry run over `n` targets; the seconds it took.
double dry_run(long long n, bool with_bodies) {
  const long long cid = testing::add_campaign("approval");
  for (long long i = 0; i < n; ++i) {
    testing::CompanySpec c;
    c.name = "株式会社ベンチ" + std::to_string(i) + (with_bodies ? "b" : "g");
    c.email = "info@c" + std::to_string(i) + (with_bodies ? "b" : "g") + ".localhost";
    testing::add_target(cid, testing::add_company(c), "pending", "email",
                        with_bodies ? std::optional<std::string>("お世話になっております。ご提案です。") : std::nullopt);
  }
  const long long run_id = testing::add_run(cid, "dry_run", true);
  auto r = std::make_shared<runner::CampaignRunner>(cid, run_id);
  const auto t = Clock::now();
  r->run();
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const long long n = argc > 1 ? std::atoll(argv[1]) : 1000;
  const auto root = std::filesystem::temp_directory_path() / ("voramo-campaign-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  prepare(root);

  // 5,000 real sends in the duplicate window, as a busy month leaves them.
  testing::add_past_real_sends(5000);

  const double with_bodies = dry_run(n, true);
  const double with_writer = dry_run(n, false);

  // The channel alone: the dry-run mailer for the same number of messages.
  mailer::SendOptions o;
  auto t = Clock::now();
  for (long long i = 0; i < n; ++i)
    mailer::send_email("info@c" + std::to_string(i) + "b.localhost", "ご提案", "お世話になっております。ご提案です。", o);
  const double channel = seconds_since(t);

  // The journal of a real send: the decision section (duplicates, limits, insert, commit) and
  // the closing update, without a delivery in between.
  // The decision reads the stored mode: a user who sends for real.
  testing::allow_real_sending("approval");
  auto s = models::session_scope();
  journal::OpenOptions jo;
  jo.rate = safety::RateConfig::from_dict(testing::open_rate({{"daily_limit", 1000000}, {"hourly_limit", 1000000}}));
  t = Clock::now();
  for (long long i = 0; i < n; ++i) {
    // No id: the section takes the record as given instead of reading company 1 again.
    models::Company c;
    c.name = "株式会社ベンチ" + std::to_string(i) + "b";
    c.email = "info@j" + std::to_string(i) + ".localhost";
    models::SendResult draft;
    draft.company_name = c.name;
    draft.method = "email";
    draft.destination = *c.email;
    auto d = journal::open(s, c, draft, jo);
    d.row.result = "success";
    journal::close(s, d.row);
  }
  const double journal_time = seconds_since(t);

  std::printf("targets per run: %lld (5,000 real sends already in the duplicate window)\n", n);
  std::printf("dry run, messages already written: %.1f ms per target (%.2f s in all)\n", with_bodies * 1000 / n,
              with_bodies);
  std::printf("  of which the channel (dry-run mailer): %.3f ms; outside the channel: %.2f ms per target\n",
              channel * 1000 / n, (with_bodies - channel) * 1000 / n);
  std::printf("dry run, messages written by the template writer: %.1f ms per target\n", with_writer * 1000 / n);
  std::printf("send journal of a real send (decide + record + close): %.2f ms per send\n", journal_time * 1000 / n);
  models::reset_engine();
  std::filesystem::remove_all(root);
  return 0;
}
