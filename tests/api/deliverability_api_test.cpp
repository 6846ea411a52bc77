// Deliverability through a real server process and the DNS stand-in: the DNS server setting,
// companies whose mail domain receives nothing marked on the list and detail, a direct real
// send refused before anything is stored, the sender-domain check beside the SMTP test and on
// the getting-started list, and the bounce pause's confirmation.
#include <gtest/gtest.h>

#include "platform/sqlite.h"
#include "support/campaign_world.h"  // open_calendar
#include "support/dns_stand_in.h"
#include "support/smtp_fixture.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

Json step_of(const Json& gs, const std::string& key) {
  for (const auto& s : gs.at("steps"))
    if (s["key"] == key) return s;
  return nullptr;
}

}  // namespace

TEST(DeliverabilityApi, UndeliverableCompaniesAreMarkedAndRefusedAndTheSenderDomainIsChecked) {
  DnsStandIn dns;
  SmtpServer smtp;
  ServerProcess server({{"SMTP_HOST", DnsStandIn::SMTP_HOST},
                        {"SMTP_PORT", std::to_string(smtp.port())},
                        {"SMTP_USERNAME", "user"},
                        {"SMTP_PASSWORD", "pass-word-1"},
                        {"SENDER_EMAIL", "info@nospf.test"}});
  ServerDatabase db(server);

  // The DNS server setting: an address with a port, nothing else; stored in its checked form.
  const auto bad = server.put_json("/api/settings", {{"settings", {{"dns_server", "dns.example.jp"}}}});
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_NE(bad.body.find("IP アドレスとポート番号"), std::string::npos) << bad.body;
  ASSERT_EQ(server.put_json("/api/settings", {{"settings",
                                                {{"dns_server", " " + dns.server() + " "},
                                                 {"mode", "approval"},
                                                 // any hour, any day: the refusal asked for is the address's
                                                 {"rate", {{"working_days", {0, 1, 2, 3, 4, 5, 6}}, {"working_hours", {0, 24}}}},
                                                 {"calendar", open_calendar()}}}}).status, 200);
  EXPECT_EQ(server.get("/api/settings").json()["app"]["dns_server"], dns.server());

  db.exec("INSERT INTO companies (id, name, email) VALUES (1, '株式会社消滅', 'info@gone.test'), "
          "(2, '株式会社健在', 'info@mx.test'), (3, '株式会社無記入', NULL)");
  // Nothing checked yet: nothing is marked.
  EXPECT_TRUE(server.get("/api/companies").json()["companies"][0]["mail_delivery"].is_null());

  const auto checked = server.post_json("/api/companies/mail-check", {{"ids", {1, 2, 3}}});
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json()["checked"], 2);
  EXPECT_EQ(checked.json()["undeliverable"], 1);
  EXPECT_EQ(checked.json()["without_email"], 1);

  std::map<long long, Json> listed;
  const Json all = server.get("/api/companies").json();
  for (const auto& c : all["companies"]) listed[c["id"].get<long long>()] = c["mail_delivery"];
  EXPECT_EQ(listed[1]["label"], "配送先なし");
  EXPECT_EQ(listed[2]["status"], "deliverable");
  EXPECT_TRUE(listed[3].is_null());
  const Json detail = server.get("/api/companies/1").json();
  EXPECT_EQ(detail["company"]["mail_delivery"]["status"], "undeliverable");
  EXPECT_NE(detail["reasons"].back().get<std::string>().find("「gone.test」は存在しません"), std::string::npos) << detail["reasons"];

  // A real direct send to it is refused with its code; nothing is stored, nothing connects.
  const auto refused = server.post_json("/api/send/email", {{"company_id", 1}, {"subject", "ご提案"}, {"body", "本文"}, {"dry_run", false}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("address.undeliverable"), std::string::npos) << refused.body;
  EXPECT_EQ(smtp.connections(), 0u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM send_results"), 0);

  // The sender domain: never checked, then checked with its lines, then ticked on the list.
  EXPECT_TRUE(server.get("/api/deliverability/sender-domain").json()["report"].is_null());
  EXPECT_EQ(step_of(server.get("/api/getting-started").json(), "sender_domain")["done"], false);
  const auto report = server.post_json("/api/deliverability/sender-domain/check", Json::object());
  ASSERT_EQ(report.status, 200) << report.body;
  const Json r = report.json()["report"];
  EXPECT_EQ(r["domain"], "nospf.test");
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["lines"][0]["key"], "spf");
  EXPECT_NE(r["lines"][0]["ask"].get<std::string>().find("ドメイン管理者に"), std::string::npos);
  EXPECT_EQ(server.get("/api/deliverability/sender-domain").json()["report"]["summary"], r["summary"]);
  const Json step = step_of(server.get("/api/getting-started").json(), "sender_domain");
  EXPECT_EQ(step["done"], false);
  EXPECT_NE(step["detail"].get<std::string>().find("SPF レコード"), std::string::npos) << step;

  // Nothing is paused: there is nothing to confirm.
  EXPECT_EQ(server.get("/api/deliverability/bounces").json()["paused"], false);
  EXPECT_EQ(server.post_json("/api/deliverability/bounces/resume", {{"confirm", true}}).status, 409);
  EXPECT_EQ(server.post_json("/api/deliverability/bounces/resume", Json::object()).status, 400);
}
