// The DevTools client against real headless Chromium and pages served on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "support/fixture_site.h"
#include "platform/cdp.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voramo::testing {
namespace {

const fs::path kFixture = voramo::testing::tests_dir() / "fixtures" / "forms" / "cdp";

// True only when signal 0 sent to the process group with id pid fails with ESRCH, meaning no
// member of that group is left.
bool group_gone(pid_t pid) { return ::kill(-pid, 0) == -1 && errno == ESRCH; }

// Width and height from the IHDR chunk; {0, 0} when the file is not a PNG.
std::pair<int, int> png_size(const fs::path& p) {
  // A file shorter than 24 bytes leaves the rest of head as zero bytes, so a missing or empty file
  // fails the signature test below and yields {0, 0}.
  std::ifstream f(p, std::ios::binary);
  std::string head(24, '\0');
  f.read(head.data(), 24);
  if (head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  // Reads four bytes at offset at as one big-endian number; PNG stores the IHDR width at byte 16
  // and the height at byte 20.
  auto be = [&](int at) {
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  return {be(16), be(20)};
}

cdp::LaunchOptions options() {
  cdp::LaunchOptions o;
  o.user_agent = "VoramoTest/1.0";
  return o;
}

TEST(Cdp, NavigatesReadsAndPhotographsTheWholePage) {
  FixtureSite site(kFixture);
  TempDir tmp;
  pid_t pid = 0;
  {
    auto browser = cdp::Browser::launch(options());
    pid = browser->pid();
    cdp::Page& page = browser->new_page();
    page.set_default_timeout(10s);
    page.navigate(site.url("/"));
    EXPECT_EQ(page.url(), site.url("/"));
    const std::string html = page.content();
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html.substr(0, 40);
    EXPECT_NE(html.find("お問い合わせ"), std::string::npos);
    EXPECT_EQ(page.evaluate("navigator.userAgent"), "VoramoTest/1.0");
    // Neither options() nor this test sets a size, so 1280 by 900 is the viewport the launch
    // produces on its own.
    EXPECT_EQ(page.evaluate("String(innerWidth) + 'x' + String(innerHeight)"), "1280x900");

    const fs::path shot = tmp.path() / "page.png";
    page.screenshot(shot.string());
    // A file that is not a PNG gives {0, 0}, which fails the width check.
    const auto [w, h] = png_size(shot);
    EXPECT_EQ(w, 1280);
    // A height above the 900-pixel viewport shows the screenshot covers the whole page, not just
    // the visible part.
    EXPECT_GT(h, 2400);  // beyond the 900-pixel viewport
    EXPECT_GT(fs::file_size(shot), 5000u);
  }
  EXPECT_TRUE(eventually([&] { return group_gone(pid); }, 5s));
}

TEST(Cdp, ElementOperationsBehaveLikeAUser) {
  FixtureSite site(kFixture);
  auto browser = cdp::Browser::launch(options());
  cdp::Page& page = browser->new_page();
  page.set_default_timeout(10s);
  page.navigate(site.url("/"));

  auto fields = page.query_all("form input, form select, form textarea");
  ASSERT_EQ(fields.size(), 6u);  // document order: company, hidden, ghost, kind, agree, message
  EXPECT_EQ(fields[0].attribute("name"), "company");
  EXPECT_EQ(fields[0].attribute("required"), std::nullopt);
  EXPECT_EQ(fields[0].attribute("placeholder"), "株式会社");
  EXPECT_TRUE(fields[0].visible());
  EXPECT_FALSE(fields[1].visible());
  EXPECT_FALSE(fields[2].visible());
  EXPECT_EQ(fields[3].tag_name(), "select");
  EXPECT_EQ(fields[5].tag_name(), "textarea");
  const auto opts = fields[3].options();
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].value, "");
  EXPECT_EQ(opts[0].text, "選択してください");
  EXPECT_EQ(opts[1].value, "service");
  EXPECT_EQ(fields[0].evaluate("function() { return this.labels[0].innerText; }"), "会社名");

  fields[0].fill("旧い値");
  fields[0].fill("株式会社テスト");
  fields[3].select_option("service");
  fields[4].check();
  fields[4].check();  // already ticked: stays ticked
  fields[5].fill("一行目\n二行目");
  EXPECT_EQ(fields[0].evaluate("function() { return this.value; }"), "株式会社テスト");
  EXPECT_EQ(fields[3].evaluate("function() { return this.value; }"), "service");
  EXPECT_EQ(fields[4].evaluate("function() { return this.checked; }"), true);
  EXPECT_EQ(fields[5].evaluate("function() { return this.value; }"), "一行目\n二行目");
  // The fixture page logs each field's input and change events into #events, so these checks show
  // that fill, select_option and check fire the events a user's actions would.
  const std::string events = page.query("#events")->inner_text();
  for (const char* e : {"company:input", "company:change", "kind:change", "agree:change", "message:input"})
    EXPECT_NE(events.find(e), std::string::npos) << e << " in " << events;
  // Choosing a value that no option has throws instead of leaving the select unchanged.
  EXPECT_THROW(fields[3].select_option("nothing"), cdp::Error);
  EXPECT_FALSE(page.query("#absent").has_value());

  auto button = page.query("button[type=submit]");
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(button->inner_text(), "送信する");
  button->click();
  // After the click, wait for the load and then a further 300 ms before reading the URL and
  // content of the next page.
  page.wait_for_load();
  page.wait(300ms);
  EXPECT_EQ(page.url(), site.url("/next.html"));
  EXPECT_NE(page.content().find("次のページです"), std::string::npos);
  bool posted = false;
  for (const auto& hit : site.hits())
    if (hit.method == "POST" && hit.path == "/next.html") posted = hit.body.find("kind=service") != std::string::npos;
  EXPECT_TRUE(posted);
}

TEST(Cdp, TimeOutsAndFailedLaunchesLeaveNoProcess) {
  FixtureSite site(kFixture);
  pid_t pid = 0;
  {
    auto browser = cdp::Browser::launch(options());
    pid = browser->pid();
    cdp::Page& page = browser->new_page();
    // A short timeout makes the /never-loads page fail within 1.5 seconds instead of the 10 used
    // elsewhere.
    page.set_default_timeout(1500ms);
    try {
      page.navigate(site.url("/never-loads"));
      ADD_FAILURE() << "navigation finished";
    } catch (const cdp::Error& e) {
      EXPECT_EQ(e.kind(), "TimeoutError");
    }
    try {
      // The test expects nothing to listen on loopback port 1, so the load fails and is reported
      // as NavigationError, not as a timeout.
      page.navigate("http://127.0.0.1:1/");
      ADD_FAILURE() << "navigation to a closed port succeeded";
    } catch (const cdp::Error& e) {
      EXPECT_EQ(e.kind(), "NavigationError") << e.what();
    }
  }
  EXPECT_TRUE(eventually([&] { return group_gone(pid); }, 5s));

  cdp::LaunchOptions missing = options();
  missing.executable = "/nonexistent/chromium";
  try {
    cdp::Browser::launch(missing);
    ADD_FAILURE() << "launched a missing program";
  } catch (const cdp::Error& e) {
    EXPECT_EQ(e.kind(), "LaunchError");
  }
  cdp::LaunchOptions quits = options();
  // A program that starts but exits at once must also give LaunchError, like a missing one.
  quits.executable = "/bin/false";
  try {
    cdp::Browser::launch(quits);
    ADD_FAILURE() << "a program that exits was taken for a browser";
  } catch (const cdp::Error& e) {
    EXPECT_EQ(e.kind(), "LaunchError");
  }
}

// Run by SandboxFollowsWhoRunsIt as an ordinary user: what that user's launch planned and used.
TEST(Cdp, DISABLED_LaunchAsThisUser) {
  const auto plan = cdp::sandbox_plan();
  auto browser = cdp::Browser::launch(options());
  browser->new_page().navigate("about:blank");
  // Prints one line with both codes, which SandboxFollowsWhoRunsIt finds and compares.
  std::printf("PLAN %s USED %s\n", cdp::sandbox_code(plan), cdp::sandbox_code(browser->sandbox()));
}

TEST(Cdp, SandboxFollowsWhoRunsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare root with an ordinary user";
  {
    auto browser = cdp::Browser::launch(options());
    EXPECT_EQ(browser->sandbox(), cdp::Sandbox::off_root);
  }
  {
    // Chromium refuses a sandbox as root: the launch falls back and says so.
    auto forced = options();
    forced.sandbox = true;
    auto browser = cdp::Browser::launch(forced);
    EXPECT_EQ(browser->sandbox(), cdp::Sandbox::off_failed);
    // The fallback is also reported by cdp::last_sandbox after the launch.
    EXPECT_EQ(cdp::last_sandbox(), cdp::Sandbox::off_failed);
    browser->new_page().navigate("about:blank");
  }
  // An ordinary user gets the sandbox wherever the system can build it, and never falls back here.
  process::Options o;
  // setpriv runs this same test binary as nobody with no extra groups, running only the disabled
  // test.
  o.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", process::self_exe(),
            "--gtest_also_run_disabled_tests", "--gtest_filter=Cdp.DISABLED_LaunchAsThisUser"};
  o.env = {{"TMPDIR", "/tmp"}};
  const auto r = process::run(o, 120s);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto at = r.output.find("PLAN ");
  ASSERT_NE(at, std::string::npos) << r.output;
  // Takes the printed line up to its newline; with no newline, find gives npos and substr keeps
  // the rest of the output.
  const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
  // The plan and the sandbox used must agree: either both on or both unsupported.
  EXPECT_TRUE(line == "PLAN on USED on" || line == "PLAN unsupported USED unsupported") << line;
  std::printf("as nobody: %s\n", line.c_str());
}

}  // namespace
}  // namespace voramo::testing
