// Direct sends in this process against a real SMTP server and Debian's Chromium on a fixture
// form, each row an event sequence at the worst moment: while the send waits for the decision
// section (after the quick checks), or right after the section let it through. The SMTP server
// and the fixture form count what arrived; every row asserts those counts and what was stored.
#include <gtest/gtest.h>

#include <thread>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "app/sending/direct_send.h"
#include "app/sending/send_journal.h"
#include "app/sending/send_journal_detail.h"
#include "support/campaign_world.h"
#include "support/fixture_site.h"
#include "support/smtp_fixture.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

// A database, an SMTP server, a fixture form and the settings of a user who sends for real.
class World {
 public:
  explicit World(std::vector<std::string> smtp_args = {}, long long dedupe_days = 90)
      : smtp_(std::move(smtp_args)),
        site_(voramo::testing::tests_dir() / "fixtures/forms/plain"),
        env_({{"SMTP_HOST", "localhost"},
              {"SMTP_PORT", std::to_string(smtp_.port())},
              {"SMTP_USERNAME", "user"},
              {"SMTP_PASSWORD", "pass-word-1"},
              {"SMTP_TIMEOUT", "10"},
              {"SENDER_EMAIL", "info@sender.localhost"}}) {
    config::reload_settings();
    db_.emplace();
    store_open_calendar();
    store_setting("rate", open_rate());
    store_setting("sender_profile", sample_profile());
    store_setting("dedupe_days", dedupe_days);
    allow_real_sending("approval");
    CompanySpec c;
    c.name = "株式会社アルファ";
    c.email = "info@alpha.localhost";
    c.form_url = site_.url("/");
    c.corporate_number = "7000012050002";
    company_ = add_company(c);
  }
  ~World() {
    journal::detail::entering() = nullptr;
    journal::detail::opened() = nullptr;
    db_.reset();
    config::reload_settings();
  }
  long long company() const { return company_; }
  int mails() const {
    int n = 0;
    for (const auto& e : smtp_.events()) n += e.rfind("MESSAGE ", 0) == 0;
    return n;
  }
  int posts() const {
    int n = 0;
    for (const auto& h : site_.hits()) n += h.method == "POST";
    return n;
  }

 private:
  SmtpServer smtp_;
  FixtureSite site_;
  ScopedEnv env_;
  std::optional<TestDatabase> db_;
  long long company_ = 0;
};

void exec(const std::string& sql, const std::vector<sqlite::Value>& params = {}) {
  auto s = models::session_scope();
  s.exec(sql, params);
  s.commit();
}

long long count(const std::string& sql) {
  auto s = models::session_scope();
  return s.count(sql);
}

// A send's answer: "200 <result>" or "<status> <detail>".
std::string send(const std::string& channel, long long company, bool confirm = false) {
  direct::Request r;
  r.company_id = company;
  r.subject = "ご提案";
  r.body = "はじめまして。";
  r.dry_run = false;
  r.confirm_duplicate_risk = confirm;
  try {
    return "200 " + (channel == "email" ? direct::send_email(r).result : direct::send_form(r)["result"].get<std::string>());
  } catch (const ApiError& e) {
    return std::to_string(e.status()) + " " + e.what();
  }
}

struct Sequence {
  std::string name;
  std::string channel = "email";
  bool after_decision = false;  // the event comes right after the section let the send through
  std::function<void(long long company)> event;
  std::string answer;  // the answer's beginning
  int delivered = 0;
  long long real_rows = 0;  // real send results stored
};

}  // namespace

