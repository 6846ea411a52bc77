// Child processes: what they are started with, and that they never outlive us.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"

using namespace voramo;
using namespace std::chrono_literals;

namespace {

// True once `pid` has ended (a zombie waiting for its new parent counts as ended).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

}  // namespace

TEST(Process, StartsWhatItIsAskedTo) {
  process::Options o;
  o.argv = {"sh", "-c", "echo \"$GREETING\" && pwd && cat"};  // found on PATH
  o.env = {{"GREETING", "こんにちは"}, {"HOME", std::nullopt}};
  o.cwd = "/tmp";
  const auto r = process::run(o, 10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "こんにちは\n/tmp\n");  // stdin is /dev/null: cat ends at once

  o.argv = {"sh", "-c", "exit 7"};
  EXPECT_EQ(process::run(o, 10s).status, 7);

  for (const char* missing : {"voramo-no-such-program", "/nonexistent/bin/tool"}) {
    o.argv = {missing};
    EXPECT_THROW(process::spawn(o), std::runtime_error) << missing;
  }
  o.argv = {"/tmp"};  // exists, cannot be run
  EXPECT_THROW(process::spawn(o), std::runtime_error);
}

// The helper of the test below, run only by it: a separate copy of this program, starts a long child,
// tells its pid and waits to be killed.
TEST(Process, DISABLED_ChildModeHelper) {
  if (!std::getenv("VORAMO_PROCESS_CHILD_MODE")) GTEST_SKIP();
  const bool from_thread = std::string(std::getenv("VORAMO_PROCESS_CHILD_MODE")) == "thread";
  process::Child child;
  auto start = [&] {
    process::Options o;
    o.argv = {"sleep", "300"};
    child = process::spawn(o);
  };
  // A child started from a thread that has ended must still live as long as the process does.
  if (from_thread) std::thread(start).join();
  else start();
  std::printf("PID %d\n", child.pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

TEST(Process, ChildrenDieWithUs) {
  for (const char* mode : {"direct", "thread"}) {
    process::Options o;
    o.argv = {process::self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=Process.DISABLED_ChildModeHelper"};
    o.env = {{"VORAMO_PROCESS_CHILD_MODE", mode}};
    o.capture_stdout = true;
    process::Child helper = process::spawn(o);
    pid_t grandchild = -1;
    while (auto line = helper.read_line(30s)) {
      if (line->rfind("PID ", 0) == 0) {
        grandchild = std::stoi(line->substr(4));
        break;
      }
    }
    ASSERT_GT(grandchild, 0) << mode;
    // Alive while its parent lives, even when the thread that started it has ended.
    EXPECT_FALSE(voramo::testing::eventually([&] { return gone(grandchild); }, 300ms)) << mode;
    ::kill(helper.pid(), SIGKILL);
    helper.wait();
    EXPECT_TRUE(voramo::testing::eventually([&] { return gone(grandchild); }, 10s)) << mode;
  }
}
