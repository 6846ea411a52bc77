// The search job reading websites with several workers: the same stored outcome as reading one
// site at a time, the per-host spacing kept, readings really side by side, and a stop that ends
// them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "app/reading/enrich_detail.h"
#include "app/base/models.h"
#include "app/companies/search_job.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/enrich_sites.h"
#include "support/search_scripted.h"

using namespace voramo;
using namespace voramo::testing::scripted;
using voramo::testing::FixtureSites;
using voramo::testing::TestDatabase;

namespace {

const char* FORM_PAGE =
    "<html><body><form method=\"post\"><textarea name=\"body\"></textarea>"
    "<button type=\"submit\">送信</button></form></body></html>";

void html(httplib::Response& res, const std::string& body) { res.set_content(body, "text/html; charset=utf-8"); }

// A company site: a top page (with `extra` in its body) that links to a real contact form.
void site(FixtureSites& sites, const std::string& host, const std::string& extra = "") {
  sites.on(host, "/", [host, extra](const httplib::Request&, httplib::Response& res) {
    html(res, "<html><head><meta name=\"description\" content=\"" + host + " の公式サイトです。\"></head><body>" +
                  extra + "<a href=\"/contact/\">お問い合わせ</a></body></html>");
  });
  sites.on(host, "/contact/", [](const httplib::Request&, httplib::Response& res) { html(res, FORM_PAGE); });
}

void closed_site(FixtureSites& sites, const std::string& host) {
  site(sites, host);
  sites.on(host, "/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
  });
}

CompanyRecord company(const std::string& name, const std::string& number, std::optional<std::string> website,
                      std::optional<std::string> email = std::nullopt) {
  CompanyRecord r = rec(name, number);
  r.website = std::move(website);
  r.email = std::move(email);
  return r;
}

