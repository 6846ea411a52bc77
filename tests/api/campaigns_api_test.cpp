// The campaign endpoints against a real server process and a real SMTP server, and the crash
// tests: the server killed outright at each point of a delivery, restarted, and run again in
// every mode, with every company receiving at most one mail.
#include <gtest/gtest.h>

#include "app/base/desktop_user.h"
#include "support/smtp_fixture.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/campaign_world.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Points the server at the local test SMTP server with login details and a sender address, and
// sets OPENAI_API_KEY empty.
Env smtp_env(int port) {
  return {{"SMTP_HOST", "localhost"},      {"SMTP_PORT", std::to_string(port)},
          {"SMTP_USERNAME", "user"},       {"SMTP_PASSWORD", "pass-word-1"},
          {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"},
          {"OPENAI_API_KEY", ""}};
}

// Imports one company per key (info@<key>.localhost) and returns their ids in key order.
std::vector<long long> import_companies(ServerProcess& srv, const std::vector<std::string>& keys) {
  // The header uses the Japanese column names for company name, mail address and prefecture that
  // the import reads.
  std::string csv = "会社名,メール,都道府県\n";
  for (const auto& k : keys) csv += "株式会社" + k + ",info@" + k + ".localhost,東京都\n";
  const auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<long long> ids;
  const Json list = srv.get("/api/companies?limit=500").json()["companies"];
  // Ids are gathered in key order, not list order, so ids[i] belongs to keys[i]; a key with no
  // imported company leaves the vector short and the size check fails.
  for (const auto& k : keys)
    for (const auto& c : list)
      if (c["name"] == "株式会社" + k) ids.push_back(c["id"].get<long long>());
  EXPECT_EQ(ids.size(), keys.size());
  return ids;
}

// Settings are given an open calendar and the approval mode before every creation, since the
// global dry_run mode would refuse any real send later in the test.
Json create(ServerProcess& srv, const std::string& mode, const std::vector<long long>& ids, Json rate = open_rate(),
            Json profile = sample_profile()) {
  // The global mode binds every run: real sends need it off テスト送信のみ.
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"calendar", open_calendar()}, {"mode", "approval"}}}}).status, 200);
  const auto r = srv.post_json("/api/campaigns", {{"name", "秋の案内"},
                                                  {"company_ids", ids},
                                                  {"mode", mode},
                                                  {"sender_profile", profile},
                                                  {"rate", rate}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

Json detail(ServerProcess& srv, long long cid) { return srv.get("/api/campaigns/" + std::to_string(cid)).json(); }

// Waits until the campaign's newest run has ended and returns the detail.
Json settle(ServerProcess& srv, long long cid) {
  Json d;
  // The run counts as settled only when the newest run (runs[0]) is no longer running and the
  // emergency-stop endpoint lists no running runner; after 60 s the test fails and prints the last
  // detail.
  EXPECT_TRUE(eventually(
      [&] {
        d = detail(srv, cid);
        return !d["runs"].empty() && d["runs"][0]["status"] != "running" &&
               srv.get("/api/emergency-stop").json()["running"].empty();
      },
      std::chrono::seconds(60)))
      << d.dump();
  return d;
}

std::string path(long long cid, const std::string& tail = "") { return "/api/campaigns/" + std::to_string(cid) + tail; }

// rfind with position 0 is a prefix test; the text after "to=" is the recipient key, so a
// recipient mailed twice counts 2.
std::map<std::string, int> received(const SmtpServer& smtp) {
  std::map<std::string, int> out;
  for (const auto& e : smtp.events())
    if (e.rfind("MESSAGE ", 0) == 0) ++out[e.substr(e.find("to=") + 3)];
  return out;
}

}  // namespace

TEST(CampaignsApi, CreationTakesEachCompanyOnceAndNamesWhatItLeftOut) {
  ServerProcess srv;
  const auto ids = import_companies(srv, {"alpha", "beta"});
  {
    // A domain suppression is written straight into the database so that beta is refused when the
    // campaign is created.
    ServerDatabase db(srv);
    db.prepare("INSERT INTO suppression (kind, value, reason, source, created_at) "
               "VALUES ('domain', 'beta.localhost', '', 'manual', '2026-01-01 00:00:00')")
        .step();
  }
  // ids[0] twice, the suppressed ids[1] and a nonexistent 999999 give one target: the duplicate is
  // dropped silently, while the other two appear in "skipped" in request order.
  const Json j = create(srv, "approval", {ids[0], ids[0], ids[1], 999999});
  EXPECT_EQ(j["added"], 1);
  ASSERT_EQ(j["skipped"].size(), 2u);
  EXPECT_EQ(j["skipped"][0]["company_id"], ids[1]);
  EXPECT_EQ(j["skipped"][0]["name"], "株式会社beta");
  EXPECT_EQ(j["skipped"][0]["reason"], "送信禁止ドメイン（beta.localhost）");
  EXPECT_EQ(j["skipped"][0]["reason_code"], "suppressed.domain");
  // A missing company's entry has no name, only id, reason and code.
  EXPECT_EQ(j["skipped"][1],
            Json::parse(R"({"company_id":999999,"reason":"企業が見つかりません","reason_code":"company.missing"})"));
  const Json c = j["campaign"];
  EXPECT_EQ(c["status"], "ready");
  EXPECT_EQ(c["counts"], Json::parse(R"({"pending":1})"));
  EXPECT_EQ(c["total"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : c["settings"].items()) keys.push_back(k);
  // The settings keys are compared as a sequence, so their order in the answer is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"sender_profile", "rate", "priority", "dedupe_days", "form_max_chars", "tone"}));

  // A campaign left with no target stays in draft instead of becoming ready.
  const Json none = create(srv, "dry_run", {ids[1]});
  EXPECT_EQ(none["campaign"]["status"], "draft");
  EXPECT_EQ(none["added"], 0);

  // Auto mode is refused while it is not enabled in the system settings, and an empty name is a
  // validation error; neither stores a campaign.
  auto r = srv.post_json("/api/campaigns", {{"name", "自動"}, {"company_ids", {ids[0]}}, {"mode", "auto"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "完全自動送信が有効化されていません。システム設定で有効化してください。");
  EXPECT_EQ(srv.post_json("/api/campaigns", {{"name", ""}, {"company_ids", {ids[0]}}}).status, 422);

  const Json list = srv.get("/api/campaigns").json()["campaigns"];
  ASSERT_EQ(list.size(), 2u) << "refused requests stored nothing";
  // The list is newest first, so the dry_run campaign has the larger id.
  EXPECT_GT(list[0]["id"].get<long long>(), list[1]["id"].get<long long>());

  const Json d = detail(srv, c["id"].get<long long>());
  const Json t = d["targets"][0];
  std::vector<std::string> tkeys;
  for (auto& [k, v] : t.items()) tkeys.push_back(k);
  // The detail's target keys are checked in order; body is null because nothing has been generated
  // yet.
  EXPECT_EQ(tkeys, (std::vector<std::string>{"id", "company", "status", "send_method", "destination", "subject", "body",
                                             "subject_options", "evidence", "generator", "skip_reason", "reason_code",
                                             "approved_at", "approved_by"}));
  EXPECT_EQ(t["destination"], "info@alpha.localhost");
  EXPECT_EQ(t["body"], nullptr);
  EXPECT_EQ(srv.get("/api/campaigns/424242").status, 404);
  EXPECT_EQ(srv.get("/api/campaigns/424242").json()["detail"], "キャンペーンが見つかりません");
}

TEST(CampaignsApi, DryRunReviewEditApproveAndExecute) {
  SmtpServer smtp;
  ServerProcess srv(smtp_env(smtp.port()));
  const auto ids = import_companies(srv, {"one", "two"});
  const long long cid = create(srv, "approval", ids)["campaign"]["id"];

  // Before any generation, approve-all finds no target with a message and execute finds nothing
  // approved.
  auto r = srv.post_json(path(cid, "/approve"), Json::object());
  EXPECT_EQ(r.json()["updated"], 0) << "targets without a message cannot be approved";
  r = srv.post_json(path(cid, "/execute"), Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "承認済みの送信対象がありません。送信前承認で承認してください。");

  // The dry run generates a message, three subject options and evidence for each target; its
  // counter still reports 2 sent while the SMTP server sees no connection.
  r = srv.post_json(path(cid, "/dry-run"), Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "dry_run を開始しました。外部への送信は行いません。");
  Json d = settle(srv, cid);
  EXPECT_EQ(d["runs"][0]["status"], "done");
  EXPECT_EQ(d["runs"][0]["counters"]["sent"], 2);
  for (const auto& t : d["targets"]) {
    EXPECT_EQ(t["status"], "generated");
    EXPECT_EQ(t["subject_options"].size(), 3u);
    EXPECT_FALSE(t["evidence"].empty());
  }
  EXPECT_EQ(smtp.connections(), 0u);

  const long long t1 = d["targets"][0]["id"], t2 = d["targets"][1]["id"];
  // An empty target_ids array approves every eligible target, here both.
  r = srv.post_json(path(cid, "/approve"), {{"target_ids", Json::array()}});
  EXPECT_EQ(r.json()["updated"], 2);
  // Approved by whoever sits at this desktop, unless the request names someone.
  const Json approved = srv.get("/api/campaigns/" + std::to_string(cid)).json();
  // Without a name in the request, approved_by is the desktop user reported by desktop::user() in
  // the test process.
  for (const auto& t : approved["targets"]) EXPECT_EQ(t["approved_by"], desktop::user());
  // Editing an approved message sends it back for approval.
  r = srv.put_json(path(cid, "/targets/" + std::to_string(t1)), {{"subject", "件名を直しました"}, {"body", "本文を直しました。"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["target"]["status"], "pending");
  EXPECT_EQ(r.json()["target"]["approved_at"], nullptr);
  EXPECT_EQ(srv.put_json(path(cid, "/targets/" + std::to_string(t1)), {{"subject", "x"}, {"body", ""}}).status, 422);
  EXPECT_EQ(srv.put_json(path(cid, "/targets/999999"), {{"subject", "x"}, {"body", "y"}}).status, 404);

  // Only t2 is still approved, so one mail goes out, to two.
  r = srv.post_json(path(cid, "/execute"), Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "本送信を開始しました");
  d = settle(srv, cid);
  EXPECT_EQ(d["runs"][0]["counters"]["sent"], 1) << "only the approved target goes out";
  EXPECT_EQ(received(smtp), (std::map<std::string, int>{{"info@two.localhost", 1}}));

  // After approving t1 the next execute mails only one; two is not mailed again, and the new
  // message carries the edited subject.
  srv.post_json(path(cid, "/approve"), {{"target_ids", {t1}}});
  ASSERT_EQ(srv.post_json(path(cid, "/execute"), Json::object()).status, 200);
  d = settle(srv, cid);
  EXPECT_EQ(received(smtp), (std::map<std::string, int>{{"info@one.localhost", 1}, {"info@two.localhost", 1}}));
  EXPECT_EQ(header(parse_message(smtp.message(2)), "Subject"), "件名を直しました");

  // A sent target can no longer be edited (409), and a rejection of all updates nothing because
  // sent targets are left out.
  r = srv.put_json(path(cid, "/targets/" + std::to_string(t2)), {{"subject", "x"}, {"body", "y"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "送信済みの対象は編集できません");
  EXPECT_EQ(srv.post_json(path(cid, "/approve"), {{"approve", false}}).json()["updated"], 0)
      << "sent targets are never rejected afterwards";
}

// The journey of a user who starts in the default test mode: approvals made there carry over
// into a real campaign in one confirmed step, and a person's 却下 survives an approval of all.
TEST(CampaignsApi, ATestCampaignTurnsIntoAnApprovalCampaignWithItsApprovals) {
  SmtpServer smtp;
  ServerProcess srv(smtp_env(smtp.port()));
  const auto ids = import_companies(srv, {"one", "two", "three"});
  const long long cid = create(srv, "dry_run", ids)["campaign"]["id"];
  ASSERT_EQ(srv.post_json(path(cid, "/dry-run"), Json::object()).status, 200);
  Json d = settle(srv, cid);
  const long long t1 = d["targets"][0]["id"], t3 = d["targets"][2]["id"];

  // Rejecting t3 first; approve-all then approves the other two and reports the rejected one as
  // skipped instead of overriding it.
  EXPECT_EQ(srv.post_json(path(cid, "/approve"), {{"target_ids", {t3}}, {"approve", false}}).json()["updated"], 1);
  auto r = srv.post_json(path(cid, "/approve"), Json::object());
  EXPECT_EQ(r.json()["updated"], 2);
  EXPECT_EQ(r.json()["skipped_rejected"], 1) << "approve-all leaves the rejected card alone";
  r = srv.post_json(path(cid, "/approve"), {{"target_ids", {t1, t3}}});
  EXPECT_EQ(r.json()["skipped_rejected"], 1) << "so does an approval of several cards";
  EXPECT_EQ(detail(srv, cid)["targets"][2]["status"], "rejected");
  // While the campaign is in dry_run mode the dashboard plans no sends.
  EXPECT_EQ(srv.get("/api/dashboard").json()["planned"], 0) << "a test campaign plans no send";

  // Switching to approval needs "confirm": true; the approvals made in test mode carry over (two
  // approved), a second switch answers 409 and an unknown campaign 404.
  r = srv.post_json(path(cid, "/to-approval"), Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "送信前承認のキャンペーンに切り替えるには確認が必要です");
  r = srv.post_json(path(cid, "/to-approval"), {{"confirm", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["campaign"]["mode"], "approval");
  EXPECT_EQ(r.json()["campaign"]["counts"]["approved"], 2);
  r = srv.post_json(path(cid, "/to-approval"), {{"confirm", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "テスト用（dry_run）のキャンペーンではありません");
  EXPECT_EQ(srv.post_json("/api/campaigns/424242/to-approval", {{"confirm", true}}).status, 404);
  EXPECT_EQ(srv.get("/api/dashboard").json()["planned"], 2);

  // Executing mails one and two once each; three stays rejected.
  ASSERT_EQ(srv.post_json(path(cid, "/execute"), Json::object()).status, 200);
  d = settle(srv, cid);
  EXPECT_EQ(received(smtp), (std::map<std::string, int>{{"info@one.localhost", 1}, {"info@two.localhost", 1}}));
  EXPECT_EQ(d["targets"][2]["status"], "rejected");
}

// What the campaign screen polls and pages: small answers whatever the campaign's size.
TEST(CampaignsApi, TargetsComeAPageAtATimeAndProgressWithoutThem) {
  ServerProcess srv;
  const auto ids = import_companies(srv, {"one", "two", "three"});
  const long long cid = create(srv, "dry_run", ids)["campaign"]["id"];
  ASSERT_EQ(srv.post_json(path(cid, "/dry-run"), Json::object()).status, 200);
  settle(srv, cid);

  // limit=2 returns the first two rows while "total" counts all three.
  Json page = srv.get(path(cid, "/targets?limit=2")).json();
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["targets"].size(), 2u);
  const Json row = page["targets"][0];
  // Table rows leave out body and evidence and carry a reduced company object.
  EXPECT_FALSE(row.contains("body")) << "the table shows no message body";
  EXPECT_FALSE(row.contains("evidence"));
  std::vector<std::string> keys;
  for (auto& [k, v] : row["company"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prefecture", "safety_status", "safety_status_code", "safety_reason"}));
  EXPECT_EQ(row["destination"], "info@one.localhost");
  // offset=2 returns the remaining row, the third company.
  page = srv.get(path(cid, "/targets?limit=2&offset=2")).json();
  ASSERT_EQ(page["targets"].size(), 1u);
  EXPECT_EQ(page["targets"][0]["company"]["name"], "株式会社three");

  struct Case {
    std::string query;
    long long total;
  };
  // Each filter is checked through "total"; "q=%25" decodes to "%", and since no name contains it,
  // zero matches shows it is not taken as a match-all pattern.
  for (const Case& c : std::vector<Case>{{"status=generated", 3},
                                         {"status=approved", 0},
                                         {"method=email", 3},
                                         {"q=" + text::percent_encode("社tw"), 1},
                                         {"q=%25", 0},
                                         {"reason_code=suppressed.email", 0}})
    EXPECT_EQ(srv.get(path(cid, "/targets?" + c.query)).json()["total"], c.total) << c.query;
  // A zero limit and a negative offset are both 422, and an unknown campaign 404.
  EXPECT_EQ(srv.get(path(cid, "/targets?limit=0")).status, 422);
  EXPECT_EQ(srv.get(path(cid, "/targets?offset=-1")).status, 422);
  EXPECT_EQ(srv.get("/api/campaigns/424242/targets").status, 404);

  // Progress carries counts, runs and the latest results without the target list; three was
  // processed last, so it comes first.
  const Json progress = srv.get(path(cid, "/progress")).json();
  EXPECT_EQ(progress["campaign"]["counts"]["generated"], 3);
  ASSERT_EQ(progress["runs"].size(), 1u);
  EXPECT_EQ(progress["runs"][0]["status"], "done");
  ASSERT_EQ(progress["latest"].size(), 3u);
  EXPECT_EQ(progress["latest"][0]["company_name"], "株式会社three") << "newest first";
  EXPECT_EQ(progress["latest"][0]["result"], "dry_run");
  EXPECT_FALSE(progress.contains("targets"));

  // The approval screen's page: whole messages, and counts over the whole campaign.
  ASSERT_EQ(srv.post_json(path(cid, "/approve"), Json{{"target_ids", Json::array({page["targets"][0]["id"]})}, {"approve", false}}).status, 200);
  const Json full = srv.get(path(cid, "/targets?full=1&limit=1")).json();
  ASSERT_EQ(full["targets"].size(), 1u);
  EXPECT_TRUE(full["targets"][0]["body"].is_string());
  EXPECT_TRUE(full["targets"][0]["evidence"].is_array());
  EXPECT_EQ(full["approval_counts"], (Json{{"approved", 0}, {"pending", 2}, {"rejected", 1}, {"unwritten", 0}, {"done", 0}}));
  EXPECT_EQ(full["campaign"]["id"], cid);
  // Full pages, carrying whole messages, accept a limit of at most 100.
  EXPECT_EQ(srv.get(path(cid, "/targets?full=1&limit=101")).status, 422) << "whole messages come a few at a time";
}

// Each case passes every check before its own and fails exactly that one, so the table fixes the
// order in which execute checks.
TEST(CampaignsApi, ExecuteChecksInOrder) {
  SmtpServer smtp;
  ServerProcess srv(smtp_env(smtp.port()));
  // A second server without SMTP host and user name gives the incomplete-SMTP case.
  Env partial = smtp_env(smtp.port());
  partial["SMTP_HOST"] = std::nullopt;
  partial["SMTP_USERNAME"] = std::nullopt;
  ServerProcess no_smtp(partial);
  const auto ids = import_companies(srv, {"exa"});
  const auto ids2 = import_companies(no_smtp, {"exb"});

  struct Case {
    const char* what;
    ServerProcess* server;
    std::string mode;
    Json rate;
    bool enable_auto;
    Json body;
    int status;
    std::string detail;
  };
  const std::string confirm = "完全自動送信を有効にします";
  const Case cases[] = {
      {"dry_run campaign", &srv, "dry_run", open_rate(), false, Json::object(), 400,
       "このキャンペーンは dry_run です。実送信するにはモードを変更してください。"},
      {"no approvals", &srv, "approval", open_rate(), false, Json::object(), 400,
       "承認済みの送信対象がありません。送信前承認で承認してください。"},
      {"auto: risks not confirmed", &srv, "auto", open_rate(), true, {{"confirm_text", confirm}}, 400,
       "完全自動送信には警告内容の確認チェックが必要です"},
      {"auto: wrong sentence", &srv, "auto", open_rate(), true, {{"confirm_understood_risks", true}, {"confirm_text", "有効"}},
       400, "確認のため「完全自動送信を有効にします」と正確に入力してください"},
      {"auto: SMTP incomplete", &no_smtp, "auto", open_rate(), true,
       {{"confirm_understood_risks", true}, {"confirm_text", "  " + confirm + "　"}}, 400,
       "SMTP 設定が不足しているためメール送信できません: 接続設定の「メール送信（SMTP） › SMTP サーバ」, "
       "接続設定の「メール送信（SMTP） › ユーザー名」"},
      {"auto: limit", &srv, "auto", open_rate({{"daily_limit", 0}}), true,
       {{"confirm_understood_risks", true}, {"confirm_text", confirm}}, 409, "1日の送信上限（0件）に達しました"},
      {"auto: outside working days", &srv, "auto", open_rate({{"working_days", Json::array()}}), true,
       {{"confirm_understood_risks", true}, {"confirm_text", confirm}}, 409, "稼働曜日外のため送信を停止しました"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess& s = *c.server;
    // Auto cases enable auto send on their own server first; the call is repeated for each such
    // case.
    if (c.enable_auto)
      s.post_json("/api/settings/enable-auto-send", {{"confirm_understood_risks", true}, {"confirm_text", confirm}});
    // Every case uses a new campaign with the company imported on its own server.
    const long long cid = create(s, c.mode, &s == &srv ? ids : ids2, c.rate)["campaign"]["id"];
    const int runs_before = static_cast<int>(detail(s, cid)["runs"].size());
    const auto r = s.post_json(path(cid, "/execute"), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["detail"], c.detail);
    // The run count taken before the request must be unchanged.
    EXPECT_EQ(static_cast<int>(detail(s, cid)["runs"].size()), runs_before) << "a refusal stores no run";
  }
  {
    // Mail without the sender disclosure the law asks for: refused with its code, nothing sent.
    Json profile = sample_profile();
    // Without sender_address the execute is refused with the profile.incomplete code and a message
    // naming the missing item, and no run is stored.
    profile.erase("sender_address");
    const long long cid = create(srv, "auto", ids, open_rate(), profile)["campaign"]["id"];
    const auto r = srv.post_json(path(cid, "/execute"), {{"confirm_understood_risks", true}, {"confirm_text", confirm}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["code"], "profile.incomplete");
    EXPECT_EQ(r.json()["detail"], "特定電子メール法で必要な送信者表示が不足しているため送信できません: 住所"
                                  "（営業文生成設定の送信者情報、または送信元メールの設定で入力してください）");
    EXPECT_EQ(detail(srv, cid)["runs"].size(), 0u);
  }
  // Auto mode switched off again: the confirmation in the settings is checked first.
  srv.post_json("/api/settings/disable-auto-send", Json::object());
  const long long cid = create(srv, "approval", ids)["campaign"]["id"];
  {
    ServerDatabase db(srv);
    auto st = db.prepare("UPDATE campaigns SET mode = 'auto' WHERE id = ?");
    st.bind(1, db::Value(cid));
    st.step();
  }
  const auto r = srv.post_json(path(cid, "/execute"), {{"confirm_understood_risks", true}, {"confirm_text", confirm}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "完全自動送信が有効化されていません。システム設定で有効化してください。");
  EXPECT_EQ(received(smtp).size(), 0u);
}

TEST(CampaignsApi, OneRunAtATimeStopAndEmergencyStop) {
  SmtpServer smtp;
  ServerProcess srv(smtp_env(smtp.port()));
  const auto ids = import_companies(srv, {"sa", "sb", "sc"});
  const std::string confirm = "完全自動送信を有効にします";
  srv.post_json("/api/settings/enable-auto-send", {{"confirm_understood_risks", true}, {"confirm_text", confirm}});
  const Json go = {{"confirm_understood_risks", true}, {"confirm_text", confirm}};
  // A 600 s interval keeps the runner waiting after the first mail, so the run stays live while
  // the test probes it.
  const long long cid = create(srv, "auto", ids, open_rate({{"interval_seconds", 600}}))["campaign"]["id"];

  ASSERT_EQ(srv.post_json(path(cid, "/execute"), go).status, 200);
  // One received mail shows the run is under way.
  ASSERT_TRUE(eventually([&] { return received(smtp).size() == 1; }));
  auto r = srv.post_json(path(cid, "/execute"), go);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "このキャンペーンは既に実行中です");
  // A dry run is refused too while the campaign runs.
  EXPECT_EQ(srv.post_json(path(cid, "/dry-run"), Json::object()).status, 409);
  Json state = srv.get("/api/emergency-stop").json();
  EXPECT_EQ(state["emergency_stop"], false);
  ASSERT_EQ(state["running"].size(), 1u);
  EXPECT_EQ(state["running"][0]["campaign_id"], cid);

  // The emergency stop halts the one runner; run and campaign become stopped and no further mail
  // arrives.
  r = srv.post_json("/api/emergency-stop", Json::object());
  EXPECT_EQ(r.json()["stopped_runners"], 1);
  EXPECT_EQ(r.json()["message"], "緊急停止しました。すべての送信を止め、新規実行を禁止しています。");
  Json d = settle(srv, cid);
  EXPECT_EQ(d["runs"][0]["status"], "stopped");
  EXPECT_EQ(d["campaign"]["status"], "stopped");
  EXPECT_EQ(received(smtp).size(), 1u);
  // While the stop is on, both dry run and execute answer 409.
  for (const char* what : {"/dry-run", "/execute"}) {
    r = srv.post_json(path(cid, what), go);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["detail"], "緊急停止中です。システム設定で解除してから実行してください。");
  }
  EXPECT_EQ(srv.get("/api/emergency-stop").json()["emergency_stop"], true);
  // A second stop still reports 1, since finished runners are counted.
  EXPECT_EQ(srv.post_json("/api/emergency-stop", Json::object()).json()["stopped_runners"], 1)
      << "finished runners are counted";
  EXPECT_EQ(srv.post_json("/api/emergency-stop/clear", Json::object()).json(), Json::parse(R"({"emergency_stop":false})"));

  // A new run goes on where the first left; stop ends it and stop answers the same for any id.
  ASSERT_EQ(srv.post_json(path(cid, "/execute"), go).status, 200);
  ASSERT_TRUE(eventually([&] { return received(smtp).size() == 2; }));
  r = srv.post_json(path(cid, "/stop"), Json::object());
  EXPECT_EQ(r.json(), Json::parse(R"({"stopped":true,"message":"停止しました。新しい送信は開始されません。"})"));
  d = settle(srv, cid);
  EXPECT_EQ(d["runs"][0]["status"], "stopped");
  EXPECT_EQ(d["runs"][0]["message"], "利用者の操作により停止しました");
  EXPECT_EQ(srv.post_json(path(777777, "/stop"), Json::object()).status, 200);
  // Across both runs every recipient has exactly one mail.
  for (const auto& [to, n] : received(smtp)) EXPECT_EQ(n, 1) << to;
}

// The settings' mode binds every campaign, and the emergency stop is stored: it outlives a
// restart and only the user clears it.
TEST(CampaignsApi, TheGlobalModeAndTheStoredEmergencyStopBindEveryRun) {
  // The data directory is shared by the three server processes started below, so stored state
  // carries across restarts.
  SmtpServer smtp;
  TempDir data;
  long long cid = 0;
  {
    ServerProcess srv(smtp_env(smtp.port()), &data);
    const auto ids = import_companies(srv, {"ma", "mb"});
    cid = create(srv, "approval", ids)["campaign"]["id"];
    ASSERT_EQ(srv.post_json(path(cid, "/dry-run"), Json::object()).status, 200);
    settle(srv, cid);
    EXPECT_EQ(srv.post_json(path(cid, "/approve"), Json::object()).json()["updated"], 2);

    // テスト送信のみ: nothing real goes out, whatever the campaign's own mode.
    ASSERT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "dry_run"}}}}).status, 200);
    auto r = srv.post_json(path(cid, "/execute"), Json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "現在 dry_run モードのため実送信できません。モードを変更してください。");
    EXPECT_EQ(r.json()["code"], "mode.dry_run");
    EXPECT_EQ(detail(srv, cid)["runs"].size(), 1u) << "only the dry run";

    ASSERT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "approval"}}}}).status, 200);
    // The stop is set just before this first server ends at the close of the scope.
    EXPECT_EQ(srv.post_json("/api/emergency-stop", Json::object()).status, 200);
  }
  {
    // A restart (or a crash) does not lift the stop.
    ServerProcess srv(smtp_env(smtp.port()), &data);
    EXPECT_EQ(srv.get("/api/emergency-stop").json()["emergency_stop"], true);
    EXPECT_EQ(srv.get("/health").json()["emergency_stop"], true);
    const auto r = srv.post_json(path(cid, "/execute"), Json::object());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["detail"], "緊急停止中です。システム設定で解除してから実行してください。");
    EXPECT_NE(srv.read_log().find("緊急停止が有効です"), std::string::npos);
    EXPECT_EQ(srv.post_json("/api/emergency-stop/clear", Json::object()).json()["emergency_stop"], false);
  }
  // After the stop was cleared, a third start executes the approved campaign and mails both
  // companies once.
  ServerProcess srv(smtp_env(smtp.port()), &data);
  EXPECT_EQ(srv.get("/api/emergency-stop").json()["emergency_stop"], false);
  ASSERT_EQ(srv.post_json(path(cid, "/execute"), Json::object()).status, 200);
  settle(srv, cid);
  EXPECT_EQ(received(smtp), (std::map<std::string, int>{{"info@ma.localhost", 1}, {"info@mb.localhost", 1}}));
}

// ---- crash safety --------------------------------------------------------------------------

namespace {

struct CrashCase {
  const char* name;
  // Arguments passed to the SMTP test server, such as holding the reply to a message.
  std::vector<std::string> smtp_args;  // the first server's behaviour
  const char* fault;                   // crash point, or null to kill while the reply is held
  int first_receives;                  // mails the first company has after everything
};

// Kills the server at a point of the first delivery, restarts it on the same data, runs the
// campaign again in every mode and counts what each company received.
void crash_and_rerun(const CrashCase& c) {
  // Each case gets its own SMTP server and data directory.
  SmtpServer smtp(c.smtp_args);
  TempDir data;
  const std::string confirm = "完全自動送信を有効にします";
  const Json go = {{"confirm_understood_risks", true}, {"confirm_text", confirm}};
  const std::vector<std::string> keys = {"ka", "kb", "kc"};
  long long cid = 0;
  std::vector<long long> ids;
  {
    Env env = smtp_env(smtp.port());
    // VORAMO_FAULT is set only for the first server, so the restarted one runs without a crash
    // point.
    if (c.fault) env["VORAMO_FAULT"] = c.fault;
    ServerProcess srv(env, &data);
    ids = import_companies(srv, keys);
    srv.post_json("/api/settings/enable-auto-send", go);
    cid = create(srv, "auto", ids)["campaign"]["id"];
    ASSERT_EQ(srv.post_json(path(cid, "/execute"), go).status, 200);
    // With a crash point, the server must exit on its own within 30 s.
    if (c.fault) {
      ASSERT_TRUE(eventually([&] { return !srv.child().running(); }, std::chrono::seconds(30))) << "the crash point was not reached";
    } else {
      // Without one, the test waits until the SMTP server holds the reply to the first message,
      // then kills the server.
      ASSERT_TRUE(eventually([&] { return smtp.saw("HOLD 1"); }, std::chrono::seconds(30)));
      // The delivery holds no write transaction: a change made meanwhile goes through at once.
      EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"dedupe_days", 90}}}}).status, 200)
          << "a write waited for the mail server";
      srv.child().kill_now();
    }
  }
  // The restart on the same data restores the interrupted run: campaign paused, run interrupted
  // and the first target marked sent.
  ServerProcess srv(smtp_env(smtp.port()), &data);
  EXPECT_NE(srv.read_log().find("中断された実行 1 件を復元しました"), std::string::npos);
  Json d = detail(srv, cid);
  EXPECT_EQ(d["campaign"]["status"], "paused");
  EXPECT_EQ(d["runs"][0]["status"], "interrupted");
  EXPECT_EQ(d["targets"][0]["status"], "sent") << "an attempt on record is never made again";
  {
    ServerDatabase db(srv);
    // Exactly one send_results row exists for that target: result unknown, not a dry run, with an
    // error saying the app ended mid-send.
    auto st = db.prepare("SELECT result, dry_run, error_ja FROM send_results WHERE target_id = ?");
    st.bind(1, db::Value(d["targets"][0]["id"].get<long long>()));
    ASSERT_TRUE(st.step()) << "the interrupted attempt is in the history";
    EXPECT_EQ(st.get_text(0), "unknown");
    EXPECT_EQ(st.get_int(1), 0);
    EXPECT_NE(st.get_text(2).find("アプリが送信の途中で終了したため"), std::string::npos);
    EXPECT_FALSE(st.step());
  }

  // Again in every mode: a dry run, the auto run itself, then a new approval campaign.
  ASSERT_EQ(srv.post_json(path(cid, "/dry-run"), Json::object()).status, 200);
  settle(srv, cid);
  ASSERT_EQ(srv.post_json(path(cid, "/execute"), go).status, 200);
  d = settle(srv, cid);
  EXPECT_EQ(d["runs"][0]["status"], "done");
  const Json again = create(srv, "approval", ids);
  EXPECT_EQ(again["added"], 0) << "every company is in the duplicate window now";
  srv.post_json(path(again["campaign"]["id"].get<long long>(), "/approve"), Json::object());

  const auto got = received(smtp);
  const auto count = [&](const std::string& k) {
    const auto it = got.find("info@" + k + ".localhost");
    return it == got.end() ? 0 : it->second;
  };
  // ka receives the case's count, kb and kc one each, whatever ran after the crash.
  EXPECT_EQ(count("ka"), c.first_receives);
  EXPECT_EQ(count("kb"), 1);
  EXPECT_EQ(count("kc"), 1);
  std::cout << "[crash] " << c.name << ": mails received ka=" << count("ka") << " kb=" << count("kb")
            << " kc=" << count("kc") << "\n";
}

}  // namespace

// The SMTP server already holds the message when the process dies, so ka has one mail and is not
// sent again.
TEST(CrashSafety, KilledWhileTheReplyToTheMessageIsHeld) {
  crash_and_rerun({"held reply", {"--hold-data", "1"}, nullptr, 1});
}

// The attempt is journaled but no connection is made, so ka ends with no mail, since a recorded
// attempt is never retried.
TEST(CrashSafety, KilledAfterTheJournalEntryBeforeConnecting) {
  crash_and_rerun({"before connecting", {}, "runner.before_delivery", 0});
}

// The mail is delivered but its result not stored, and the recorded attempt still keeps ka at one
// mail.
TEST(CrashSafety, KilledAfterDeliveryBeforeTheResultIsStored) {
  crash_and_rerun({"after delivery", {}, "runner.after_delivery", 1});
}