TEST(DirectSendAdversarial, EveryDecisionIsTakenInsideTheSection) {
  auto suppress = [](const char* kind, const char* value) {
    return [=](long long) {
      auto s = models::session_scope();
      safety::add_suppression(s, kind, value, "", "bounce");
      s.commit();
    };
  };
  const std::string blocked = "409 安全判定により送信できません: ";
  const std::vector<Sequence> rows = {
      {"suppression (email) added meanwhile", "email", false, suppress("email", "info@alpha.localhost"), blocked, 0, 0},
      {"suppression (domain) added meanwhile", "email", false, suppress("domain", "alpha.localhost"), blocked, 0, 0},
      {"suppression (company) added meanwhile", "email", false, suppress("company", "株式会社アルファ"), blocked, 0, 0},
      {"suppression (corporate number) added meanwhile", "email", false,
       suppress("corporate_number", "7000-0120-50002"), blocked, 0, 0},
      {"suppression (keyword) added meanwhile", "email", false, suppress("keyword", "アルファ"), blocked, 0, 0},
      {"suppression added meanwhile, form", "form", false, suppress("domain", "alpha.localhost"), blocked, 0, 0},
      {"emergency stop while waiting for the section", "email", false, [](long long) { store_emergency_stop(true); },
       "409 緊急停止中です", 0, 0},
      {"emergency stop before the final press", "form", true, [](long long) { store_emergency_stop(true); },
       "200 failed", 0, 1},
      {"mode switched to dry_run meanwhile", "email", false, [](long long) { store_setting("mode", "dry_run"); },
       "400 現在 dry_run モードのため実送信できません", 0, 0},
      {"address changed meanwhile", "email", false,
       [](long long id) { exec("UPDATE companies SET email = 'sales@alpha.localhost' WHERE id = ?", {id}); },
       "409 宛先が変更されています", 0, 0},
      {"nothing happens", "email", false, nullptr, "200 success", 1, 1},
  };
  for (const auto& q : rows) {
    SCOPED_TRACE(q.name);
    World w;
    if (q.event) {
      const long long id = w.company();
      (q.after_decision ? journal::detail::opened() : journal::detail::entering()) = [&q, id] { q.event(id); };
    }
    const std::string answer = send(q.channel, w.company());
    journal::detail::entering() = nullptr;
    journal::detail::opened() = nullptr;
    store_emergency_stop(false);
    EXPECT_EQ(answer.rfind(q.answer, 0), 0u) << answer;
    EXPECT_EQ(w.mails() + w.posts(), q.delivered);
    EXPECT_EQ(count("SELECT COUNT(*) FROM send_results WHERE dry_run = 0"), q.real_rows);
    if (q.real_rows == 0) EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 0) << "a refused send stores nothing";
    std::cout << "[adversarial] direct " << q.channel << ": " << q.name << ": deliveries " << w.mails() + w.posts()
              << "\n";
  }
}

// Two sends to one company at the same moment, with the duplicate window switched off: the
// second finds the first under way and is refused.
TEST(DirectSendAdversarial, TwoSimultaneousSendsToOneCompanyDeliverOnce) {
  for (const std::string channel : {"email", "form"}) {
    SCOPED_TRACE(channel);
    World w({"--delay-data", "1"}, /*dedupe_days=*/0);
    std::string first, second;
    // The second starts while the first is delivering.
    journal::detail::opened() = [&, started = false]() mutable {
      if (started) return;
      started = true;
      second = send(channel, w.company());
    };
    first = send(channel, w.company());
    journal::detail::opened() = nullptr;
    EXPECT_EQ(first, "200 success");
    EXPECT_EQ(second.rfind("409 この企業への別の送信が処理中です", 0), 0u) << second;
    EXPECT_EQ(w.mails() + w.posts(), 1);
    std::cout << "[adversarial] direct " << channel << ": two simultaneous sends: deliveries " << w.mails() + w.posts()
              << "\n";
  }
}

// A send whose acceptance was lost is "unknown": with the window off, another send waits for the
// user's explicit acceptance that the company may receive it twice.
TEST(DirectSendAdversarial, AnUnknownSendIsRepeatedOnlyWithTheUsersAcceptance) {
  World w({"--drop-data"}, /*dedupe_days=*/0);
  EXPECT_EQ(send("email", w.company()), "200 unknown");
  try {
    direct::Request r;
    r.company_id = w.company();
    r.subject = "ご提案";
    r.body = "はじめまして。";
    r.dry_run = false;
    direct::send_email(r);
    ADD_FAILURE() << "sent again without the user's acceptance";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), "duplicate.unknown");
  }
  EXPECT_EQ(send("form", w.company()).rfind("409 ", 0), 0u) << "the form is the same company";
  EXPECT_EQ(w.mails() + w.posts(), 1);
  EXPECT_EQ(send("email", w.company(), /*confirm=*/true), "200 unknown");
  EXPECT_EQ(w.mails(), 2);
}

TEST(DirectSendAdversarial, TheSmtpTestRespectsTheEmergencyStop) {
  World w;
  store_emergency_stop(true);
  try {
    direct::smtp_test("me@sender.localhost", true);
    ADD_FAILURE() << "the test mail went out during the stop";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(std::string(e.what()), "緊急停止中です。システム設定で解除してから実行してください。");
  }
  store_emergency_stop(false);
  EXPECT_EQ(w.mails(), 0);
  EXPECT_EQ(direct::smtp_test("me@sender.localhost", true).result, "success");
  EXPECT_EQ(w.mails(), 1);
}