std::string text_of(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string num_of(const std::optional<long long>& v) { return v ? std::to_string(*v) : "-"; }

// What a search leaves behind: the run's row, its ranked results and every company, one line each.
std::vector<std::string> outcome(long long run_id) {
  auto s = models::session_scope();
  const auto run = *models::get<models::SearchRun>(s, run_id);
  std::vector<std::string> out{text_of(run.status) + " " + text_of(run.phase) + " scanned=" + num_of(run.scanned) +
                               " fetched=" + num_of(run.fetched) + " excluded=" + num_of(run.excluded) +
                               " error=" + text_of(run.error)};
  for (const auto& r : models::select<models::SearchResult>(s, "WHERE search_run_id = ? ORDER BY rank", {run_id})) {
    const auto c = *models::get<models::Company>(s, *r.company_id);
    out.push_back("result " + num_of(r.rank) + " " + c.name + " " + text_of(r.match_reason));
  }
  for (const auto& c : models::select<models::Company>(s, "ORDER BY id")) {
    out.push_back("company " + c.name + " | " + text_of(c.corporate_number) + " | " + text_of(c.email) + " | " +
                  text_of(c.contact_form_url) + " | " + text_of(c.description) + " | " + text_of(c.safety_status) +
                  " | " + text_of(c.safety_reason) + " | " + text_of(c.send_method) + " | " + text_of(c.domain));
  }
  return out;
}

std::vector<std::string> run_search(const std::shared_ptr<ScriptedProvider>& p, const providers::SearchQuery& q,
                                    int workers) {
  TestDatabase db;
  enrich::detail::reset_state();
  providers::register_provider(p);
  const long long id = new_run(p->key());
  search::SearchJob(id, p->key(), q, /*enrich=*/true, workers).run();
  return outcome(id);
}

// Short spacing for the scenario tests; the spacing test sets its own.
class ParallelSearch : public ::testing::Test {
 protected:
  void SetUp() override { enrich::detail::set_tuning({.min_interval = 0.01, .robots_timeout_ms = 5'000}); }
  void TearDown() override {
    enrich::detail::set_tuning({});
    enrich::detail::reset_state();
  }
};

}  // namespace

TEST_F(ParallelSearch, EightWorkersStoreExactlyWhatOneWorkerStores) {
  FixtureSites sites;
  for (const char* h : {"www.a1.localhost", "www.shared.localhost", "www.lim1.localhost", "www.lim2.localhost",
                        "www.lim3.localhost", "www.lim4.localhost", "www.lim5.localhost"})
    site(sites, h);
  site(sites, "www.a2.localhost", "<p>ご連絡は info@a2.localhost まで</p>");
  site(sites, "www.a3.localhost", "<p>営業目的のご連絡はお断りしております。</p>");
  site(sites, "www.twice.localhost", "<p>窓口 sales@twice.localhost</p>");
  closed_site(sites, "www.closed.localhost");
  closed_site(sites, "www.closed2.localhost");
  const auto url = [&](const std::string& host) { return sites.url(host); };

  struct Case {
    std::string what;
    std::vector<CompanyRecord> records;
    providers::SearchQuery query;
    std::optional<size_t> fail_after;
    std::map<size_t, providers::ProgressCounts> counts_at;
  };
  std::vector<Case> cases;
  {
    Case c{"sites of their own, one shared site, refusals and robots", {}, query(), {}, {}};
    c.query.require_contact = true;
    c.records = {company("株式会社エーイチ", "5000000000001", url("www.a1.localhost")),
                 company("株式会社エーニ", "5000000000002", url("www.a2.localhost")),
                 company("株式会社共有一", "5000000000003", url("www.shared.localhost")),
                 company("株式会社閉鎖一", "5000000000004", url("www.closed.localhost")),
                 company("株式会社エーサン", "5000000000005", url("www.a3.localhost")),
                 company("株式会社共有二", "5000000000006", url("www.shared.localhost")),
                 company("株式会社エーイチ", "5000000000001", url("www.a1.localhost")),  // duplicate: excluded
                 company("株式会社閉鎖二", "5000000000007", url("www.closed.localhost")),
                 company("株式会社メール済", "5000000000008", url("www.lim1.localhost"), "info@lim1.localhost"),
                 company("株式会社サイトなし", "5000000000009", std::nullopt),
                 company("株式会社空き家", "5000000000010", url("www.empty.localhost")),
                 company("株式会社閉鎖三", "5000000000011", url("www.closed2.localhost"))};
    cases.push_back(c);
  }
  {
    // The second merge of a company must see what reading its site found the first time.
    Case c{"one company twice without duplicate exclusion", {}, query(), {}, {}};
    c.query.exclude_duplicates = false;
    c.records = {company("株式会社二度", "5100000000001", url("www.twice.localhost")),
                 company("株式会社エーイチ", "5100000000002", url("www.a1.localhost")),
                 company("株式会社二度", "5100000000001", url("www.twice.localhost")),
                 company("株式会社共有一", "5100000000003", url("www.shared.localhost"))};
    cases.push_back(c);
  }
  {
    // The source keeps producing after the limit: no company past it may be merged.
    Case c{"limit reached while later sites could already be read", {}, query(3), {}, {}};
    for (int i = 1; i <= 5; ++i)
      c.records.push_back(company("株式会社リミット" + std::to_string(i), "52000000000" + std::to_string(10 + i),
                                  url("www.lim" + std::to_string(i) + ".localhost")));
    c.records.push_back(company("株式会社リミット6", "5200000000016", url("www.a1.localhost")));
    cases.push_back(c);
  }
  {
    // Rows read and passed over come from the source; results are always the job's own count.
    Case c{"the source's own counts replace the job's in order", {}, query(), {}, {}};
    for (int i = 1; i <= 4; ++i)
      c.records.push_back(company("株式会社計数" + std::to_string(i), "530000000000" + std::to_string(i),
                                  url("www.lim" + std::to_string(i) + ".localhost")));
    c.counts_at = {{2, {100, 1, 7}}, {4, {200, std::nullopt, 9}}};
    cases.push_back(c);
  }
  {
    Case c{"the source fails after three companies", {}, query(), 3, {}};
    for (int i = 1; i <= 4; ++i)
      c.records.push_back(company("株式会社失敗" + std::to_string(i), "540000000000" + std::to_string(i),
                                  url("www.lim" + std::to_string(i) + ".localhost")));
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = std::make_shared<ScriptedProvider>("scripted_parallel", c.records, c.fail_after);
    p->counts_at = c.counts_at;
    const auto one = run_search(p, c.query, 1);
    const auto eight = run_search(p, c.query, 8);
    EXPECT_EQ(one, eight);
    ASSERT_GT(one.size(), 1u);
    if (c.what == cases[2].what) {
      EXPECT_EQ(one.size(), 1u + 3u + 3u) << "three results, three companies merged";
    } else if (c.what == cases[3].what) {
      EXPECT_TRUE(text::starts_with(one[0], "done 完了 scanned=200 fetched=4 excluded=9")) << one[0];
    } else if (c.what == cases[4].what) {
      EXPECT_TRUE(text::starts_with(one[0], "failed 失敗 scanned=3 fetched=3")) << one[0];
    }
  }
  // Sites that refuse robots were asked for robots.txt only (once per run), never for a page.
  EXPECT_TRUE(sites.paths("www.closed.localhost").empty());
  EXPECT_TRUE(sites.paths("www.closed2.localhost").empty());
  EXPECT_EQ(sites.count("www.closed.localhost", "/robots.txt"), 2);
}

TEST_F(ParallelSearch, SitesAreReadSideBySideButOneHostIsNeverAskedTwiceWithinTheSpacing) {
  constexpr double spacing = 0.3;
  enrich::detail::set_tuning({.min_interval = spacing, .robots_timeout_ms = 5'000});
  // The top pages of three sites answer only once all three were asked for together (or after
  // a deadline, which readers one at a time would always run into). Declared before the sites:
  // their handlers may still run while the sites' server stops.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool together = false;
  FixtureSites sites;
  for (const std::string host : {"www.p1.localhost", "www.p2.localhost", "www.p3.localhost"}) {
    site(sites, host);
    sites.on(host, "/", [&, host](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= 3; })) together = true;
      html(res, "<html><body><a href=\"/contact/\">お問い合わせ</a></body></html>");
    });
  }
  site(sites, "www.busy.localhost");
  std::vector<CompanyRecord> records;
  for (int i = 1; i <= 3; ++i) {
    records.push_back(company("株式会社並行" + std::to_string(i), "550000000000" + std::to_string(i),
                              sites.url("www.p" + std::to_string(i) + ".localhost")));
    records.push_back(company("株式会社同居" + std::to_string(i), "551000000000" + std::to_string(i),
                              sites.url("www.busy.localhost")));
  }
  auto p = std::make_shared<ScriptedProvider>("scripted_spacing", records);
  const auto stored = run_search(p, query(), 8);
  EXPECT_TRUE(text::starts_with(stored[0], "done 完了 scanned=6 fetched=6")) << stored[0];
  EXPECT_TRUE(together) << "three sites were never read at the same time";

  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times;
  for (const auto& h : sites.hits())
    if (h.path != "/robots.txt") times[h.host].push_back(h.at);
  EXPECT_EQ(times["www.busy.localhost"].size(), 6u) << "three companies, two pages each";
  for (auto& [host, at] : times) {
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); ++i) {
      // The recorded time is the arrival; a few milliseconds of difference in delivery are allowed.
      const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
      EXPECT_GE(gap, spacing - 0.03) << host << " request " << i;
    }
  }
}

