// The campaign runner in this process against a real SMTP server on loopback: which targets
// each mode takes, skips and their reasons, limits, retries and back-off, failures in a row,
// stops, and the send journal that keeps every company at one mail.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/campaigns/runner.h"
#include "app/campaigns/runner_detail.h"
#include "app/base/config.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "app/campaigns/campaigns.h"
#include "app/sending/bounce_guard.h"
#include "app/sending/send_journal.h"
#include "app/sending/send_journal_detail.h"
#include "support/fixture_site.h"
#include "support/smtp_fixture.h"
#include "support/campaign_world.h"
#include "support/dns_stand_in.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());
// Waits and back-off run a thousand times faster here.
const bool kFastWaits = (runner::detail::time_scale().store(0.001), true);

std::string read_log() {
  std::ifstream f(config::dirs().log_dir / "app.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A database, an SMTP server and settings pointing at it, for one test.
class World {
 public:
  explicit World(std::vector<std::string> smtp_args = {})
      : smtp_(std::move(smtp_args)),
        env_({{"SMTP_HOST", "localhost"},
              {"SMTP_PORT", std::to_string(smtp_.port())},
              {"SMTP_USERNAME", "user"},
              {"SMTP_PASSWORD", "pass-word-1"},
              {"SMTP_USE_TLS", "true"},
              {"SMTP_USE_SSL", "false"},
              {"SMTP_TIMEOUT", "10"},
              {"SENDER_EMAIL", "info@sender.localhost"},
              {"OPENAI_API_KEY", ""}}) {
    config::reload_settings();
    db_.emplace();
    store_open_calendar();
    allow_real_sending();
  }
  ~World() {
    db_.reset();
    config::reload_settings();
  }
  SmtpServer& smtp() { return smtp_; }

  // Messages the server accepted (stored), per recipient.
  std::map<std::string, int> received() const {
    std::map<std::string, int> out;
    for (const auto& e : smtp_.events())
      if (e.rfind("MESSAGE ", 0) == 0) ++out[e.substr(e.find("to=") + 3)];
    return out;
  }
  int messages() const {
    int n = 0;
    for (const auto& [to, k] : received()) n += k;
    return n;
  }

 private:
  SmtpServer smtp_;
  ScopedEnv env_;
  std::optional<TestDatabase> db_;
};

// Runs one run of the campaign on this thread and returns its stored record.
models::Run run_now(long long campaign_id, const std::string& mode, bool dry_run) {
  const long long run_id = add_run(campaign_id, mode, dry_run);
  auto r = std::make_shared<runner::CampaignRunner>(campaign_id, run_id);
  r->run();
  return read_run(run_id);
}

Json counters(const models::Run& r) { return json::loads(r.counters_json.value_or("")); }

long long company(const std::string& key, const std::string& status = "送信可", const std::string& reason = "") {
  CompanySpec c;
  c.name = "株式会社" + key;
  c.email = "info@" + key + ".localhost";
  c.safety_status = status;
  c.safety_reason = reason;
  return add_company(c);
}

}  // namespace

TEST(CampaignRunner, EachModeTakesItsTargets) {
  // Stored status -> processed in (dry_run, approval, auto).
  struct Case {
    const char* status;
    bool dry, approval, automatic;
  };
  const Case cases[] = {
      {"pending", true, false, true},  {"approved", true, true, true},    {"rejected", true, false, false},
      {"sent", false, false, false},   {"generated", true, false, true}, {"review", true, false, true},
      {"skipped", true, false, false}, {"unknown", true, false, false},  {"failed", true, false, true},
  };
  for (const char* mode : {"dry_run", "approval", "auto"}) {
    SCOPED_TRACE(mode);
    World w;
    const bool dry = std::string(mode) == "dry_run";
    const long long cid = add_campaign(dry ? "approval" : mode);
    std::vector<long long> tids;
    int i = 0;
    for (const auto& c : cases)
      tids.push_back(add_target(cid, company(std::string("m") + std::to_string(i++)), c.status, "email", "本文です。"));
    const auto run = run_now(cid, mode, dry);
    EXPECT_EQ(run.status, "done");
    int expected = 0;
    for (size_t k = 0; k < std::size(cases); ++k) {
      const bool taken = dry ? cases[k].dry : std::string(mode) == "approval" ? cases[k].approval : cases[k].automatic;
      SCOPED_TRACE(cases[k].status);
      EXPECT_EQ(results_of(tids[k]).size(), taken ? 1u : 0u);
      if (taken) {
        ++expected;
        EXPECT_EQ(read_target(tids[k]).status, dry ? "generated" : "sent");
        EXPECT_EQ(results_of(tids[k])[0].dry_run, dry);
      } else {
        EXPECT_EQ(read_target(tids[k]).status, cases[k].status) << "a target the mode passes over is left as it was";
      }
    }
    EXPECT_EQ(counters(run)["sent"], expected);
    EXPECT_EQ(w.messages(), dry ? 0 : expected);
  }
}

TEST(CampaignRunner, SkipsReviewsAndWrittenMessages) {
  World w;
  const long long cid = add_campaign("auto");
  // Suppressed, sent within the window, its key held by another worker, and a "要確認" company.
  const long long blocked = company("blocked");
  {
    auto s = models::session_scope();
    safety::add_suppression(s, "domain", "blocked.localhost", "テスト");
    s.commit();
  }
  const long long dup = company("dup");
  {
    auto s = models::session_scope();
    models::SendResult r;
    r.company_id = dup;
    r.destination = "info@dup.localhost";
    r.result = "success";
    r.dry_run = false;
    models::insert(s, r);
    s.commit();
  }
  const long long busy = company("busy");
  const long long review = company("review", "要確認", "公開情報に要確認事項あり");
  const long long fresh = company("fresh");
  const long long t_blocked = add_target(cid, blocked);
  const long long t_dup = add_target(cid, dup);
  const long long t_busy = add_target(cid, busy);
  const long long t_review = add_target(cid, review);
  const long long t_fresh = add_target(cid, fresh);  // no message yet: the runner writes it

  ASSERT_TRUE(safety::COMPANY_LOCK.acquire("株式会社busy|東京都"));
  const auto run = run_now(cid, "auto", false);
  safety::COMPANY_LOCK.release("株式会社busy|東京都");

  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(counters(run), Json::parse(R"({"sent":1,"failed":0,"review":1,"unknown":0,"skipped":3})"));
  struct Skip {
    long long target;
    const char* reason_part;
  };
  for (const auto& [t, part] : {Skip{t_blocked, "blocked.localhost"}, Skip{t_dup, "送信済み"},
                                Skip{t_busy, "同一企業への処理が実行中のためスキップしました"}}) {
    const auto target = read_target(t);
    EXPECT_EQ(target.status, "skipped");
    EXPECT_NE(target.skip_reason.value_or("").find(part), std::string::npos) << target.skip_reason.value_or("(none)");
    const auto rows = results_of(t);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "skipped");
    EXPECT_EQ(rows[0].error_ja, target.skip_reason);
  }
  EXPECT_EQ(read_target(t_review).status, "review");
  EXPECT_EQ(read_target(t_review).skip_reason, "公開情報に要確認事項あり");
  EXPECT_TRUE(results_of(t_review).empty());

  const auto written = read_target(t_fresh);
  EXPECT_EQ(written.status, "sent");
  EXPECT_EQ(written.generator, "template");
  EXPECT_FALSE(written.body.value_or("").empty());
  EXPECT_EQ(json::loads(written.subject_options_json.value_or("")).size(), 3u);
  EXPECT_EQ(w.received(), (std::map<std::string, int>{{"info@fresh.localhost", 1}}));

  // In approval mode a "要確認" company a person approved is delivered.
  const long long cid2 = add_campaign("approval");
  const long long t2 = add_target(cid2, company("review2", "要確認", "要確認"), "approved", "email", "本文です。");
  EXPECT_EQ(run_now(cid2, "approval", false).status, "done");
  EXPECT_EQ(read_target(t2).status, "sent");
}

