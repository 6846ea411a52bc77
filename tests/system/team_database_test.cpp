// Two desktops (two voramo-server processes, each with its own folders) on one PostgreSQL
// database, as a sales team shares one record: the rules that guard a send count the whole
// team's sends, and what one desktop stores binds the other at once.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "platform/pg.h"
#include "support/crash_world.h"
#include "support/postgres.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;
using namespace voramo::testing::crash;

namespace {

// A campaign over every company of the shared list, made on `srv`; its id.
long long campaign_over_all(ServerProcess& srv, const std::string& name, const Json& rate) {
  std::vector<long long> ids;
  const Json companies = srv.get("/api/companies?limit=500").json()["companies"];
  for (const auto& c : companies) ids.push_back(c["id"].get<long long>());
  const auto r = srv.post_json("/api/campaigns", {{"name", name},
                                                  {"company_ids", ids},
                                                  {"mode", "auto"},
                                                  {"sender_profile", sample_profile()},
                                                  {"rate", rate}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["campaign"]["id"].get<long long>();
}

bool run_ended(ServerProcess& srv, long long cid) {
  const Json d = srv.get(campaign_path(cid)).json();
  return !d["runs"].empty() && d["runs"][0]["status"] != "running";
}

}  // namespace

TEST(TeamDatabase, TwoDesktopsSendEachCompanyOnceWithinTheTeamsDailyLimit) {
  Postgres server;
  const std::string url = server.create_database("team");
  SmtpServer smtp({"--delay-data", "0.02"});
  Env env = smtp_env(smtp.port());
  env["DATABASE_URL"] = url;
  env["KELVARO_DESKTOP_USER"] = "yamada@pc-a";
  // Desktop B keeps the password apart from the address, as the connection settings store it.
  Env env_b = env;
  env_b["KELVARO_DESKTOP_USER"] = "sato@pc-b";
  env_b["DATABASE_URL"] = server.url("team", false);
  env_b["DATABASE_PASSWORD"] = Postgres::PASSWORD;
  TempDir desk_a, desk_b;
  ServerProcess a(env, &desk_a), b(env_b, &desk_b);

  // Desktop A imports the companies and allows auto sending; desktop B sees both at once.
  std::vector<CompanyRow> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({"t" + std::to_string(i), "info@t" + std::to_string(i) + ".localhost", ""});
  const long long first = make_auto_campaign(a, rows);
  ASSERT_EQ(b.get("/api/companies?limit=500").json()["companies"].size(), 50u);
  constexpr long long kDailyLimit = 30;
  const Json rate = open_rate({{"daily_limit", kDailyLimit}});
  const long long ca = campaign_over_all(a, "チームA", rate);
  const long long cb = campaign_over_all(b, "チームB", rate);
  // The import's own campaign stays unrun.
  EXPECT_NE(first, ca);

  // The settings are the team's; the display name in the profile is each desktop's own.
  ASSERT_EQ(a.put_json("/api/settings", {{"settings", {{"sender_profile", sample_profile()}}}}).status, 200);
  Json named = sample_profile();
  named["display_name"] = "山田 太郎";
  ASSERT_EQ(a.put_json("/api/settings", {{"settings", {{"sender_profile", named}}}}).status, 200);
  EXPECT_EQ(a.get("/api/settings").json()["app"]["sender_profile"]["display_name"], "山田 太郎");
  const Json b_profile = b.get("/api/settings").json()["app"]["sender_profile"];
  EXPECT_EQ(b_profile["display_name"], "");
  EXPECT_EQ(b_profile["company_name"], sample_profile()["company_name"]);

  // Both started at the same moment over the same companies.
  std::thread start_b([&] { EXPECT_EQ(b.post_json(campaign_path(cb, "/execute"), go()).status, 200); });
  EXPECT_EQ(a.post_json(campaign_path(ca, "/execute"), go()).status, 200);
  start_b.join();
  ASSERT_TRUE(eventually([&] { return run_ended(a, ca) && run_ended(b, cb); }, std::chrono::seconds(120)));

  // Counted where the mails arrive: no company twice, and exactly the team's limit in all.
  int total = 0;
  for (const auto& [to, n] : mails_received(smtp)) {
    EXPECT_EQ(n, 1) << to << " received " << n << " mails";
    total += n;
  }
  EXPECT_EQ(total, kDailyLimit);
  pg::Connection team(url);
  const auto by_desktop = team.query(
      "SELECT count(*) FROM send_results WHERE dry_run = 0 AND result = 'success'");
  EXPECT_EQ(std::get<long long>(by_desktop.get(0, 0)), kDailyLimit);

  // An opt-out stored by A is refused by B at once (for a company the limit left unsent).
  const auto received = mails_received(smtp);
  Json company;
  const Json companies = b.get("/api/companies?limit=500").json()["companies"];
  for (const auto& c : companies)
    if (!received.count(c["email"].get<std::string>())) company = c;
  ASSERT_TRUE(company.is_object());
  const long long id = company["id"].get<long long>();
  EXPECT_EQ(b.get("/api/send/verdict?company_id=" + std::to_string(id)).json()["verdict"]["status"], "送信可")
      << company.dump();
  auto r = a.post_json("/api/suppression-list", {{"kind", "email"}, {"value", company["email"]}, {"reason", "先方から依頼"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json verdict = b.get("/api/send/verdict?company_id=" + std::to_string(id)).json()["verdict"];
  EXPECT_EQ(verdict["status"], "送信不可") << verdict.dump();

  const std::string suppressed = a.get("/api/suppression-list").body;
  ASSERT_NE(suppressed.find(company["email"].get<std::string>()), std::string::npos);

  // The database becomes unreachable: every desktop says so, and nothing is sent.
  server.stop();
  for (ServerProcess* desk : {&a, &b}) {
    r = desk->get("/api/companies?limit=5");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("PostgreSQL"), std::string::npos) << r.body;
    EXPECT_EQ(r.json()["code"], "storage.team_unreachable") << r.body;  // the screens' banner
  }
  // Records a desktop read a moment ago are shown from its copy, marked as one; what decides a
  // send is never answered from a copy.
  r = a.get("/api/suppression-list");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, suppressed);
  EXPECT_TRUE(r.headers.count("X-Voramo-Copy-Read-At")) << r.body;
  r = b.get("/api/companies?limit=500");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["companies"].size(), 50u);
  EXPECT_TRUE(r.headers.count("X-Voramo-Copy-Read-At")) << r.body;
  r = b.get("/api/send/verdict?company_id=" + std::to_string(id));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json()["code"], "storage.team_unreachable") << r.body;
  const Json send = {{"company_id", id}, {"subject", "ご案内"}, {"body", "本文"}, {"dry_run", false}};
  r = b.post_json("/api/send/email", send);
  EXPECT_EQ(r.status, 503) << r.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int after = 0;
  for (const auto& [to, n] : mails_received(smtp)) after += n;
  EXPECT_EQ(after, kDailyLimit);
}

TEST(TeamDatabase, AnUnreachableDatabaseStopsTheStartInsteadOfUsingTheLocalFile) {
  TempDir root;
  process::Options o;
  o.argv = {server_bin(), "--port", "0"};
  o.env = {{"KELVARO_DATA_DIR", (root.path() / "data").string()},
           {"KELVARO_LOG_DIR", (root.path() / "logs").string()},
           {"KELVARO_EVIDENCE_DIR", (root.path() / "evidence").string()},
           {"DATABASE_URL", "postgresql://voramo:team-secret-7@127.0.0.1:9/team?connect_timeout=3"}};
  o.capture_stdout = true;
  o.merge_stderr = true;
  const auto r = process::run(o, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("に接続できないため、起動できません"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("postgresql://voramo:***@127.0.0.1:9/team"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("team-secret-7"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "data" / "voramo.db"));
}

// One desktop killed outright (SIGKILL) in the middle of its sends while the other goes on:
// the other finishes, the killed one resumes after its restart, and no company is sent twice.
TEST(TeamDatabase, ADesktopKilledMidSendLeavesNothingSentTwice) {
  Postgres server;
  const std::string url = server.create_database("team");
  // Each reply held a little, so that the kill lands between a delivery and its stored result.
  SmtpServer smtp({"--delay-data", "0.1"});
  Env env = smtp_env(smtp.port());
  env["DATABASE_URL"] = url;
  TempDir desk_a, desk_b;
  std::vector<CompanyRow> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({"k" + std::to_string(i), "info@k" + std::to_string(i) + ".localhost", ""});
  long long ca = 0, cb = 0;
  Env env_a = env, env_b = env, env_c = env;
  env_a["KELVARO_DESKTOP_USER"] = "yamada@pc-a";
  env_b["KELVARO_DESKTOP_USER"] = "sato@pc-b";
  env_c["KELVARO_DESKTOP_USER"] = "suzuki@pc-c";
  auto a = std::make_unique<ServerProcess>(env_a, &desk_a);
  ServerProcess b(env_b, &desk_b);
  make_auto_campaign(*a, rows);
  ca = campaign_over_all(*a, "チームA", open_rate());
  cb = campaign_over_all(b, "チームB", open_rate());
  std::thread start_b([&] { EXPECT_EQ(b.post_json(campaign_path(cb, "/execute"), go()).status, 200); });
  EXPECT_EQ(a->post_json(campaign_path(ca, "/execute"), go()).status, 200);
  start_b.join();
  {
    // A third desktop starting now finds the others' runs going on, not "interrupted".
    TempDir desk_c;
    ServerProcess c(env_c, &desk_c);
    for (const long long cid : {ca, cb}) {
      const Json runs = c.get(campaign_path(cid)).json()["runs"];
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs[0]["status"], "running") << runs[0].dump();
    }
  }
  a->child().kill_now();
  a.reset();
  ASSERT_TRUE(eventually([&] { return run_ended(b, cb); }, std::chrono::seconds(120)));

  // Desktop A starts again and its user resumes the run.
  ServerProcess again(env_a, &desk_a);
  auto r = again.post_json(campaign_path(ca, "/execute"), go());
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return run_ended(again, ca); }, std::chrono::seconds(120)));

  int total = 0;
  for (const auto& [to, n] : mails_received(smtp)) {
    EXPECT_EQ(n, 1) << to << " received " << n << " mails";
    total += n;
  }
  EXPECT_GT(total, 0);
  // Every delivery is on record once; a result the kill left unknown is never sent again.
  pg::Connection team(url);
  const auto rows_sent = team.query(
      "SELECT destination, count(*) FROM send_results WHERE dry_run = 0 AND result IN ('success', 'unknown') "
      "GROUP BY destination");
  for (int i = 0; i < rows_sent.rows(); ++i) EXPECT_EQ(rows_sent.text(i, 1), "1") << rows_sent.text(i, 0);
  EXPECT_GE(rows_sent.rows(), total);
  std::cout << "[team crash] companies " << rows.size() << ", mails " << total << ", send rows " << rows_sent.rows()
            << std::endl;
}
