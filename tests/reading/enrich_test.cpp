#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "app/base/config.h"
#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/enrich_sites.h"

using namespace voramo;
using namespace voramo::enrich;
using voramo::testing::FixtureSites;

namespace {

const char* NO_FORM_ERROR =
    "問い合わせフォームを確認できませんでした（リンク名だけで判断せず、実際にフォームがあるページのみ採用します）";

// Scenario tests read several pages of one host: a short spacing keeps them quick. The spacing
// itself is checked with its real value in Throttle below.
class Enrich : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_state();
    detail::set_tuning({.min_interval = 0.02, .robots_timeout_ms = 5'000});
  }
  void TearDown() override { detail::set_tuning({}); }
};

std::vector<std::string> urls(const FixtureSites& s, const std::string& host, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(s.url(host, p));
  return out;
}

TEST_F(Enrich, ReadsTheOwnSiteOnlyAndTakesARealFormPage) {
  FixtureSites sites("alpha");
  const std::string top = sites.url("www.alpha.localhost");
  const EnrichResult r = enrich_company(top);

  EXPECT_EQ(r.website, top);
  EXPECT_EQ(r.description, "アルファ株式会社は中小企業向けの業務用ソフトウェアを開発しています。");
  EXPECT_EQ(r.phone, "03-1234-5678");
  EXPECT_EQ(r.no_solicitation, "営業目的のご連絡はお断り");
  EXPECT_EQ(r.press_url, sites.url("www.alpha.localhost", "/news/"));
  // The "お問い合わせ" links under /ir/ and on the shop sub-domain are never followed; the bare
  // domain without "www." is the same site.
  EXPECT_EQ(r.contact_form_url, sites.url("alpha.localhost", "/contact/"));
  EXPECT_EQ(sites.count("www.alpha.localhost", "/ir/contact.html"), 0);
  EXPECT_TRUE(sites.paths("shop.alpha.localhost").empty());
  EXPECT_EQ(r.checked_urls, (std::vector<std::string>{top, sites.url("www.alpha.localhost", "/news/"),
                                                      sites.url("alpha.localhost", "/contact/")}));
  // Of pr@ (press page) and info@ (contact page), the first public mailbox of the domain wins.
  EXPECT_EQ(r.email, "pr@alpha.localhost");
  EXPECT_EQ(r.email_reason, "法人の公開窓口アドレス");
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.blocked_by_robots);

  const Json d = r.as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"website", "email", "email_reason", "contact_form_url", "press_url",
                                            "phone", "description", "no_solicitation", "blocked_by_robots", "error",
                                            "checked_urls", "fetched_at"}));
  EXPECT_TRUE(d["error"].is_null());
  EXPECT_TRUE(text::ends_with(d["fetched_at"].get<std::string>(), "+00:00"));
}

TEST_F(Enrich, DeeperContactLinksWaitBehindTheCommonPathsWithinFourRequests) {
  FixtureSites sites("budget");
  const EnrichResult r = enrich_company(sites.url("www.budget.localhost"));
  // /desk/ names two deeper pages (both real forms) but they queue after the thirteen common
  // paths, and the budget runs out first.
  const std::vector<std::string> expected = {"/", "/desk/", "/contact", "/contact/", "/contact.html"};
  EXPECT_EQ(sites.paths("www.budget.localhost"), expected);
  EXPECT_EQ(r.checked_urls, urls(sites, "www.budget.localhost", expected));
  EXPECT_FALSE(r.contact_form_url);
  EXPECT_EQ(r.error, NO_FORM_ERROR);
}

TEST_F(Enrich, OnlyTheFirstTwoDeeperLinksOfOnePageAreAdded) {
  // robots.txt refuses every common path, which costs no request, so the deeper links are reached.
  FixtureSites sites("walk");
  const EnrichResult r = enrich_company(sites.url("www.walk.localhost"));
  // c.html (third link) and d.html (linked from a.html, after /desk/ already added links) are
  // forms, yet never asked for.
  EXPECT_EQ(sites.paths("www.walk.localhost"),
            (std::vector<std::string>{"/", "/desk/", "/desk/a.html", "/desk/b.html"}));
  EXPECT_FALSE(r.contact_form_url);
  EXPECT_EQ(r.phone, std::nullopt);  // phones are read in the first phase only
  EXPECT_EQ(r.error, NO_FORM_ERROR);
}

TEST_F(Enrich, ShiftJisPageDeclaredInMetaOnly) {
  FixtureSites sites("sjis");
  const EnrichResult r = enrich_company(sites.url("www.sjis.localhost"));
  EXPECT_EQ(r.description, "エス・ジェイ株式会社は金型の設計と製造を行っています。");
  EXPECT_EQ(r.no_solicitation, "営業のご連絡はご遠慮");
  // A mail input and a 送信 button without a textarea make a contact form.
  EXPECT_EQ(r.contact_form_url, sites.url("www.sjis.localhost", "/otoiawase/"));
}