TEST(CampaignRunner, GenerationFailureIsASkip) {
  World w;
  const long long cid = add_campaign("auto", open_rate(), 90, "email_first", Json{{"sender_name", "山田"}});
  const long long t = add_target(cid, company("noprofile"));
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(read_target(t).status, "skipped");
  EXPECT_NE(read_target(t).skip_reason.value_or("").find("営業文生成設定が不足しています"), std::string::npos);
  EXPECT_EQ(counters(run)["skipped"], 1);
  EXPECT_EQ(w.messages(), 0);
}

TEST(CampaignRunner, MailWithoutTheSenderDisclosureIsASkipWithItsCode) {
  World w;
  Json profile = sample_profile();
  profile.erase("sender_address");
  const long long cid = add_campaign("auto", open_rate(), 90, "email_first", profile);
  const long long t = add_target(cid, company("noaddress"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(read_target(t).status, "skipped");
  EXPECT_NE(read_target(t).skip_reason.value_or("").find("送信者表示が不足しているため送信できません: 住所"), std::string::npos);
  auto s = models::session_scope();
  const auto rows = models::select<models::SendResult>(s, "WHERE target_id = ?", {t});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "skipped");
  EXPECT_EQ(rows[0].error, "profile.incomplete");
  EXPECT_EQ(counters(run)["skipped"], 1);
  EXPECT_EQ(w.messages(), 0);
}

TEST(CampaignRunner, ALimitStopsTheRunBeforeAnyDelivery) {
  World w;
  const long long cid = add_campaign("auto", open_rate({{"daily_limit", 0}}));
  const long long t = add_target(cid, company("limited"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(run.status, "stopped");
  EXPECT_NE(run.message.value_or("").find("1日の送信上限（0件）"), std::string::npos) << run.message.value_or("");
  EXPECT_EQ(read_target(t).status, "pending");
  EXPECT_EQ(w.smtp().connections(), 0u);
  // A dry run is never limited.
  EXPECT_EQ(run_now(cid, "dry_run", true).status, "done");
}

TEST(CampaignRunner, ReasonCodesOfSkipsAndStops) {
  World w;
  const long long cid = add_campaign("auto", open_rate({{"daily_limit", 0}}));
  const long long blocked = add_target(cid, company("refused", "送信不可", "公式サイトに営業お断りの記載があります（営業お断り）"),
                                       "pending", "email", "本文です。");
  const long long limited = add_target(cid, company("limited2"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(read_target(blocked).reason_code, "notice.no_solicitation");
  EXPECT_EQ(results_of(blocked).at(0).reason_code, "notice.no_solicitation");
  // The limit stops the run; the target it stopped at says why and stays pending.
  EXPECT_EQ(run.reason_code, "limit.daily");
  EXPECT_EQ(read_target(limited).status, "pending");
  EXPECT_EQ(read_target(limited).reason_code, "limit.daily");
}

// The recipient's domain is asked of DNS before a real mail: one that does not exist is refused
// for good with its reason, one whose DNS does not answer waits, and neither reaches the server.
TEST(CampaignRunner, ADomainWithoutMailIsRefusedAndOneWithoutAnswerWaits) {
  World w;
  DnsStandIn dns;
  {
    auto s = models::session_scope();
    Json doc = json::loads(models::read_setting(s, "app").value_or(""), Json::object());
    doc["dns_server"] = dns.server();
    models::write_setting(s, "app", json::dumps(doc));
    s.commit();
  }
  auto add = [](const std::string& name, const std::string& email) {
    CompanySpec c;
    c.name = name;
    c.email = email;
    return add_company(c);
  };
  const long long cid = add_campaign("auto");
  const long long gone = add_target(cid, add("株式会社消滅", "info@gone.test"), "pending", "email", "本文です。");
  const long long silent = add_target(cid, add("株式会社沈黙", "info@timeout.test"), "pending", "email", "本文です。");
  const long long alive = add_target(cid, add("株式会社健在", "info@alive.localhost"), "pending", "email", "本文です。");
  run_now(cid, "auto", false);

  EXPECT_EQ(read_target(gone).status, "skipped");
  EXPECT_EQ(read_target(gone).reason_code, "address.undeliverable");
  EXPECT_NE(read_target(gone).skip_reason.value_or("").find("「gone.test」は存在しません"), std::string::npos);
  EXPECT_EQ(results_of(gone).at(0).reason_code, "address.undeliverable");
  EXPECT_EQ(read_target(silent).status, "pending");
  EXPECT_EQ(read_target(silent).reason_code, "address.unchecked");
  EXPECT_EQ(read_target(alive).status, "sent");
  EXPECT_EQ(w.received(), (std::map<std::string, int>{{"info@alive.localhost", 1}}));
  // A dry run asks nobody and refuses nothing.
  const long long dry_cid = add_campaign("dry_run");
  const long long dry = add_target(dry_cid, add("株式会社試験", "info@gone.test"), "pending", "email", "本文です。");
  run_now(dry_cid, "dry_run", true);
  EXPECT_EQ(results_of(dry).at(0).result, "dry_run");
}

// Hard bounces above the threshold pause real mail: the run stops before any delivery and says
// why; once the user confirms, the next run sends.
TEST(CampaignRunner, HardBouncesAboveTheThresholdStopRealMailUntilConfirmed) {
  World w;
  {
    auto s = models::session_scope();
    for (int i = 0; i < 10; ++i) {
      models::SendResult r;
      r.method = "email";
      r.destination = "old" + std::to_string(i) + "@bounced.localhost";
      r.result = "success";
      r.dry_run = false;
      models::insert(s, r);
      if (i == 0) {
        models::InboxEvent e;
        e.kind = "bounce";
        e.send_result_id = r.id;
        models::insert(s, e);
      }
    }
    s.commit();
  }
  const long long cid = add_campaign("auto");
  const long long t = add_target(cid, company("afterbounce"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(run.status, "stopped");
  EXPECT_EQ(run.reason_code, "stop.bounces");
  EXPECT_NE(run.message.value_or("").find("10.0%（10 通中 1 通）"), std::string::npos) << run.message.value_or("");
  EXPECT_EQ(read_target(t).status, "pending");
  EXPECT_EQ(w.smtp().connections(), 0u);

  {
    auto s = models::session_scope();
    bounce_guard::confirm_resume(s);
    s.commit();
  }
  EXPECT_EQ(run_now(cid, "auto", false).status, "done");
  EXPECT_EQ(read_target(t).status, "sent");
}

// Companies of one group share a registrable domain: one mail a day reaches it, the others wait
// for a later run, and the run goes on with the companies of other domains.
TEST(CampaignRunner, ADomainAtItsDailyLimitSkipsOnlyItsOtherCompanies) {
  World w;
  auto add = [](const std::string& name, const std::string& email) {
    CompanySpec c;
    c.name = name;
    c.email = email;
    return add_company(c);
  };
  const long long first = add("株式会社グループ本社", "info@www.group.localhost");
  const long long sister = add("株式会社グループ販売", "sales@mail.group.localhost");
  const long long other = add("株式会社よそ", "info@other.localhost");
  const long long cid = add_campaign("auto", open_rate({{"per_domain_daily", 1}}), /*dedupe_days=*/0);
  const long long t1 = add_target(cid, first, "pending", "email", "本文です。");
  const long long t2 = add_target(cid, sister, "pending", "email", "本文です。");
  const long long t3 = add_target(cid, other, "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(counters(run)["sent"], 2);
  EXPECT_EQ(counters(run)["skipped"], 1);
  EXPECT_EQ(read_target(t1).status, "sent");
  EXPECT_EQ(read_target(t3).status, "sent");
  const auto waiting = read_target(t2);
  EXPECT_EQ(waiting.status, "pending");  // a later run takes it
  EXPECT_EQ(waiting.reason_code, "limit.per_domain");
  EXPECT_EQ(waiting.skip_reason, "同一ドメイン（group.localhost）への1日の送信上限（1件）に達しました");
  EXPECT_EQ(results_of(t2).at(0).result, "skipped");
  EXPECT_EQ(w.messages(), 2);

  // A direct send to the group is refused by the same count, and so is the next run today.
  auto s = models::session_scope();
  const auto company = *models::get<models::Company>(s, sister);
  models::SendResult draft;
  draft.company_id = sister;
  draft.method = "email";
  draft.destination = *company.email;
  journal::OpenOptions o;
  o.rate = safety::RateConfig::from_dict(open_rate({{"per_domain_daily", 1}}));
  o.dedupe_days = 0;  // else the duplicate window, which also compares registrable domains, answers first
  const auto d = journal::open(s, company, draft, o);
  EXPECT_EQ(d.verdict, journal::Verdict::DomainFull);
  EXPECT_EQ(d.code, "limit.per_domain");
  s.close();
  run_now(cid, "auto", false);
  EXPECT_EQ(read_target(t2).status, "pending");
  EXPECT_EQ(w.messages(), 2);
}

TEST(CampaignRunner, RetriesWithBackOffUnlessPermanent) {
  World w({"--fail-domain", "busy.localhost:451", "--fail-domain", "gone.localhost:550"});
  const long long cid = add_campaign("auto");
  CompanySpec busy, gone;
  busy.name = "株式会社busy";
  busy.email = "info@busy.localhost";
  gone.name = "株式会社gone";
  gone.email = "info@gone.localhost";
  const long long t_busy = add_target(cid, add_company(busy), "pending", "email", "本文です。");
  const long long t_gone = add_target(cid, add_company(gone), "pending", "email", "本文です。");
  const size_t log_start = read_log().size();
  const auto run = run_now(cid, "auto", false);

  const auto rows = results_of(t_busy);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].retry_count, static_cast<long long>(i));
    EXPECT_EQ(rows[i].result, "failed");
    EXPECT_FALSE(rows[i].dry_run.value_or(true));
  }
  const std::string log = read_log().substr(log_start);
  EXPECT_NE(log.find("再試行まで 10 秒待機（1回目）"), std::string::npos);
  EXPECT_NE(log.find("再試行まで 20 秒待機（2回目）"), std::string::npos);
  EXPECT_EQ(log.find("（3回目）"), std::string::npos);

  ASSERT_EQ(results_of(t_gone).size(), 1u) << "a permanent refusal is not retried";
  EXPECT_EQ(read_target(t_gone).status, "failed");
  EXPECT_FALSE(read_target(t_gone).skip_reason.value_or("").empty());
  EXPECT_EQ(counters(run)["failed"], 2);
  EXPECT_EQ(w.messages(), 0);
}

TEST(CampaignRunner, FailuresInARowStopTheRun) {
  // f = failing company, r = "要確認" in auto mode (neither counts nor resets), u = unknown (resets).
  struct Case {
    const char* pattern;
    bool stopped;
    int processed_results;  // targets with a send result
  };
  const Case cases[] = {{"fffff", true, 5}, {"ffffrf", true, 5}, {"ffffuff", false, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    World w({"--fail-domain", "f.localhost:451", "--drop-data"});
    const long long cid = add_campaign("auto", open_rate({{"max_retries", 0}}), 0);
    int i = 0;
    for (const char* p = c.pattern; *p; ++p, ++i) {
      CompanySpec row;
      row.name = "株式会社" + std::to_string(i);
      row.email = *p == 'f' ? std::string("info@f.localhost") : "info@u" + std::to_string(i) + ".localhost";
      if (*p == 'r') row.safety_status = "要確認";
      add_target(cid, add_company(row), "pending", "email", "本文です。");
    }
    const auto run = run_now(cid, "auto", false);
    EXPECT_EQ(run.status, c.stopped ? "stopped" : "done");
    if (c.stopped) {
      EXPECT_EQ(run.message, "連続5件の失敗が発生したため安全のため全体を停止しました");
    }
    EXPECT_EQ(static_cast<int>(results_of().size()), c.processed_results);
  }
}

TEST(CampaignRunner, AStopDuringTheWaitEndsTheRunPromptly) {
  World w;
  const long long cid = add_campaign("auto", open_rate({{"interval_seconds", 600}}));
  add_target(cid, company("first"), "pending", "email", "本文です。");
  const long long second = add_target(cid, company("second"), "pending", "email", "本文です。");
  const long long run_id = add_run(cid, "auto", false);
  runner::detail::time_scale().store(1.0);
  auto r = std::make_shared<runner::CampaignRunner>(cid, run_id);
  runner::CampaignRunner::register_runner(r);
  r->start();
  ASSERT_TRUE(eventually([&] { return w.messages() == 1; }));
  // While it waits, the run's progress already counts the mail the table shows as sent.
  EXPECT_TRUE(eventually([&] {
    return counters(read_run(run_id)).value("sent", 0) == 1;
  }));
  r->stop();
  // The wait is ten minutes; the run ends long before.
  EXPECT_TRUE(eventually([&] { return !r->alive(); }, std::chrono::seconds(5)));
  runner::detail::time_scale().store(0.001);
  const auto run = read_run(run_id);
  EXPECT_EQ(run.status, "stopped");
  EXPECT_EQ(run.message, "利用者の操作により停止しました");
  EXPECT_EQ(read_target(second).status, "pending");
  EXPECT_EQ(w.messages(), 1);
}

TEST(CampaignRunner, EmergencyStopEndsEveryRunAndCountsFinishedRunners) {
  World w;
  runner::detail::time_scale().store(1.0);
  std::vector<std::shared_ptr<runner::CampaignRunner>> runners;
  for (const char* key : {"ea", "eb"}) {
    const long long cid = add_campaign("auto", open_rate({{"interval_seconds", 600}}));
    add_target(cid, company(key), "pending", "email", "本文です。");
    add_target(cid, company(std::string(key) + "2"), "pending", "email", "本文です。");
    auto r = std::make_shared<runner::CampaignRunner>(cid, add_run(cid, "auto", false));
    runner::CampaignRunner::register_runner(r);
    r->start();
    runners.push_back(r);
  }
  ASSERT_TRUE(eventually([&] { return w.messages() == 2; }));
  EXPECT_GE(runner::CampaignRunner::stop_all(), 2);
  for (auto& r : runners) EXPECT_TRUE(eventually([&] { return !r->alive(); }, std::chrono::seconds(5)));
  runner::detail::time_scale().store(0.001);
  for (auto& r : runners) EXPECT_EQ(read_run(r->run_id()).status, "stopped");
  EXPECT_TRUE(runner::CampaignRunner::emergency_stopped());
  runner::CampaignRunner::clear_emergency();
  EXPECT_FALSE(runner::CampaignRunner::emergency_stopped());
  EXPECT_EQ(w.messages(), 2);
}

TEST(CampaignRunner, AnUnexpectedErrorFailsTheRun) {
  World w;
  ScopedEnv no_smtp(std::map<std::string, std::optional<std::string>>{{"SMTP_HOST", ""}});
  config::reload_settings();
  const long long cid = add_campaign("auto");
  const long long t = add_target(cid, company("nosmtp"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.message, "SMTP 設定が不足しています: 接続設定の「メール送信（SMTP） › SMTP サーバ」");
  auto s = models::session_scope();
  EXPECT_EQ(models::get<models::Campaign>(s, cid)->status, "stopped");
  // Nothing left the computer, so the journal row says failed, not unknown.
  const auto rows = results_of(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "failed");
}

// ---- the send journal ------------------------------------------------------------------------

TEST(SendJournal, ALostReplyToTheMessageIsUnknownAndNeverRetried) {
  World w({"--drop-data"});
  const long long cid = add_campaign("auto");
  const long long t = add_target(cid, company("dropped"), "pending", "email", "本文です。");
  const auto run = run_now(cid, "auto", false);
  const auto rows = results_of(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "unknown");
  EXPECT_FALSE(rows[0].dry_run.value_or(true));
  EXPECT_NE(rows[0].error_ja.value_or("").find("重複を避けるため再送しません"), std::string::npos);
  EXPECT_EQ(read_target(t).status, "unknown");
  EXPECT_EQ(counters(run)["unknown"], 1);
  EXPECT_EQ(w.messages(), 1);
  EXPECT_EQ(w.smtp().connections(), 1u);

  // A later auto run does not take the unconfirmed target again, even without a duplicate window.
  const long long cid2 = add_campaign("auto", open_rate(), 0);
  const long long t2 = add_target(cid2, company("dropped2"), "unknown", "email", "本文です。");
  run_now(cid2, "auto", false);
  EXPECT_TRUE(results_of(t2).empty());
}

TEST(SendJournal, TwoRowsOfOneCompanyAndADirectSendDeliverOnce) {
  // The reply to each message is slow, so every sender decides while the first is delivering.
  World w({"--delay-data", "1"});
  CompanySpec a, b;
  a.name = "株式会社ひとつ";
  a.email = "info@one.localhost";
  a.corporate_number = "1234567890123";
  b.name = "株式会社ひとつ（旧）";  // same domain, no corporate number
  b.email = "sales@one.localhost";
  const long long ca = add_company(a), cb = add_company(b);
  std::vector<std::shared_ptr<runner::CampaignRunner>> runners;
  for (long long company_id : {ca, cb}) {
    const long long cid = add_campaign("auto");
    add_target(cid, company_id, "pending", "email", "本文です。");
    runners.push_back(std::make_shared<runner::CampaignRunner>(cid, add_run(cid, "auto", false)));
  }
  std::atomic<int> direct_opened{0};
  std::thread direct([&] {
    // What a direct send does: the decision section, then the delivery only when it opened.
    auto s = models::session_scope();
    const auto company = *models::get<models::Company>(s, ca);
    models::SendResult draft;
    draft.company_id = ca;
    draft.company_name = company.name;
    draft.method = "email";
    draft.destination = *company.email;
    journal::OpenOptions o;
    o.rate = safety::RateConfig::from_dict(open_rate());
    auto d = journal::open(s, company, draft, o);
    if (d.verdict == journal::Verdict::Open) {
      ++direct_opened;
      d.row.result = "success";
      journal::close(s, d.row);
    }
  });
  for (auto& r : runners) r->start();
  direct.join();
  for (auto& r : runners) ASSERT_TRUE(eventually([&] { return !r->alive(); }, std::chrono::seconds(20)));
  EXPECT_EQ(w.messages() + direct_opened.load(), 1) << "one delivery for the company, whoever decided first";
  int real = 0;
  for (const auto& r : results_of())
    if (!r.dry_run.value_or(true) && (r.result == "success" || r.result == "unknown")) ++real;
  EXPECT_EQ(real, 1);
}

// A run's own commits may skip the wait for the disk; the journal's row never does, so that a
// power cut cannot forget a send that may have left.
TEST(SendJournal, TheRowIsFlushedEvenFromARunsLightCommits) {
  World w;
  const long long id = company("flush");
  const models::LightCommits light;
  auto s = models::session_scope();
  const auto c = *models::get<models::Company>(s, id);
  models::SendResult draft;
  draft.company_id = id;
  draft.method = "email";
  draft.destination = *c.email;
  journal::OpenOptions o;
  o.rate = safety::RateConfig::from_dict(open_rate());
  long long synchronous = 0;
  o.before_insert = [&](models::Session& inner, models::SendResult&) { synchronous = inner.count("PRAGMA synchronous"); };
  ASSERT_EQ(journal::open(s, c, draft, o).verdict, journal::Verdict::Open);
  EXPECT_EQ(synchronous, 2) << "FULL";
  s.exec("UPDATE companies SET memo = 'x' WHERE id = ?", {id});
  EXPECT_EQ(s.count("PRAGMA synchronous"), 1) << "the run's next commit is light again";
}

TEST(SendJournal, ConcurrentSendersStayWithinTheHourlyLimit) {
  World w({"--delay-data", "1"});
  std::vector<std::shared_ptr<runner::CampaignRunner>> runners;
  for (int i = 0; i < 3; ++i) {
    const long long cid = add_campaign("auto", open_rate({{"hourly_limit", 1}}));
    add_target(cid, company("hour" + std::to_string(i)), "pending", "email", "本文です。");
    runners.push_back(std::make_shared<runner::CampaignRunner>(cid, add_run(cid, "auto", false)));
  }
  for (auto& r : runners) r->start();
  for (auto& r : runners) ASSERT_TRUE(eventually([&] { return !r->alive(); }, std::chrono::seconds(20)));
  EXPECT_EQ(w.messages(), 1);
  int stopped = 0;
  for (auto& r : runners) stopped += read_run(r->run_id()).status == "stopped";
  EXPECT_EQ(stopped, 2);
}

TEST(SendJournal, AFormWhoseCompletionNeverLoadsIsSentOnceAndLeftUnknown) {
  World w;
  FixtureSite site(voramo::testing::tests_dir() / "fixtures/forms/corpus/never_loads_after",
                   voramo::testing::tests_dir() / "fixtures/forms/corpus/_common");
  runner::detail::form_timeout_ms().store(5000);
  CompanySpec row;
  row.name = "株式会社フォーム";
  row.form_url = site.url("/");
  const long long cid = add_campaign("auto");
  const long long t = add_target(cid, add_company(row), "pending", "form", "本文です。");
  const auto run = run_now(cid, "auto", false);
  runner::detail::form_timeout_ms().store(30000);
  const auto rows = results_of(t);
  ASSERT_EQ(rows.size(), 1u) << "no retry after the final press";
  EXPECT_EQ(rows[0].result, "unknown");
  EXPECT_FALSE(rows[0].evidence_dir.value_or("").empty());
  EXPECT_EQ(read_target(t).status, "unknown");
  EXPECT_EQ(counters(run)["unknown"], 1);
  int posts = 0;
  for (const auto& h : site.hits()) posts += h.method == "POST";
  EXPECT_EQ(posts, 1);
}

// A run's form targets share one browser, each company in a browser context of its own; the
// browser ends with the run.
TEST(CampaignRunner, FormTargetsOfARunShareOneBrowserButNoCookies) {
  World w;
  const int helpers = child_processes();  // the world's own servers
  const auto forms = voramo::testing::tests_dir() / "fixtures/forms";
  FixtureSite plain(forms / "plain"), cookies(forms / "cookies");
  const long long cid = add_campaign("auto");
  std::vector<long long> targets;
  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"株式会社フォーム", plain.url("/")}, {"株式会社クッキー", cookies.url("/")}, {"株式会社クッキー二", cookies.url("/")}}) {
    CompanySpec row;
    row.name = name;
    row.form_url = url;
    targets.push_back(add_target(cid, add_company(row), "pending", "form", "本文です。"));
  }
  const auto run = run_now(cid, "auto", true);
  EXPECT_EQ(run.status, "done");
  for (const long long t : targets) {
    const auto rows = results_of(t);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "dry_run") << rows[0].error.value_or("");
    EXPECT_FALSE(rows[0].evidence_dir.value_or("").empty());
  }
  EXPECT_TRUE(cookies.requested("GET", "/stored"));
  EXPECT_FALSE(cookies.requested("GET", "/seen-before")) << "the second company saw the first one's cookie";
  EXPECT_EQ(child_processes(), helpers) << "browser left running after the run";
}

// ---- adversarial sequences -------------------------------------------------------------------
//
// Each row is a run with something happening at the worst moment: while a target waits for the
// decision section (after the runner's own checks), or right after the section let it through.
// The SMTP server and the fixture form count what arrived; every row asserts those counts and
// what was stored.

namespace {

void add_entry(const std::string& kind, const std::string& value) {
  auto s = models::session_scope();
  safety::add_suppression(s, kind, value, "テスト", "reply");
  s.commit();
}

void exec(const std::string& sql, const std::vector<sqlite::Value>& params = {}) {
  auto s = models::session_scope();
  s.exec(sql, params);
  s.commit();
}

// The hooks of the decision section, set for one row and cleared whatever happens.
struct Hooks {
  Hooks(int at, std::function<void()> event, bool after_decision = false) {
    auto fire = [at, event, n = 0]() mutable {
      if (++n == at) event();
    };
    (after_decision ? journal::detail::opened() : journal::detail::entering()) = fire;
  }
  ~Hooks() {
    journal::detail::entering() = nullptr;
    journal::detail::opened() = nullptr;
  }
};

struct Ctx {
  std::map<std::string, long long> company, target;
  long long campaign = 0;
};

struct Sequence {
  std::string name;
  std::vector<std::string> smtp_args;
  std::string mode = "auto";
  Json rate = open_rate();
  long long dedupe_days = 90;
  std::function<void(Ctx&)> before;  // after the targets exist, before the run
  int at = 2;                        // the entry into the section that meets the event
  bool after_decision = false;       // the event comes right after the section let it through
  std::function<void(Ctx&)> event;
  std::map<std::string, int> delivered;       // company key -> messages that arrived
  std::map<std::string, std::string> status;  // company key -> its target's status afterwards
  std::string second_code;                    // reason code the second target was left with
  std::string run_status = "done";
  std::string run_message;  // part of it
  std::vector<std::string> second_rows;  // results stored for the second target, when given
};

}  // namespace

TEST(RunnerAdversarial, EveryDecisionIsTakenInsideTheSection) {
  std::vector<Sequence> rows;
  // A suppression entry of each kind, added (as the inbox adds opt-outs and bounces) while the
  // second company waits for the section: it stops that company.
  const std::vector<std::pair<std::string, std::string>> kinds = {{"email", "info@second.localhost"},
                                                                  {"domain", "second.localhost"},
                                                                  {"company", "株式会社second"},
                                                                  {"corporate_number", "7000012050002"},
                                                                  {"keyword", "second"}};
  for (const auto& [kind, value] : kinds) {
    Sequence q;
    q.name = "suppression (" + kind + ") added mid-run";
    q.event = [kind = kind, value = value](Ctx&) { add_entry(kind, value); };
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "skipped"}};
    q.second_code = "suppressed." + kind;
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "suppression added during the retry back-off";
    q.smtp_args = {"--fail-domain", "second.localhost:451"};
    q.at = 3;  // first company, the second's first attempt, then its retry
    q.event = [](Ctx&) { add_entry("domain", "second.localhost"); };
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "skipped"}};
    q.second_code = "suppressed.domain";
    q.second_rows = {"failed", "skipped"};  // no second attempt at the channel
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "emergency stop while waiting for the section";
    q.event = [](Ctx&) { store_emergency_stop(true); };  // stored; the runner's own check came before
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "pending"}};
    q.second_code = "stop.emergency";
    q.run_status = "stopped";
    q.run_message = "緊急停止ボタンにより停止しました";
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "mode switched to dry_run mid-run";
    q.event = [](Ctx&) { store_setting("mode", "dry_run"); };
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "pending"}};
    q.second_code = "mode.dry_run";
    q.run_status = "stopped";
    q.run_message = "テスト送信のみ（dry_run）";
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "fully automatic sending switched off mid-run";
    q.event = [](Ctx&) {
      store_setting("auto_send_enabled", false);
      store_setting("mode", "approval");
    };
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "pending"}};
    q.second_code = "mode.auto_off";
    q.run_status = "stopped";
    q.run_message = "完全自動送信が無効にされたため";
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "address changed after approval";
    q.mode = "approval";
    q.before = [](Ctx& c) {
      exec("UPDATE campaign_targets SET status = 'approved', to_address = 'info@' || "
           "substr((SELECT name FROM companies WHERE id = company_id), 5) || '.localhost'");
      // An edit, an import or a website reading gives the second company another address.
      exec("UPDATE companies SET email = 'sales@second.localhost' WHERE id = ?", {c.company["second"]});
    };
    q.at = 0;
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "pending"}};
    q.second_code = "destination.changed";
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "address changed while waiting for the section";
    q.event = [](Ctx& c) {
      exec("UPDATE companies SET email = 'sales@second.localhost' WHERE id = ?", {c.company["second"]});
    };
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "pending"}};  // a later run sends to the new address
    q.second_code = "destination.changed";
    rows.push_back(q);
  }
  {
    Sequence q;
    q.name = "dedupe_days 0, a crash during a retry left 'failed' and an unknown row";
    q.dedupe_days = 0;
    q.before = [](Ctx& c) {
      exec("UPDATE campaign_targets SET status = 'failed', subject = 'ご提案' WHERE id = ?", {c.target["second"]});
      exec("INSERT INTO send_results (target_id, company_id, method, destination, result, dry_run, retry_count, error_ja) "
           "VALUES (?, ?, 'email', 'info@second.localhost', 'unknown', 0, 1, ?)",
           {c.target["second"], c.company["second"], std::string(journal::INTERRUPTED_NOTE)});
    };
    q.at = 0;
    q.delivered = {{"first", 1}, {"second", 0}};
    q.status = {{"first", "sent"}, {"second", "review"}};
    q.second_code = "duplicate.unknown";
    rows.push_back(q);
  }

  for (const auto& q : rows) {
    SCOPED_TRACE(q.name);
    World w(q.smtp_args);
    Ctx c;
    c.campaign = add_campaign(q.mode, q.rate, q.dedupe_days);
    int n = 0;
    for (const std::string key : {"first", "second"}) {
      CompanySpec row;
      row.name = "株式会社" + key;
      row.email = "info@" + key + ".localhost";
      row.corporate_number = n++ == 0 ? "1180301018771" : "7000012050002";
      c.company[key] = add_company(row);
      c.target[key] = add_target(c.campaign, c.company[key], "pending", "email", "本文です。");
    }
    if (q.before) q.before(c);
    models::Run run;
    {
      Hooks hooks(q.at, [&] { q.event(c); }, q.after_decision);
      run = run_now(c.campaign, q.mode, false);
    }
    store_emergency_stop(false);
    for (const auto& [key, count] : q.delivered) {
      const auto got = w.received();
      const auto it = got.find("info@" + key + ".localhost");
      EXPECT_EQ(it == got.end() ? 0 : it->second, count) << key;
    }
    EXPECT_EQ(w.received().count("sales@second.localhost"), 0u) << "nobody approved a text for the new address";
    for (const auto& [key, status] : q.status) EXPECT_EQ(read_target(c.target[key]).status, status) << key;
    EXPECT_EQ(read_target(c.target["second"]).reason_code, q.second_code);
    EXPECT_EQ(run.status, q.run_status);
    if (!q.run_message.empty()) EXPECT_NE(run.message.value_or("").find(q.run_message), std::string::npos) << *run.message;
    if (!q.second_rows.empty()) {
      std::vector<std::string> stored;
      for (const auto& r : results_of(c.target["second"])) stored.push_back(r.result.value_or(""));
      EXPECT_EQ(stored, q.second_rows);
    }
    // Nothing real is on record for the second company but what the channel saw.
    int real = 0;
    for (const auto& r : results_of(c.target["second"]))
      real += !r.dry_run.value_or(true) && (r.result == "success" || r.result == "unknown");
    EXPECT_EQ(real, q.name.rfind("dedupe_days 0", 0) == 0 ? 1 : 0) << "only the earlier unknown row";
    std::cout << "[adversarial] runner: " << q.name << ": deliveries second=" << (w.received().count("info@second.localhost") ? w.received().at("info@second.localhost") : 0) << "\n";
  }
}

