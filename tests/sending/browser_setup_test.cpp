// Finding a usable Chromium and the one-time installation job.
#include "app/sending/browser_setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/base/config.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voramo::testing {
namespace {

namespace bs = browser_setup;
using Env = std::map<std::string, std::optional<std::string>>;

// Creates any missing parent folders first, so a deep path like
// chromium-<rev>/chrome-linux64/chrome can be planted in an empty temp folder; the temporary
// stream is flushed and closed at the end of the statement.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A managed Chromium as the installer lays it out (the file only has to exist).
void plant_chromium(const fs::path& root, const std::string& revision) {
  // The revision must match the "1234" that SetUp writes into browsers.json for the planted
  // browser to count as the one the package expects.
  write(root / ("chromium-" + revision) / "chrome-linux64" / "chrome", "#!/bin/sh\n");
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, which the probe and
// location tests compare against.
std::optional<std::string> env_now(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A sandbox: own HOME (default cache), no configured folder, no distribution Chromium, and a
// stand-in playwright-core package whose installer is the given script.
class BrowserSetup : public ::testing::Test {
 protected:
  // config::load runs first because the expectations read config::dirs(). The default installer
  // exits with code 1, so a job started by accident fails instead of downloading. The cached
  // module state is reset last so that it settles against this environment.
  void SetUp() override {
    config::load();
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"HOME", (tmp_.path() / "home").string()},
        {bs::BROWSERS_ENV, std::nullopt},
        {"KELVARO_SYSTEM_CHROMIUM", ""},
        {"KELVARO_PLAYWRIGHT_CORE", (tmp_.path() / "pw").string()},
        {"KELVARO_NODE", std::nullopt}});
    write(tmp_.path() / "pw" / "browsers.json", R"({"browsers": [{"name": "chromium", "revision": "1234"}]})");
    installer("process.exit(1);");
    bs::_reset_for_tests();
  }
  // The timeout test lowers the limit to 300ms, so restoring 1800s here keeps later tests'
  // installers from being cut off.
  void TearDown() override {
    bs::_reset_for_tests();
    bs::_set_install_time_limit_for_tests(1800s);
  }
  // Overwrites cli.js, so each job started afterwards runs the new script.
  void installer(const std::string& js) { write(tmp_.path() / "pw" / "cli.js", js); }
  // Jobs install into a folder of the test rather than the data folder.
  void use_target() {
    // target_env_ is declared after env_, so it is destroyed first and restores BROWSERS_ENV to
    // SetUp's unset value before env_ restores the process's original.
    target_env_.emplace(std::map<std::string, std::optional<std::string>>{
        {bs::BROWSERS_ENV, (tmp_.path() / "target").string()}});
    // Resets so the next call settles the location against the new variable.
    bs::_reset_for_tests();
  }
  // Derived from the sandbox HOME, for example <tmp>/home/.cache/ms-playwright.
  fs::path default_cache() const { return tmp_.path() / "home" / ".cache" / "ms-playwright"; }
  std::shared_ptr<bs::InstallJob> finished(std::shared_ptr<bs::InstallJob> job) {
    // Polls for up to 60s and prints the job's message if it never leaves "running"; the job is
    // returned so a call can be wrapped around start_if_needed.
    EXPECT_TRUE(eventually([&] { return job->state() != "running"; }, 60s)) << job->message();
    return job;
  }

  // Declared first so its paths exist before the environment overrides that point into it, and so
  // it outlives them.
  TempDir tmp_;
  std::optional<ScopedEnv> env_;
  std::optional<ScopedEnv> target_env_;
};

TEST_F(BrowserSetup, SettlesTheLocationInOrder) {
  // Nothing anywhere: the variable points at the install target and no browser is ready.
  Json st = bs::status();
  // The sandbox fields are built from the same cdp helpers, so only the location and message
  // decide this comparison.
  EXPECT_EQ(st.dump(), Json({{"available", false},
                             {"path", (config::dirs().data_dir / "browsers").string()},
                             {"message", bs::MSG_NEEDED},
                             {"sandbox", cdp::sandbox_code(cdp::sandbox_plan())},
                             {"sandbox_text", bs::sandbox_text(cdp::sandbox_plan())}})
                           .dump());
  // Asking for status also exports the settled target into BROWSERS_ENV.
  EXPECT_EQ(env_now(bs::BROWSERS_ENV), (config::dirs().data_dir / "browsers").string());

  // The distribution's Chromium counts when no managed one is found.
  {
    // Leaving the block puts the empty value back.
    ScopedEnv system(Env{{"KELVARO_SYSTEM_CHROMIUM", "/bin/sh"}});
    EXPECT_TRUE(bs::chromium_available());
    EXPECT_EQ(bs::chromium_executable(), "/bin/sh");
    EXPECT_EQ(bs::status()["message"], bs::MSG_READY);
  }
}

