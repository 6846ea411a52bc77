// The database stops taking writes in the middle of an auto campaign: the disk fills up (the
// data folder on a small tmpfs), or the file system turns read-only (the test build's SQLite
// shim, see platform/fault.h). The run ends with a Japanese message the API shows, writes
// through the API are refused with one, the server keeps answering, and after the fault is
// lifted and the server restarted everything stored before is still there.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "app/base/storage_errors.h"
#include "support/crash_world.h"

using namespace voramo;
using namespace voramo::testing;
using namespace voramo::testing::crash;
namespace fs = std::filesystem;

namespace {

// What must survive the fault: the companies and every send result already settled.
const char* const STORED =
    "SELECT 'c', id, name, email FROM companies UNION ALL "
    "SELECT 'r', id, company_id, destination || ':' || result FROM send_results WHERE result <> 'unknown' "
    "ORDER BY 1, 2";

struct Fault {
  Env env;                                  // extra environment of the server
  std::function<void()> inject, lift;       // while the campaign is delivering; before the restart
  int status;                               // of a write through the API meanwhile
  const char* text;                         // the Japanese message of the run and of that refusal
};

// Runs an auto campaign of 20 mails, injects the fault after the second, and checks everything
// the fault must not break.
void campaign_through_fault(TempDir& root, const Fault& f) {
  SmtpServer smtp({"--delay-data", "0.3"});
  Env env = smtp_env(smtp.port());
  for (const auto& [k, v] : f.env) env[k] = v;
  std::vector<CompanyRow> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({"s" + std::to_string(i), "info@s" + std::to_string(i) + ".localhost", ""});
  const std::string db = db_file(root.path());

  std::vector<std::string> before;
  {
    ServerProcess srv(env, &root);
    const long long cid = make_auto_campaign(srv, rows);
    ASSERT_EQ(srv.post_json(campaign_path(cid, "/execute"), go()).status, 200);
    ASSERT_TRUE(eventually([&] { return mails_received(smtp).size() >= 2; }, std::chrono::seconds(30)));
    before = rows_of(db, STORED);
    f.inject();

    Json d;
    ASSERT_TRUE(eventually(
        [&] {
          d = srv.get(campaign_path(cid)).json();
          return d["runs"].is_array() && !d["runs"].empty() && d["runs"][0]["status"] != "running";
        },
        std::chrono::seconds(60)))
        << d.dump();
    const Json run = d["runs"][0];
    EXPECT_TRUE(run["status"] == "failed" || run["status"] == "stopped") << run.dump();
    EXPECT_EQ(run["message"], f.text) << run.dump();
    EXPECT_LT(mails_received(smtp).size(), rows.size()) << "the run went on after the fault";

    // A write through the API is refused with the same words; reading goes on.
    std::string csv = "会社名,メール,都道府県\n";
    for (int i = 0; i < 2000; ++i) csv += "株式会社追加" + std::to_string(i) + ",info@add" + std::to_string(i) + ".localhost,東京都\n";
    const auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
    EXPECT_EQ(r.status, f.status) << r.body;
    EXPECT_EQ(r.json()["detail"], f.text);
    EXPECT_EQ(srv.get("/api/campaigns").status, 200);
    EXPECT_TRUE(srv.child().running()) << "the server must outlive the fault";
    f.lift();
  }

  ServerProcess srv(env, &root);
  const std::vector<std::string> after = rows_of(db, STORED);
  for (const auto& row : before) EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << "lost: " << row;
  EXPECT_EQ(integrity(db), "ok");
  const Json runs = srv.get("/api/runs").json()["runs"];
  for (const auto& run : runs) EXPECT_NE(run["status"], "running") << run.dump();
  for (const auto& [to, n] : mails_received(smtp)) EXPECT_EQ(n, 1) << to;
  EXPECT_EQ(srv.post_json("/api/companies/import", {{"csv_text", "会社名,メール,都道府県\n株式会社復旧,info@back.localhost,東京都\n"}}).status,
            200)
      << "writes work again once the fault is lifted";
}

// Fills the file system of `dir` with one file until nothing more fits.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 16, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (size_t n = 4096; n >= 1; n /= 2)  // the tail a whole block no longer fits into
    while (::write(fd, block.data(), n) > 0) {
    }
  ::close(fd);
}

}  // namespace

TEST(StorageFaults, DiskFullEndsTheRunAndLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a size-limited tmpfs for the data folder needs root";
  TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs for the data folder: " << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{data};

  const fs::path filler = data / "filler";
  campaign_through_fault(root, {{}, [&] { fill(filler); }, [&] { fs::remove(filler); }, 507, DISK_FULL_TEXT});
}

TEST(StorageFaults, ReadOnlyDatabaseEndsTheRunAndLosesNothing) {
  TempDir root;
  const fs::path trigger = root.path() / "read-only";
  campaign_through_fault(root,
                         {{{"VORAMO_FAULT_READONLY", trigger.string()}},
                          [&] { std::ofstream(trigger).put('1'); },
                          [&] { fs::remove(trigger); },
                          503,
                          STORAGE_READONLY_TEXT});
}