// The runner's form: the stop pulled between the decision and the final press leaves the form
// unsent and the attempt "failed".
TEST(RunnerAdversarial, AnEmergencyStopBeforeTheFinalPressPressesNothing) {
  World w;
  FixtureSite site(voramo::testing::tests_dir() / "fixtures/forms/plain");
  CompanySpec row;
  row.name = "株式会社フォーム";
  row.form_url = site.url("/");
  const long long cid = add_campaign("auto");
  const long long t = add_target(cid, add_company(row), "pending", "form", "本文です。");
  models::Run run;
  {
    Hooks hooks(1, [] { store_emergency_stop(true); }, /*after_decision=*/true);
    run = run_now(cid, "auto", false);
  }
  store_emergency_stop(false);
  int posts = 0;
  for (const auto& h : site.hits()) posts += h.method == "POST";
  EXPECT_EQ(posts, 0);
  const auto rows = results_of(t);
  ASSERT_EQ(rows.size(), 1u) << "no retry after the stop";
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].error, "緊急停止のため送信ボタンを押さずに中止しました");
  EXPECT_EQ(read_target(t).status, "failed");
  EXPECT_EQ(run.status, "stopped");
}

// After a delivery whose arrival is unknown, nothing sends to the company again by itself; a
// person may, once they accept that it may arrive twice, and that acceptance covers one send.
TEST(RunnerAdversarial, AnUnknownDeliveryIsSentAgainOnlyAfterAPersonAcceptsTheRisk) {
  World w({"--drop-data"});
  // With the duplicate window on: the acceptance lifts the unknown send, not the window's rule.
  const long long cid = add_campaign("approval", open_rate(), /*dedupe_days=*/90);
  const long long t = add_target(cid, company("twice"), "approved", "email", "本文です。");
  run_now(cid, "approval", false);
  ASSERT_EQ(read_target(t).status, "unknown");
  ASSERT_EQ(w.messages(), 1);

  auto s = models::session_scope();
  auto approval = campaigns::approve(s, cid, {}, true, "local-user");
  EXPECT_EQ(approval.updated, 0);
  ASSERT_EQ(approval.needs_confirmation.size(), 1u);
  EXPECT_EQ(approval.needs_confirmation[0].target_id, t);
  // Another campaign over the same company: its approval is held back too.
  const long long other = add_campaign("approval", open_rate(), 0);
  const long long t2 = add_target(other, read_target(t).company_id.value_or(0), "generated", "email", "別の本文です。");
  EXPECT_EQ(campaigns::approve(s, other, {}, true, "local-user").needs_confirmation.size(), 1u);
  EXPECT_EQ(read_target(t2).status, "generated");
  // A target approved before the unknown send, run now: a person decides.
  exec("UPDATE campaign_targets SET status = 'approved', to_address = 'info@twice.localhost' WHERE id = ?", {t2});
  run_now(other, "approval", false);
  EXPECT_EQ(read_target(t2).status, "review");
  EXPECT_EQ(read_target(t2).reason_code, "duplicate.unknown");
  EXPECT_EQ(w.messages(), 1);

  approval = campaigns::approve(s, cid, {t}, true, "local-user", /*confirm_duplicate_risk=*/true);
  EXPECT_EQ(approval.updated, 1);
  s.close();
  run_now(cid, "approval", false);
  EXPECT_EQ(w.messages(), 2) << "the person's confirmed resend";
  EXPECT_FALSE(read_target(t).resend_confirmed_at.has_value()) << "the acceptance covered one send";
}
