// The server killed outright (SIGKILL) at random moments while an auto campaign delivers by
// mail and by contact form, restarted on the same data and resumed as a user would, again and
// again. Afterwards no company has received more than one message, every delivery is in the
// send history, the database is sound and no run is left "running".
//
// VORAMO_CRASH_KILLS sets the number of kills (15 by default), VORAMO_CRASH_SEED replays a run.
// The autoresponder's pass is killed the same way (below).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/crash_world.h"
#include "support/dovecot.h"
#include "support/fixture_site.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;
using namespace voramo::testing::crash;
namespace fs = std::filesystem;

namespace {

long long env_number(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Processes whose command line mentions `marker` (the temporary folder of one server's
// browsers). Zombies have an empty command line and are not counted.
std::vector<int> processes_mentioning(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Plain reads: a process may end between the listing and the read.
    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (cmd.find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

int count_posts(const FixtureSite& site) {
  int n = 0;
  for (const auto& h : site.hits()) n += h.method == "POST";
  return n;
}

}  // namespace

TEST(CrashInjection, RandomKillsNeverSendTwice) {
  const long long kills = env_number("VORAMO_CRASH_KILLS", 15);
  const unsigned seed = static_cast<unsigned>(env_number("VORAMO_CRASH_SEED", std::random_device{}()));
  std::cout << "[crash] seed " << seed << " (VORAMO_CRASH_SEED=" << seed << " replays it), kills " << kills << std::endl;
  std::mt19937 rng(seed);

  // The replies to each message are held a little, so kills land between the delivery and the
  // stored result as often as elsewhere.
  SmtpServer smtp({"--delay-data", "0.2"});
  const fs::path forms = voramo::testing::tests_dir() / "fixtures" / "forms" / "plain";
  std::vector<std::unique_ptr<FixtureSite>> sites;
  std::vector<CompanyRow> rows;
  std::vector<size_t> form_rows;  // index in rows of each site's company
  // More mail than the kills get through, so the last forms go out in the undisturbed run.
  const long long mail_companies = 3 * kills + 6;
  const long long form_companies = std::max<long long>(3, kills / 10);
  // Forms are spread among the mails, so that kills land in browser sessions too.
  const long long every = (mail_companies + form_companies) / form_companies;
  for (long long i = 0, m = 0; i < mail_companies + form_companies; ++i) {
    if (i % every == every - 1 && static_cast<long long>(sites.size()) < form_companies) {
      sites.push_back(std::make_unique<FixtureSite>(forms));
      const std::string key = "f" + std::to_string(sites.size());
      form_rows.push_back(rows.size());
      rows.push_back({key, "", "http://www." + key + ".localhost:" + std::to_string(sites.back()->port()) + "/"});
    } else {
      const std::string key = "m" + std::to_string(m++);
      rows.push_back({key, "info@" + key + ".localhost", ""});
    }
  }

  TempDir root;
  // Each server's browsers make their profile folders under this folder, so the survivors of
  // a killed server can be told from the browsers of other programs on the machine.
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  Env env = smtp_env(smtp.port());
  env["TMPDIR"] = tmp.string();

  long long cid = 0;
  {
    ServerProcess srv(env, &root);
    cid = make_auto_campaign(srv, rows);
  }

  int starts = 0, refused = 0, browser_survivors = 0;
  for (long long k = 0; k < kills; ++k) {
    ServerProcess srv(env, &root);
    ++starts;
    // After a kill the campaign is "paused" and its run "interrupted"; running it again is
    // what the user does.
    const auto r = srv.post_json(campaign_path(cid, "/execute"), go());
    if (r.status != 200) {
      ++refused;
      ADD_FAILURE() << "resume refused after kill " << k << ": " << r.status << " " << r.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    srv.child().kill_now();
    if (!eventually([&] { return processes_mentioning(tmp.string()).empty(); }, std::chrono::seconds(10))) {
      ++browser_survivors;
      ADD_FAILURE() << "a browser of the killed server is still running after kill " << k;
      for (int pid : processes_mentioning(tmp.string())) ::kill(pid, SIGKILL);
    }
  }

  // Let the campaign finish undisturbed.
  ServerProcess srv(env, &root);
  Json d;
  bool finished = false;
  for (int attempt = 0; attempt < 5 && !finished; ++attempt) {
    const auto r = srv.post_json(campaign_path(cid, "/execute"), go());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually(
        [&] {
          d = srv.get(campaign_path(cid)).json();
          return !d["runs"].empty() && d["runs"][0]["status"] != "running" &&
                 srv.get("/api/emergency-stop").json()["running"].empty();
        },
        std::chrono::seconds(240)))
        << d.dump();
    finished = d["runs"][0]["status"] == "done";
  }
  ASSERT_TRUE(finished) << d["runs"][0].dump();
  for (const auto& t : d["targets"]) {
    EXPECT_NE(t["status"], "pending") << t["company"]["name"];
    EXPECT_NE(t["status"], "sending") << t["company"]["name"];
  }
  for (const auto& run : d["runs"]) EXPECT_NE(run["status"], "running") << run.dump();
  srv.stop();

  // What the peers received, per company.
  std::map<std::string, int> delivered;  // destination -> deliveries
  for (const auto& [to, n] : mails_received(smtp)) delivered[to] += n;
  for (size_t i = 0; i < sites.size(); ++i) {
    const int n = count_posts(*sites[i]);
    if (n > 0) delivered[rows[form_rows[i]].form_url] += n;
  }
  int per_company_max = 0, deliveries = 0;
  for (const auto& [dest, n] : delivered) {
    EXPECT_LE(n, 1) << dest << " received " << n << " messages";
    per_company_max = std::max(per_company_max, n);
    deliveries += n;
  }

  // What the history says: every delivery has its real row, and every "success" was delivered.
  const std::string db = db_file(root.path());
  std::map<std::string, int> recorded;  // destination -> real attempts that count as sent
  int unknowns = 0, successes = 0;
  for (const auto& row : rows_of(db, "SELECT destination, result FROM send_results WHERE dry_run = 0 "
                                     "AND result IN ('success', 'unknown')")) {
    const auto bar = row.find('|');
    const std::string dest = row.substr(0, bar), result = row.substr(bar + 1);
    ++recorded[dest];
    (result == "unknown" ? unknowns : successes) += 1;
    if (result == "success")
      EXPECT_TRUE(delivered.count(dest)) << dest << " is recorded as sent but received nothing";
  }
  for (const auto& [dest, n] : delivered)
    EXPECT_TRUE(recorded.count(dest)) << dest << " received a message that has no send result";
  for (const auto& [dest, n] : recorded) EXPECT_EQ(n, 1) << dest << " has more than one real attempt on record";

  const std::string check = integrity(db);
  EXPECT_EQ(check, "ok");
  EXPECT_TRUE(rows_of(db, "SELECT id FROM runs WHERE status = 'running'").empty());
  std::cout << "[crash] kills " << kills << ", server starts " << starts + 2 << ", companies " << rows.size()
            << ", deliveries " << deliveries << " (mail " << mails_received(smtp).size() << ", form "
            << deliveries - static_cast<int>(mails_received(smtp).size()) << "), success rows " << successes
            << ", unknown rows " << unknowns << ", per-company max " << per_company_max << ", integrity " << check
            << ", refused resumes " << refused << ", browser survivors " << browser_survivors << "\n";
}

// The server killed outright at random moments while an autoresponder pass answers inquiries,
// restarted on the same data, and passes run until nothing is left. No inquirer receives two
// replies, every reply that arrived is on record, and every inquiry has one record.
//
// VORAMO_CRASH_REPLY_KILLS sets the number of kills (5 by default).
TEST(CrashInjection, AutoresponderKilledMidPassAnswersEachInquiryOnce) {
  const long long kills = env_number("VORAMO_CRASH_REPLY_KILLS", 5);
  const unsigned seed = static_cast<unsigned>(env_number("VORAMO_CRASH_SEED", std::random_device{}()));
  std::cout << "[crash] autoresponder seed " << seed << ", kills " << kills << std::endl;
  std::mt19937 rng(seed);

  // Each reply is held a little, so kills land between the record and the delivery as often as
  // elsewhere.
  SmtpServer smtp({"--delay-data", "0.3"});
  Dovecot dovecot;
  const int inquiries = 14;  // a pass reads the 20 newest unread mails; all of them fit
  for (int i = 0; i < inquiries; ++i)
    dovecot.deliver("From: q" + std::to_string(i) + "@client.localhost\r\nSubject: 体験版について\r\nMessage-ID: <q" +
                    std::to_string(i) + "@client.localhost>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                    "体験版を試したいです\r\n");
  // Automatic mail among them is never answered.
  dovecot.deliver("From: mailer-daemon@client.localhost\r\nSubject: Undelivered Mail Returned to Sender\r\n"
                  "Message-ID: <bounce@client.localhost>\r\n\r\n体験版\r\n");
  dovecot.deliver("From: away@client.localhost\r\nSubject: 不在のお知らせ\r\nReturn-Path: <>\r\n\r\n体験版\r\n");

  TempDir root;
  Env env = smtp_env(smtp.port());
  env.merge(dovecot.env());
  {
    ServerProcess srv(env, &root);
    const Json section = {{"enabled", true}, {"download_url", "https://dl.sender.localhost/trial"}, {"daily_limit", 1000}};
    const auto r = srv.put_json("/api/settings", {{"settings", {{"mode", "approval"}, {"autoresponder", section}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  for (long long k = 0; k < kills; ++k) {
    ServerProcess srv(env, &root);
    std::thread pass([&] { srv.post_json("/api/autoresponder/run", Json::object()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
    srv.child().kill_now();
    pass.join();
  }

  // Passes until nothing is answered any more.
  ServerProcess srv(env, &root);
  Json last;
  for (int pass = 0; pass < 4; ++pass) {
    const auto r = srv.post_json("/api/autoresponder/run", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    last = r.json();
    if (last["replied"] == 0 && last["unknown"] == 0 && last["failed"] == 0) break;
  }
  EXPECT_EQ(last["replied"], 0) << last.dump();
  srv.stop();

  const auto got = mails_received(smtp);
  const std::string db = db_file(root.path());
  int answered = 0, unconfirmed = 0;
  for (int i = 0; i < inquiries; ++i) {
    const std::string to = "q" + std::to_string(i) + "@client.localhost";
    const int n = got.count(to) ? got.at(to) : 0;
    EXPECT_LE(n, 1) << to << " received " << n << " replies";
    const auto records = rows_of(db, "SELECT result FROM auto_reply_logs WHERE source_message_id = '<q" +
                                         std::to_string(i) + "@client.localhost>'");
    ASSERT_EQ(records.size(), 1u) << to << " has " << records.size() << " records";
    if (n > 0) EXPECT_TRUE(records[0] == "sent" || records[0] == "unknown") << to << " got a reply recorded " << records[0];
    answered += n;
    unconfirmed += records[0] == "unknown";
  }
  EXPECT_EQ(got.count("mailer-daemon@client.localhost") + got.count("away@client.localhost"), 0u);
  EXPECT_EQ(integrity(db), "ok");
  std::cout << "[crash] autoresponder: kills " << kills << ", inquiries " << inquiries << ", replies delivered "
            << answered << ", unknown records " << unconfirmed << ", per-inquirer max "
            << (got.empty() ? 0 : std::max_element(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; })->second)
            << "\n";
}
