// The browser status and installation endpoints of a running server.
#include <gtest/gtest.h>

#include <fstream>

#include "app/sending/browser_setup.h"
#include "platform/cdp.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voramo::testing {
namespace {

// With PLAYWRIGHT_BROWSERS_PATH removed and a system executable path set in the environment,
// status is expected to report the browser as available with executable_kind "system", while
// "path" still names the data/browsers directory under the server root.
TEST(BrowserApi, DistributionChromiumCountsAsInstalled) {
  TempDir home;
  ServerProcess server({{"HOME", home.str()}, {"PLAYWRIGHT_BROWSERS_PATH", std::nullopt},
                        {"KELVARO_SYSTEM_CHROMIUM", "/usr/bin/chromium"}});
  const Json st = server.get("/api/browser/status").json();
  // Comparing the two dumps checks the whole status object at once, so an extra or missing key
  // fails the test as surely as a wrong value.
  EXPECT_EQ(st.dump(), Json({{"available", true},
                             {"path", (server.root() / "data" / "browsers").string()},
                             {"message", "フォーム送信の準備ができています。"},
                             {"sandbox", cdp::sandbox_code(cdp::sandbox_plan())},
                             {"sandbox_text", browser_setup::sandbox_text(cdp::sandbox_plan())},
                             {"executable", "/usr/bin/chromium"},
                             {"executable_kind", "system"}})
                           .dump());
  // An install request when a browser is already usable answers "done" at once and starts no job,
  // which is why the status that follows carries no "job" key.
  const auto r = server.post_json("/api/browser/install", Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().dump(), Json({{"state", "done"}, {"message", "すでに導入済みです。"}}).dump());
  EXPECT_FALSE(server.get("/api/browser/status").json().contains("job"));
}

// The fake core directory holds a browsers.json and a cli.js script; the install job is expected
// to run that script, whose outcome the test controls through the release file.
TEST(BrowserApi, InstallRunsOneJobAndStatusFollowsIt) {
  TempDir fake;
  const fs::path release = fake.path() / "release";
  std::ofstream(fake.path() / "browsers.json") << R"({"browsers": [{"name": "chromium", "revision": "7"}]})";
  // The script polls every 20 ms until `release` exists, so the job stays running for as long as
  // the test needs; once the file appears it prints an offline error to stderr and exits with
  // status 1.
  std::ofstream(fake.path() / "cli.js")
      << "const fs = require('fs'); const t = setInterval(() => { if (fs.existsSync('" << release.string()
      << "')) { clearInterval(t); console.error('download failed: offline'); process.exit(1); } }, 20);";
  TempDir home;
  // An empty system-executable variable and no PLAYWRIGHT_BROWSERS_PATH leave nothing installed,
  // so status starts unavailable with the first-download message.
  ServerProcess server({{"HOME", home.str()}, {"PLAYWRIGHT_BROWSERS_PATH", std::nullopt},
                        {"KELVARO_SYSTEM_CHROMIUM", ""}, {"KELVARO_PLAYWRIGHT_CORE", fake.str()}});
  Json st = server.get("/api/browser/status").json();
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(st["message"],
            "問い合わせフォーム送信には、初回のみブラウザの取得が必要です（約150MB・1回だけ）。メール送信のみをお使いの場合は不要です。");

  const Json first = server.post_json("/api/browser/install", Json::object()).json();
  EXPECT_EQ(first["state"], "running");
  // Waiting for the running message shows the first job is under way before the duplicate request
  // is sent.
  ASSERT_TRUE(eventually([&] {
    return server.get("/api/browser/status").json()["job"]["message"] == "ブラウザを取得しています（約150MB）…";
  }));
  // A second install while the first is still running gets the running job's state back, with an
  // empty error, rather than a second job.
  const Json second = server.post_json("/api/browser/install", Json::object()).json();
  EXPECT_EQ(second.dump(), Json({{"state", "running"}, {"message", "ブラウザを取得しています（約150MB）…"}, {"error", ""}}).dump());

  // Creating the release file lets the script fail; the 30 s wait covers its polling and the
  // server noticing the exit.
  std::ofstream(release) << "";
  ASSERT_TRUE(eventually([&] { return server.get("/api/browser/status").json()["job"]["state"] == "failed"; }, 30s));
  st = server.get("/api/browser/status").json();
  // "error" keeps the script's stderr verbatim, trailing newline included, and "message" prefixes
  // that same text; "reason" instead holds a sentence chosen for the kind of failure.
  EXPECT_EQ(st["job"]["error"], "download failed: offline\n");
  EXPECT_EQ(st["job"]["message"], "ブラウザの取得に失敗しました: download failed: offline\n");
  // The screen leads with a Japanese sentence for the kind of failure; the raw text stays for 詳細.
  EXPECT_EQ(st["job"]["reason"], "インターネットに接続できないため取得できませんでした。ネットワークの接続やプロキシの設定をご確認ください。");
  // After a failed install there is still no executable: null path and an empty kind.
  EXPECT_EQ(st["executable"], nullptr);
  EXPECT_EQ(st["executable_kind"], "");
  // The log records both the start, naming the target directory, and the failure.
  const std::string log = server.read_log();
  EXPECT_NE(log.find("Chromium の取得を開始します: " + (server.root() / "data" / "browsers").string()), std::string::npos);
  EXPECT_NE(log.find("Chromium の取得に失敗: "), std::string::npos);
}

}  // namespace
}  // namespace voramo::testing