TEST_F(ParallelSearch, AStopEndsEveryReadingAndTheRunWithoutWaitingForTheSites) {
  // Declared before the sites: a released handler still runs while the sites' server stops.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool released = false;
  FixtureSites sites;
  std::vector<CompanyRecord> records;
  for (int i = 1; i <= 4; ++i) {
    const std::string host = "www.hang" + std::to_string(i) + ".localhost";
    site(sites, host);
    // Answers only when released at the end of the test (or after a long deadline).
    sites.on(host, "/", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++in_flight;
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      html(res, "<html><body>遅いページ</body></html>");
    });
    records.push_back(company("株式会社待機" + std::to_string(i), "560000000000" + std::to_string(i), sites.url(host)));
  }
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  TestDatabase db;
  auto p = std::make_shared<ScriptedProvider>("scripted_hang", records);
  providers::register_provider(p);
  const long long id = new_run(p->key());
  auto job = std::make_shared<search::SearchJob>(id, p->key(), query(), true, 8);
  auto done = std::async(std::launch::async, [job] { job->run(); });
  const bool all_reading = voramo::testing::eventually([&] {
    std::lock_guard lock(mu);
    return in_flight == 4;
  });
  EXPECT_TRUE(all_reading);
  job->stop();
  // run() returns only once every worker has ended; the sites still hold their answers.
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  ASSERT_TRUE(ended);
  const auto stored = outcome(id);
  EXPECT_TRUE(text::starts_with(stored[0], "stopped 停止しました scanned=0 fetched=0")) << stored[0];
  EXPECT_EQ(results_of(id).size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE safety_status != '未判定'"), 0)
      << "no company was judged on a reading cut short";
}