TEST_F(BrowserSetup, DefaultCacheWinsWhenNothingIsConfigured) {
  plant_chromium(default_cache(), "1234");
  EXPECT_TRUE(bs::chromium_available());
  // Finding a browser in the default cache points the variable there rather than at the data
  // folder.
  EXPECT_EQ(env_now(bs::BROWSERS_ENV), default_cache().string());
  EXPECT_EQ(bs::chromium_executable(), (default_cache() / "chromium-1234" / "chrome-linux64" / "chrome").string());
  // Another revision than the package expects is not the browser it would launch.
  bs::_reset_for_tests();
  // The earlier call exported the default cache into the variable, so it is unset again before
  // re-settling.
  ScopedEnv other(Env{{bs::BROWSERS_ENV, std::nullopt}});
  fs::remove_all(default_cache());
  // Revision 999 differs from browsers.json's 1234, so this planted browser is not counted.
  plant_chromium(default_cache(), "999");
  EXPECT_FALSE(bs::chromium_available());
}

TEST_F(BrowserSetup, ConfiguredFolderIsSearchAndTargetAndTheCacheIsNotProbed) {
  const fs::path configured = tmp_.path() / "packaged" / "browsers";
  ScopedEnv set(Env{{bs::BROWSERS_ENV, configured.string()}});
  bs::_reset_for_tests();
  // A matching browser in the default cache is ignored while a folder is configured.
  plant_chromium(default_cache(), "1234");
  EXPECT_EQ(bs::BROWSERS_DIR(), configured);
  EXPECT_FALSE(bs::chromium_available());
  EXPECT_EQ(bs::status()["path"], configured.string());
  plant_chromium(configured, "1234");
  EXPECT_TRUE(bs::chromium_available());
}

TEST_F(BrowserSetup, ProbeOfAFolderLooksThereAndLeavesTheVariableAlone) {
  plant_chromium(tmp_.path() / "x", "1234");
  EXPECT_TRUE(bs::_probe(tmp_.path() / "x"));
  EXPECT_EQ(env_now(bs::BROWSERS_ENV), std::nullopt);
  ScopedEnv set(Env{{bs::BROWSERS_ENV, "/elsewhere"}});
  // With the variable set elsewhere, a failed probe still leaves it unchanged.
  EXPECT_FALSE(bs::_probe(tmp_.path() / "y"));
  EXPECT_EQ(env_now(bs::BROWSERS_ENV), "/elsewhere");
}

TEST_F(BrowserSetup, InstallerFailuresEndFailedWithTheirText) {
  // In the third case stderr holds 500 'a' plus these 380 'b', and the expected error is the last
  // 400 characters (20 'a' + 380 'b'); stdout's "out" is dropped when stderr has text. With only
  // stdout, stdout is used; with no output, the exit code is reported.
  const std::string long_tail(380, 'b');
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"process.exit(1);", "終了コード 1"},
      {"process.stdout.write('only stdout'); process.exit(3);", "only stdout"},
      {"process.stdout.write('out'); process.stderr.write('a'.repeat(500) + '" + long_tail +
           "'); process.exit(1);",
       std::string(20, 'a') + long_tail},
      {"process.exit(0);", "取得後もブラウザを確認できませんでした"},
  };
  // Jobs install under the test folder, not the data folder.
  use_target();
  for (const auto& c : cases) {
    installer(c.script);
    auto job = finished(bs::InstallJob::start_if_needed());
    EXPECT_EQ(job->state(), "failed") << c.script;
    EXPECT_EQ(job->error(), c.error) << c.script;
    EXPECT_EQ(job->message(), "ブラウザの取得に失敗しました: " + c.error);
    EXPECT_EQ(job->as_dict().dump(),
              Json({{"state", "failed"}, {"message", job->message()}, {"error", c.error}}).dump());
  }

  {
    // A missing node and, after this block, a missing cli.js end with the same error.
    ScopedEnv no_node(Env{{"KELVARO_NODE", (tmp_.path() / "no-node").string()}});
    auto job = finished(bs::InstallJob::start_if_needed());
    EXPECT_EQ(job->error(), "Playwright の実行ファイルが見つかりません");
  }
  fs::remove(tmp_.path() / "pw" / "cli.js");
  auto job = finished(bs::InstallJob::start_if_needed());
  EXPECT_EQ(job->error(), "Playwright の実行ファイルが見つかりません");
}

TEST_F(BrowserSetup, InstallSucceedsIntoTheTargetWithTheVariableSet) {
  const fs::path target = tmp_.path() / "browsers";
  ScopedEnv set(Env{{bs::BROWSERS_ENV, target.string()}});
  bs::_reset_for_tests();
  // The script creates the browser under PLAYWRIGHT_BROWSERS_PATH, so the job only ends "done" if
  // the child process receives the configured target.
  installer(
      "const fs = require('fs'), path = require('path');"
      "const d = path.join(process.env.PLAYWRIGHT_BROWSERS_PATH, 'chromium-1234', 'chrome-linux64');"
      "fs.mkdirSync(d, {recursive: true}); fs.writeFileSync(path.join(d, 'chrome'), '');"
      "console.log(process.argv.slice(2).join(' '));");
  auto job = finished(bs::InstallJob::start_if_needed());
  EXPECT_EQ(job->state(), "done") << job->error();
  EXPECT_EQ(job->message(), "ブラウザの取得が完了しました。フォーム送信をご利用いただけます。");
  EXPECT_EQ(job->error(), "");
  EXPECT_TRUE(fs::exists(target / "chromium-1234" / "chrome-linux64" / "chrome"));
  EXPECT_TRUE(bs::chromium_available());
}

