// The launcher's own rules: the single-instance lock, process liveness, the alert script,
// and the page's open_path operation.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/base/config.h"
#include "desktop/alert.h"
#include "desktop/desktop_api.h"
#include "app/base/instance_lock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voramo::testing::eventually;
using voramo::testing::ScopedEnv;
using voramo::testing::TempDir;
namespace desktop = voramo::desktop;
namespace process = voramo::process;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

process::Child sleeper() {
  process::Options o;
  o.argv = {"sleep", "60"};
  return process::spawn(o);
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  process::Options o;
  o.argv = {"true"};
  auto c = process::spawn(o);
  const pid_t pid = c.pid();
  c.wait();
  return pid;
}

// Runs `body` in a forked child and gives its exit status (the test process is single-threaded).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Lock, ContentDecidesWhetherTheLockIsFree) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / "app.lock";  // the folder does not exist yet
  auto live = sleeper();
  const std::string own = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool free;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"empty", "", true},
      {"blank lines", " \n\t\n", true},
      {"garbage", "abc", true},
      {"number with garbage", "12x", true},
      {"negative", "-5", true},
      {"zero", "0", true},
      {"own pid, padded", "\n " + own + " \n", true},
      {"process gone", std::to_string(gone_pid()), true},
      {"live process", std::to_string(live.pid()), false},
      {"live process, padded", " " + std::to_string(live.pid()) + "\n", false},
      {"live process, signed", "+" + std::to_string(live.pid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) {
      fs::create_directories(file.parent_path());
      put(file, *c.content);
    }
    EXPECT_EQ(voramo::instance_lock::acquire(file), c.free);
    if (c.free) {
      EXPECT_EQ(slurp(file), own);
      voramo::instance_lock::release();
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(slurp(file), *c.content);  // a held lock is left alone
      voramo::instance_lock::release();
      EXPECT_EQ(slurp(file), *c.content);
    }
  }
}

TEST(Lock, ReleaseNeverDeletesAnotherInstancesLock) {
  TempDir dir;
  const fs::path file = dir.path() / "app.lock";
  ASSERT_TRUE(voramo::instance_lock::acquire(file));
  put(file, "424242");  // a second instance took the lock over meanwhile
  voramo::instance_lock::release();
  EXPECT_EQ(slurp(file), "424242");
}

TEST(Lock, StaleLockOfAKilledInstanceIsTakenOver) {
  TempDir dir;
  const fs::path file = dir.path() / "app.lock";
  // A real holder: it takes the lock, then is killed without releasing it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const char ok = voramo::instance_lock::acquire(file) ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(slurp(file), std::to_string(holder));
  EXPECT_FALSE(voramo::instance_lock::acquire(file));  // held while the holder lives

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(slurp(file), std::to_string(holder));  // left behind
  ASSERT_TRUE(voramo::instance_lock::acquire(file));
  EXPECT_EQ(slurp(file), std::to_string(::getpid()));
  voramo::instance_lock::release();
  EXPECT_FALSE(fs::exists(file));
}

// Launches released at the same instant, many times over: checking and writing the file
// are one step, so each round has exactly one winner.
TEST(Lock, SimultaneousLaunchesHaveExactlyOneWinner) {
  TempDir dir;
  constexpr int kRounds = 40, kLaunches = 16;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path file = dir.path() / ("app" + std::to_string(round) + ".lock");
    int go[2], results[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kLaunches; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[1]);
        char c;
        [[maybe_unused]] auto r = ::read(go[0], &c, 1);  // all start together when `go` closes
        const char won = voramo::instance_lock::acquire(file) ? 'W' : 'L';
        [[maybe_unused]] auto w = ::write(results[1], &won, 1);
        r = ::read(done[0], &c, 1);  // the winner keeps its lock until everyone has tried
        voramo::instance_lock::release();
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(results[1]);
    ::close(done[0]);
    std::string got;
    char c;
    while (got.size() < kLaunches && ::read(results[0], &c, 1) == 1) got += c;
    ::close(done[1]);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    ::close(results[0]);
    ASSERT_EQ(std::count(got.begin(), got.end(), 'W'), 1) << "round " << round << ": " << got;
    EXPECT_FALSE(fs::exists(file));  // the winner released it
  }
}