TEST_F(Enrich, EarlyRefusals) {
  const struct {
    std::optional<std::string> website;
    const char* error;
  } cases[] = {
      {std::nullopt, "公式サイトURLが不明のため確認できません"},
      {"  ", "公式サイトURLが不明のため確認できません"},
      {"http://", "URLの形式が不正です"},
  };
  for (const auto& c : cases) {
    const EnrichResult r = enrich_company(c.website);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.website);
    EXPECT_TRUE(r.checked_urls.empty());
    EXPECT_TRUE(r.fetched_at);
  }

  FixtureSites sites;
  sites.on("www.closed.localhost", "/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
  });
  const EnrichResult r = enrich_company(sites.url("www.closed.localhost"));
  EXPECT_TRUE(r.blocked_by_robots);
  EXPECT_EQ(r.error, "robots.txt により取得が許可されていないため確認を中止しました");
  EXPECT_FALSE(r.website);
  EXPECT_TRUE(sites.paths("www.closed.localhost").empty());
}

TEST_F(Enrich, TopPageTimeOutIsNamedAndTheSecondPhaseStillRuns) {
  voramo::testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"HTTP_TIMEOUT", "1"}});
  config::reload_settings();
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  FixtureSites sites;
  sites.on("www.slow.localhost", "/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    res.set_content("<html></html>", "text/html");
  });
  const EnrichResult r = enrich_company(sites.url("www.slow.localhost"));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.error, "サイトへ接続できません: ReadTimeout");
  EXPECT_EQ(r.website, sites.url("www.slow.localhost"));
  // The top page was not read; the common paths were still tried (all 404 here).
  EXPECT_EQ(r.checked_urls, urls(sites, "www.slow.localhost", {"/contact", "/contact/", "/contact.html", "/contact.php"}));
  config::reload_settings();
}

TEST_F(Enrich, ACancelledReadingEndsAtOnceAndTheSiteStaysReadable) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> robots_asked{0};
  FixtureSites sites;
  sites.on("www.later.localhost", "/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    if (++robots_asked == 1) {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    res.status = 404;
  });
  sites.on("www.later.localhost", "/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>info@later.localhost</body></html>", "text/html");
  });
  const std::string top = sites.url("www.later.localhost");

  std::atomic<bool> cancel{false};
  auto reading = std::async(std::launch::async, [&] { return enrich_company(top, 3, &cancel); });
  EXPECT_TRUE(voramo::testing::eventually([&] { return robots_asked.load() == 1; }));
  cancel = true;
  const bool ended = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ended) << "the reading waited for robots.txt despite the cancel";
  const EnrichResult r = reading.get();
  EXPECT_EQ(r.error, "確認中にエラーが発生しました: Cancelled");
  EXPECT_FALSE(r.blocked_by_robots);
  EXPECT_TRUE(r.checked_urls.empty());

  // Giving up was ours, not the site's: its robots.txt is read again and the site is read.
  const EnrichResult again = enrich_company(top);
  EXPECT_EQ(robots_asked.load(), 2);
  EXPECT_FALSE(again.blocked_by_robots);
  EXPECT_EQ(again.email, "info@later.localhost");
}

TEST(Throttle, ACancelledWaitGivesUpWithoutWaitingItsTurn) {
  detail::reset_state();
  detail::set_tuning({.min_interval = 30.0, .robots_timeout_ms = 5'000});
  ASSERT_TRUE(detail::_throttle("https://www.wait.localhost/"));
  std::atomic<bool> cancel{false};
  auto turn = std::async(std::launch::async, [&] { return detail::_throttle("https://www.wait.localhost/x", &cancel); });
  cancel = true;
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  detail::set_tuning({});
  detail::reset_state();
}

TEST(Throttle, OneHostWaitsTheIntervalOtherHostsDoNot) {
  detail::reset_state();
  detail::set_tuning({});
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  const auto t0 = Clock::now();
  detail::_throttle("https://www.a.localhost/");
  const auto t1 = Clock::now();
  // Another host goes at once, from another thread too.
  std::thread([] { detail::_throttle("https://www.b.localhost/x"); }).join();
  const auto t2 = Clock::now();
  detail::_throttle("https://www.a.localhost/contact");
  const auto t3 = Clock::now();

  EXPECT_LT(seconds(t1 - t0), 1.0);
  EXPECT_LT(seconds(t2 - t1), 1.0);
  EXPECT_GE(seconds(t3 - t1), MIN_INTERVAL);
}

}  // namespace