TEST_F(BrowserSetup, OneJobAtATimeAndTimeOutKillsTheInstaller) {
  EXPECT_EQ(bs::InstallJob::current(), nullptr);
  use_target();
  const fs::path release = tmp_.path() / "release";
  // Polls every 20ms and exits with code 1 once the release file appears, keeping the first job
  // running as long as the test needs.
  installer("const fs = require('fs'); const t = setInterval(() => { if (fs.existsSync('" + release.string() +
            "')) { clearInterval(t); process.exit(1); } }, 20);");
  auto first = bs::InstallJob::start_if_needed();
  EXPECT_TRUE(eventually([&] { return first->message() == "ブラウザを取得しています（約150MB）…"; }));
  // While a job is running, a second request returns that same job.
  EXPECT_EQ(bs::InstallJob::start_if_needed(), first);
  EXPECT_EQ(bs::InstallJob::current(), first);
  write(release, "");
  finished(first);
  // Waits for the process to be gone as well, so the next request starts a new job.
  EXPECT_TRUE(eventually([&] { return !first->alive(); }));
  auto second = bs::InstallJob::start_if_needed();
  EXPECT_NE(second, first);
  finished(second);

  bs::_set_install_time_limit_for_tests(300ms);
  installer("setInterval(() => {}, 1000);");
  // The installer is replaced only after the second job's process is gone; the next job then runs
  // a script that never exits and is stopped at the 300ms limit.
  EXPECT_TRUE(eventually([&] { return !second->alive(); }));
  auto slow = finished(bs::InstallJob::start_if_needed());
  EXPECT_EQ(slow->state(), "failed");
  EXPECT_EQ(slow->error(), "取得がタイムアウトしました。ネットワーク環境をご確認ください。");
  EXPECT_EQ(slow->message(), slow->error());
}

// The real installer of the playwright-core package, on a machine without internet access.
TEST_F(BrowserSetup, RealInstallerOfflineEndsFailedWithItsOutputTail) {
  ScopedEnv real(Env{{"KELVARO_PLAYWRIGHT_CORE", std::nullopt}});
  const fs::path cli = config::dirs().base_dir / "node_modules" / "playwright-core" / "cli.js";
  ASSERT_TRUE(fs::exists(cli)) << "npm ci has not installed playwright-core";
  const fs::path target = tmp_.path() / "target";
  ScopedEnv set(Env{{bs::BROWSERS_ENV, target.string()}});
  bs::_reset_for_tests();
  auto job = finished(bs::InstallJob::start_if_needed());
  EXPECT_EQ(job->state(), "failed");
  EXPECT_FALSE(job->error().empty());
  // The real installer prints output, so the error must not fall back to the exit-code text, and
  // terminal colour escapes must be stripped.
  EXPECT_EQ(job->error().find("終了コード"), std::string::npos) << job->error();
  EXPECT_EQ(job->error().find('\x1b'), std::string::npos) << "colour codes in " << job->error();
  EXPECT_EQ(job->message(), "ブラウザの取得に失敗しました: " + job->error());
  // The target folder exists even though the download failed.
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(BrowserFailureReason, RawInstallerOutputIsNamedByItsKind) {
  struct Case {
    const char* raw;
    const char* starts;
  } cases[] = {
      {"Error: getaddrinfo ENOTFOUND playwright.azureedge.net", "インターネットに接続できないため"},
      {"Error: connect ECONNREFUSED 127.0.0.1:443", "インターネットに接続できないため"},
      {"取得がタイムアウトしました。ネットワーク環境をご確認ください。", "インターネットに接続できないため"},
      {"ENOSPC: no space left on device, write", "ディスクの空き容量が足りないため"},
      {"EACCES: permission denied, mkdir '/opt/x'", "保存先のフォルダに書き込めないため"},
      {"Error: self signed certificate in certificate chain", "安全な接続を確認できないため"},
      {"Playwright の実行ファイルが見つかりません", "取得に必要なプログラムが見つからないため"},
      {"終了コード 1", "ブラウザを取得できませんでした"},
      {"", "ブラウザを取得できませんでした"},
  };
  for (const auto& c : cases) {
    const std::string reason = bs::failure_reason(c.raw);
    // rfind(starts, 0) == 0 is a prefix check. The timeout text maps to the connectivity reason,
    // while the exit-code text and the empty string both get the generic reason.
    EXPECT_EQ(reason.rfind(c.starts, 0), 0u) << c.raw << " -> " << reason;
  }
}

}  // namespace
}  // namespace voramo::testing
