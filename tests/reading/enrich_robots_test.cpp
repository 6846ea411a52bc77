/*
 * Tests robots.txt handling for the site reading. Rules are parsed and matched offline; then the
 * file is fetched from fixture servers to check status handling, per-root caching, time-outs and
 * non-web schemes. The offline cases pass each file through parse_robots and then robots_decide
 * with one user-agent string. Decisions are cached per root for the process, so each networked
 * test starts with reset_state. The time-out test also changes the tuning and restores the default
 * at its end.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "support/enrich_sites.h"

using namespace voramo;
using namespace voramo::enrich;
using voramo::testing::FixtureSites;

namespace {

// Only the product token, VoramoBot, takes part in group matching; a group named "contact" does
// not match even though that word appears later in the string.
const std::string UA = "VoramoBot/1.0 (+contact: sales@example.jp)";

struct RulesCase {
  const char* name;
  const char* robots;
  const char* url;
  bool allowed;
};

TEST(Robots, RuleMatching) {
  const std::string named_and_default =
      "User-agent: *\nDisallow: /\n\nUser-agent: googlebot\nDisallow: /private\n\n"
      "User-agent: VoramoBot\nDisallow: /tmp/\n";
  // The group naming this bot, matched in any case, beats *. Within a group, the first rule that
  // matches in file order decides, not the longest. An empty Disallow matches nothing, and only
  // the first * group is used.
  const RulesCase cases[] = {
      {"named group beats *", named_and_default.c_str(), "http://a.jp/page", true},
      {"named group's own rule", named_and_default.c_str(), "http://a.jp/tmp/x", false},
      {"first allow wins over later disallow", "User-agent: *\nAllow: /a/b\nDisallow: /a\n", "http://a.jp/a/b/c",
       true},
      {"first disallow wins over later allow", "User-agent: *\nDisallow: /a\nAllow: /a/b\n", "http://a.jp/a/b/c",
       false},
      {"no rule matches", "User-agent: *\nDisallow: /a\n", "http://a.jp/b", true},
      {"empty disallow allows all", "User-agent: *\nDisallow:\nDisallow: /\n", "http://a.jp/x", true},
      {"star path", "User-agent: *\nDisallow: *\n", "http://a.jp/x", false},
      {"empty path is /", "User-agent: *\nDisallow: /\n", "http://a.jp", false},
      {"query takes part", "User-agent: *\nDisallow: /search?q=\n", "http://a.jp/search?q=1", false},
      {"decoded rule meets raw address", "User-agent: *\nDisallow: /%7Euser\n", "http://a.jp/~user/x", false},
      {"raw rule meets encoded address", "User-agent: *\nDisallow: /お問い合わせ\n",
       "http://a.jp/%E3%81%8A%E5%95%8F%E3%81%84%E5%90%88%E3%82%8F%E3%81%9B/", false},
      {"rules before any user-agent ignored", "Disallow: /\nUser-agent: *\nDisallow: /x\n", "http://a.jp/y", true},
      {"blank line closes the group", "User-agent: *\nDisallow: /x\n\nDisallow: /y\n", "http://a.jp/y", true},
      {"consecutive agents share a group", "User-agent: other\nUser-agent: voramobot\nDisallow: /\n",
       "http://a.jp/y", false},
      {"comments and field case", "# site rules\nUSER-AGENT: * # all\nDISALLOW: /x # no\n", "http://a.jp/x/1",
       false},
      {"other bot's group only", "User-agent: googlebot\nDisallow: /\n", "http://a.jp/x", true},
      {"name is matched inside the product token only", "User-agent: contact\nDisallow: /\n", "http://a.jp/x",
       true},
      {"first * group is the default", "User-agent: *\nDisallow: /a\n\nUser-agent: *\nDisallow: /b\n",
       "http://a.jp/b", true},
      {"crlf lines", "User-agent: *\r\nDisallow: /x\r\n", "http://a.jp/x", false},
      {"no groups", "", "http://a.jp/x", true},
  };
  // Paths are compared with percent-encoding normalised on both sides, so %7E meets "~" and raw
  // Japanese meets its encoded form. The query string is part of the path that is matched.
  for (const auto& c : cases) {
    const auto rules = detail::parse_robots(c.robots);
    EXPECT_EQ(detail::robots_decide(rules, c.url, UA), c.allowed) << c.name;
  }
}

// Any status other than 200 allows everything; the 500 response's Disallow body is ignored.
TEST(Robots, StatusOtherThan200AllowsAndTheFileIsReadOncePerRoot) {
  detail::reset_state();
  FixtureSites sites;
  sites.on("gone.localhost", "/robots.txt", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  sites.on("broken.localhost", "/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
  });
  sites.on("rules.localhost", "/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /private/\n", "text/plain");
  });
  EXPECT_TRUE(robots_allows(sites.url("gone.localhost", "/anything"), UA));
  EXPECT_TRUE(robots_allows(sites.url("broken.localhost", "/"), UA));
  EXPECT_TRUE(robots_allows(sites.url("rules.localhost", "/public"), UA));
  EXPECT_FALSE(robots_allows(sites.url("rules.localhost", "/private/a"), UA));
  EXPECT_TRUE(robots_allows(sites.url("rules.localhost", "/"), UA));
  // Three checks against one root made only one fetch, because the parsed rules are cached.
  EXPECT_EQ(sites.count("rules.localhost", "/robots.txt"), 1);
  EXPECT_EQ(sites.count("gone.localhost", "/robots.txt"), 1);
  // Not a web address at all.
  EXPECT_FALSE(robots_allows("ftp://rules.localhost/", UA));
  EXPECT_FALSE(robots_allows("mailto:info@rules.localhost", UA));
}

TEST(Robots, TimeOutRefusesTheRootForTheRestOfTheProcess) {
  detail::reset_state();
  // The 300 ms robots time-out is far shorter than the handler's wait of up to 5 seconds, so the
  // first request must time out.
  detail::set_tuning({.min_interval = 2.0, .robots_timeout_ms = 300});
  std::mutex m;
  std::condition_variable cv;
  bool slow = true;
  FixtureSites sites;
  sites.on("slow.localhost", "/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !slow; });
    res.set_content("User-agent: *\nAllow: /\n", "text/plain");
  });
  EXPECT_FALSE(robots_allows(sites.url("slow.localhost", "/"), UA));
  {
    std::lock_guard lock(m);
    slow = false;
  }
  // Releases the waiting handler so the server thread can finish.
  cv.notify_all();
  // The site answers promptly now, but the root stays refused and is not asked again.
  EXPECT_FALSE(robots_allows(sites.url("slow.localhost", "/other"), UA));
  EXPECT_FALSE(robots_allows(sites.url("slow.localhost", "/"), UA));
  // The single fetch shows the refusal is cached for the root; the later "/other" and "/" checks
  // asked nothing.
  EXPECT_EQ(sites.count("slow.localhost", "/robots.txt"), 1);
  // A closed port is a failure too.
  EXPECT_FALSE(robots_allows("http://127.0.0.1:1/", UA));
  detail::set_tuning({});
}

}  // namespace
