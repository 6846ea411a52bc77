// The safety rules on hostile input and on a busy database.
//
//   Detectors: pages of 1 MB and 2 MB made of what a hostile or unlucky page holds (long runs of
//   営業, refusal sentences that stop one word short, blank-padded English, CAPTCHA-like words);
//   the time per byte must not grow with the size.
//   evaluate_company: a database with 5,000 real sends inside the 90-day window and 10,000
//   suppression entries; one call for a company that passes every step (the most work).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/base/config.h"
#include "app/rules/limits.h"
#include "app/base/models.h"
#include "app/rules/safety.h"

using namespace voramo;

namespace {

// A page of `bytes` bytes repeating `unit`.
std::string repeat(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  return out;
}

std::string hostile_page(int kind, size_t bytes) {
  switch (kind) {
    case 0:  // one endless run of the word the refusal patterns start with
      return repeat("営業", bytes);
    case 1:  // nested near-misses: every optional group taken, the last word missing
      return repeat("営業目的のお問い合わせは営業のご連絡のメールは営業・勧誘は勧誘目的のご連絡はセールス目的の電話は"
                    "広告・宣伝目的のお問い合わせは営業メールは",
                    bytes);
    case 2:  // English near-misses with long blank runs (and full-width spaces) between words
      return repeat("no      \u3000\u3000   sales \t\t\t  \n inquiry No  solicitatio ", bytes);
    default:  // markup full of almost-CAPTCHA and almost-login words
      return repeat("<div class=\"recaptch hcaptch captch-box\" data-type=\"passwor\">ログインして 会員登録が必</div>\n",
                    bytes);
  }
}

const char* const kKindNames[] = {"runs_of_eigyo", "nested_near_misses", "blank_runs_english", "markup"};

void BM_DetectNoSolicitation(benchmark::State& state) {
  const std::string page = hostile_page(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(safety::detect_no_solicitation(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

void BM_DetectCaptchaAndLogin(benchmark::State& state) {
  const std::string page = hostile_page(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(safety::detect_captcha(page));
    benchmark::DoNotOptimize(safety::detect_login_required(page));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

void page_args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 4; ++kind)
    for (long long size : {1LL << 20, 2LL << 20, 4LL << 20}) b->Args({kind, size});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DetectNoSolicitation)->Apply(page_args);
BENCHMARK(BM_DetectCaptchaAndLogin)->Apply(page_args);

// ---- database ------------------------------------------------------------------------------

struct BusyDatabase {
  std::filesystem::path dir;
  BusyDatabase() {
    char tmpl[] = "/tmp/voramo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* key : {"KELVARO_DATA_DIR", "KELVARO_LOG_DIR", "KELVARO_EVIDENCE_DIR"})
      setenv(key, dir.string().c_str(), 1);
    setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
    setenv("DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    config::reload_settings();
    models::reset_engine();
    models::init_db();

    std::mt19937 rng(7);
    auto s = models::session_scope();
    std::vector<long long> ids;
    for (int i = 0; i < 5000; ++i) {
      models::Company c;
      c.name = "株式会社サンプル" + std::to_string(i);
      c.corporate_number = std::to_string(1000000000000LL + i);
      c.email = "info@company" + std::to_string(i) + ".co.jp";
      c.website = "https://www.company" + std::to_string(i) + ".co.jp/";
      models::insert(s, c);
      ids.push_back(*c.id);
    }
    // 5,000 real sends spread over the last 89 days, half by mail and half by form.
    for (int i = 0; i < 5000; ++i) {
      models::SendResult r;
      r.company_id = ids[static_cast<size_t>(i)];
      r.method = i % 2 ? "email" : "form";
      r.destination = i % 2 ? "info@company" + std::to_string(i) + ".co.jp"
                            : "https://www.company" + std::to_string(i) + ".co.jp/contact";
      r.result = i % 7 ? "success" : "unknown";
      r.dry_run = false;
      r.sent_at = clock::db_time(clock::utcnow() - std::chrono::minutes(rng() % (89 * 24 * 60)));
      models::insert(s, r);
    }
    const char* kinds[] = {"email", "domain", "company", "corporate_number", "keyword"};
    for (int i = 0; i < 10000; ++i) {
      const std::string kind = kinds[i % 5];
      std::string value = kind == "email"    ? "sales" + std::to_string(i) + "@blocked.jp"
                          : kind == "domain" ? "blocked" + std::to_string(i) + ".jp"
                          : kind == "company" ? "ブロック商事" + std::to_string(i)
                          : kind == "corporate_number" ? std::to_string(9000000000000LL + i)
                                                       : "禁止語" + std::to_string(i);
      models::SuppressionEntry e;
      e.kind = kind;
      e.value = value;
      models::insert(s, e);
    }
    s.commit();
  }
  ~BusyDatabase() {
    models::reset_engine();
    std::filesystem::remove_all(dir);
  }
};

BusyDatabase& busy() {
  static BusyDatabase db;
  return db;
}

models::Company passing_company() {
  models::Company c;
  c.name = "株式会社まだ送っていない";
  c.corporate_number = "8000000000001";
  c.email = "info@fresh.co.jp";
  c.website = "https://www.fresh.co.jp/";
  c.contact_form_url = "https://www.fresh.co.jp/contact";
  return c;
}

void BM_EvaluateCompany(benchmark::State& state) {
  busy();
  auto s = models::session_scope();
  const auto lookup = safety::load_suppression(s);
  const models::Company c = passing_company();
  for (auto _ : state) {
    auto v = safety::evaluate_company(s, c, lookup);
    if (!v.can_send()) state.SkipWithError("the company should pass");
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel("5000 sends in window, 10000 suppression entries");
}
BENCHMARK(BM_EvaluateCompany)->Unit(benchmark::kMicrosecond);

void BM_RecentlySent(benchmark::State& state) {
  busy();
  auto s = models::session_scope();
  const models::Company c = passing_company();
  for (auto _ : state) benchmark::DoNotOptimize(safety::recently_sent(s, c, 90));
}
BENCHMARK(BM_RecentlySent)->Unit(benchmark::kMicrosecond);

void BM_SuppressionHit(benchmark::State& state) {
  busy();
  auto s = models::session_scope();
  const auto lookup = safety::load_suppression(s);
  const models::Company c = passing_company();
  for (auto _ : state) benchmark::DoNotOptimize(safety::suppression_hit(c, lookup));
}
BENCHMARK(BM_SuppressionHit)->Unit(benchmark::kMicrosecond);

void BM_LoadSuppression(benchmark::State& state) {
  busy();
  auto s = models::session_scope();
  for (auto _ : state) benchmark::DoNotOptimize(safety::load_suppression(s));
}
BENCHMARK(BM_LoadSuppression)->Unit(benchmark::kMillisecond);

void BM_RateCheck(benchmark::State& state) {
  busy();
  auto s = models::session_scope();
  safety::RateConfig cfg;
  cfg.daily_limit = 100000;
  cfg.hourly_limit = 100000;
  const clock::LocalTime monday_ten{2026, 12, 14, 10, 0, 0, 0};
  for (auto _ : state) benchmark::DoNotOptimize(safety::rate_check(s, cfg, monday_ten));
}
BENCHMARK(BM_RateCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