TEST(ProcessAlive, Table) {
  auto live = sleeper();
  struct Case {
    const char* name;
    long long pid;
    bool alive;
  };
  const Case cases[] = {
      {"negative", -5, false},
      {"zero", 0, false},
      {"own process", ::getpid(), true},
      {"live child", live.pid(), true},
      {"reaped child", gone_pid(), false},
      {"beyond any pid", 1LL << 40, false},
  };
  for (const auto& c : cases) EXPECT_EQ(voramo::instance_lock::process_alive(c.pid), c.alive) << c.name;
}

// A process of another user: the null signal is refused with EPERM, which means "runs".
// As root every process can be signalled, so the check runs in a child that has dropped to
// the unprivileged user `nobody` and looks at this (root) process.
TEST(ProcessAlive, ProcessOfAnotherUserCountsAsRunningAndHoldsTheLock) {
  TempDir dir;
  const fs::path file = dir.path() / "app.lock";
  pid_t other = 1;
  if (::geteuid() == 0) {
    other = ::getpid();
  } else {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::geteuid()) GTEST_SKIP() << "no process of another user";
  }
  put(file, std::to_string(other) + "\n");
  ::chmod(dir.path().c_str(), 0777);
  const int status = in_child([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 10;
    errno = 0;
    if (::kill(other, 0) == 0 || errno != EPERM) return 11;  // the case must really be EPERM
    if (!voramo::instance_lock::process_alive(other)) return 12;
    if (voramo::instance_lock::acquire(file)) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(file), std::to_string(other) + "\n");
}

TEST(Alert, AppleScriptEscaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"起動エラー", "起動エラー"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\Users\a\)", R"(C:\\Users\\a\\)"},
      {R"(\")", R"(\\\")"},
      {"一行目\n二行目", R"(一行目\n二行目)"},
      {"a\r\nb\rc", R"(a\nb\nc)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::applescript_escape(c.in), c.out) << c.in;

  EXPECT_EQ(desktop::alert_script("起動エラー", "Voramoの起動に失敗しました。\n\nError: path \"C:\\x\"\n\nログ: /l"),
            R"(display alert "起動エラー" message "Voramoの起動に失敗しました。\n\nError: path \"C:\\x\"\n\nログ: /l" as critical)");
}

TEST(DesktopApi, OpenPathHandsExistingPathsToTheOpener) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "opened.txt";
  fs::create_directories(bin);
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path({{"PATH", std::optional<std::string>(bin.string() + ":" + voramo::config::env("PATH"))}});
  const fs::path doc = dir.path() / "報告 書.txt";
  put(doc, "x");
  const fs::path dash = dir.path() / "-n";
  put(dash, "x");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());

  EXPECT_FALSE(desktop::open_path((dir.path() / "missing").string()));
  EXPECT_FALSE(desktop::open_path(""));
  EXPECT_TRUE(desktop::open_path(doc.string()));
  EXPECT_TRUE(desktop::open_path(dir.path().string()));
  EXPECT_TRUE(desktop::open_path("-n"));  // reaches the opener as a path, not an option
  fs::current_path(before);

  const std::string want = doc.string() + "\n" + dir.path().string() + "\n" + dash.string() + "\n";
  EXPECT_TRUE(eventually([&] { return slurp(record).size() >= want.size(); }));
  // Not waited for, so the order of the three runs is free.
  std::string got = slurp(record);
  for (const auto& line : {doc.string(), dir.path().string(), dash.string()})
    EXPECT_NE(got.find(line + "\n"), std::string::npos) << got;
}

TEST(DesktopApi, OnlyWebAddressesGoToTheBrowser) {
  const struct {
    const char* url;
    bool web;
  } cases[] = {
      {"https://www.example.co.jp/会社案内", true},
      {"HTTP://EXAMPLE.CO.JP/", true},
      {"http://127.0.0.1:8000/api/evidence?path=%2Fx", true},
      {"javascript:window.x=2", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},
      {"about:blank", false},
      {"mailto:info@example.co.jp", false},
      {"www.example.co.jp", false},
      {"https://", false},
      {"https://a.jp/ --new-window", false},  // one word only
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::is_web_address(c.url), c.web) << c.url;

  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "opened.txt";
  fs::create_directories(bin);
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path({{"PATH", std::optional<std::string>(bin.string() + ":" + voramo::config::env("PATH"))}});
  EXPECT_FALSE(desktop::open_in_browser("javascript:window.x=2"));
  EXPECT_FALSE(desktop::open_in_browser("file:///etc/passwd"));
  EXPECT_TRUE(desktop::open_in_browser("https://www.example.co.jp/"));
  EXPECT_TRUE(eventually([&] { return slurp(record) == "https://www.example.co.jp/\n"; })) << slurp(record);
}
