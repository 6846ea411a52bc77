// Deliverability against the DNS stand-in (dnsmasq on loopback): whether a recipient's domain can
// receive mail and how long that answer is kept, what the sender domain's records come to with
// the texts a user reads, and the pause the hard-bounce rate calls for.
#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "app/sending/bounce_guard.h"
#include "app/sending/recipient_check.h"
#include "app/sending/sender_domain.h"
#include "platform/text.h"
#include "support/dns_stand_in.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

class Deliverability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new DnsStandIn(); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  static dns::Options dns_options() {
    dns::Options o;
    o.server = stand_in_->server();
    o.timeout_ms = 1500;  // generous: the stand-in answers at once, a loaded machine may not
    o.tries = 1;
    return o;
  }
  static recipient_check::Options options() {
    recipient_check::Options o;
    o.dns = dns_options();
    return o;
  }
  static long long stored_rows(const std::string& domain) {
    auto s = models::session_scope();
    return s.count("SELECT COUNT(*) FROM mail_domain_checks WHERE domain = ?", {domain});
  }
  static DnsStandIn* stand_in_;
  TestDatabase db_;
};
DnsStandIn* Deliverability::stand_in_ = nullptr;

const char* status_of(const recipient_check::Outcome& o) {
  if (std::holds_alternative<recipient_check::Deliverable>(o)) return "deliverable";
  if (std::holds_alternative<recipient_check::Undeliverable>(o)) return "undeliverable";
  return "try_later";
}

TEST_F(Deliverability, RecipientDomainsByWhatDnsSays) {
  struct Case {
    const char* address;
    const char* status;
    const char* verdict;  // of a definite answer
    const char* text;     // part of the Japanese text of a refusal or a wait
  };
  const Case cases[] = {
      {"info@mx.test", "deliverable", "mx", ""},
      {"Sales@MX.Test", "deliverable", "mx", ""},
      {"info@aonly.test", "deliverable", "address", ""},  // no MX: the address receives (RFC 5321)
      {"info@nullmx.test", "undeliverable", "null_mx", "メールを受け取らないと DNS で宣言"},
      {"info@gone.test", "undeliverable", "nxdomain", "「gone.test」は存在しません"},
      {"info@noaddr.test", "undeliverable", "no_host", "配送先（MX レコードもアドレスも）がありません"},
      {"info@bad..test", "undeliverable", "bad_name", "ドメイン名として正しくありません"},
      {"info@timeout.test", "try_later", "", "DNS サーバから応答がありませんでした"},
  };
  std::vector<std::string> addresses;
  for (const auto& c : cases) addresses.push_back(c.address);
  const auto outcomes = recipient_check::check_many(addresses, options());
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].address);
    const Json d = recipient_check::as_dict(outcomes[i]);
    EXPECT_EQ(d["status"], cases[i].status);
    if (*cases[i].verdict) EXPECT_EQ(d["verdict"], cases[i].verdict);
    if (std::string(cases[i].status) == "undeliverable") {
      EXPECT_EQ(d["reason_code"], reasons::ADDRESS_UNDELIVERABLE);
      EXPECT_EQ(d["label"], "配送先なし");
    }
    if (*cases[i].text) EXPECT_NE(d.value("text", "").find(cases[i].text), std::string::npos) << d.dump();
  }
  // Definite answers are kept; a time-out is asked again next time.
  EXPECT_EQ(stored_rows("gone.test"), 1);
  EXPECT_EQ(stored_rows("mx.test"), 1);
  EXPECT_EQ(stored_rows("timeout.test"), 0);
}

TEST_F(Deliverability, AnswersAreKeptForADayAndShownWithoutAsking) {
  ASSERT_TRUE(std::holds_alternative<recipient_check::Undeliverable>(recipient_check::check("a@gone.test", options())));
  // With DNS unreachable, the stored answer still decides, and says it came from the store.
  recipient_check::Options dead;
  dead.dns.server = "127.0.0.1:9";
  dead.dns.timeout_ms = 200;
  dead.dns.tries = 1;
  const auto cached = recipient_check::check("b@gone.test", dead);
  ASSERT_TRUE(std::holds_alternative<recipient_check::Undeliverable>(cached));
  EXPECT_TRUE(std::get<recipient_check::Undeliverable>(cached).cached);

  // A day later the answer is stale: it is asked again (and DNS not answering means wait).
  {
    auto s = models::session_scope();
    s.exec("UPDATE mail_domain_checks SET checked_at = ?", {clock::db_time(clock::utcnow() - std::chrono::hours(25))});
    s.commit();
  }
  EXPECT_STREQ(status_of(recipient_check::check("c@gone.test", dead)), "try_later");

  // The screens read what is stored, stale or not, without asking.
  auto s = models::session_scope();
  const auto known = recipient_check::known(s, {"gone.test", "mx.test"});
  ASSERT_EQ(known.count("gone.test"), 1u);
  EXPECT_FALSE(known.at("gone.test").fresh);
  const Json shown = recipient_check::delivery_json(std::string("info@Gone.test"), known);
  EXPECT_EQ(shown["status"], "undeliverable");
  EXPECT_EQ(shown["label"], "配送先なし");
  EXPECT_TRUE(recipient_check::delivery_json(std::string("info@mx.test"), known).is_null());  // never checked
  EXPECT_TRUE(recipient_check::delivery_json(std::nullopt, known).is_null());
}

TEST_F(Deliverability, SenderDomainLinesWithWhatToAsk) {
  struct Case {
    const char* domain;
    const char* key;
    const char* level;
    const char* text;  // part of the line's text
    bool ask;          // a sentence for the administrator
  };
  const Case cases[] = {
      {"good.test", "spf", "ok", "SPF レコードが 1 つあります", false},
      {"good.test", "spf_host", "ok", "SPF で許可されています", false},
      {"good.test", "dmarc", "ok", "拒否（p=reject）", false},
      {"good.test", "mx", "ok", "mail.good.test", false},
      {"nospf.test", "spf", "error", "SPF レコードがありません", true},
      {"nospf.test", "dmarc", "ok", "監視のみ（p=none）", false},
      {"twospf.test", "spf", "error", "SPF レコードが 2 つあります", true},
      {"plusall.test", "spf", "error", "+all", true},
      {"otherhost.test", "spf_host", "error", "SPF で許可されていません", true},
      {"nodmarc.test", "dmarc", "warn", "DMARC レコードがありません", true},
      {"nomx.test", "mx", "error", "MX レコードがありません", true},
      {"gone.test", "spf", "error", "DNS に見つかりません", true},
      {"timeout.test", "spf", "unknown", "応答がなく", false},
  };
  std::map<std::string, Json> reports;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.key);
    if (!reports.count(c.domain)) {
      sender_domain::Inputs in;
      in.sender_email = std::string("info@") + c.domain;
      in.smtp_host = DnsStandIn::SMTP_HOST;
      in.dns = dns_options();
      reports[c.domain] = sender_domain::check(in).as_dict();
    }
    const Json& r = reports[c.domain];
    Json line;
    for (const auto& l : r["lines"])
      if (l["key"] == c.key) line = l;
    ASSERT_TRUE(line.is_object()) << r.dump();
    EXPECT_EQ(line["level"], c.level) << line.dump();
    EXPECT_NE(line["text"].get<std::string>().find(c.text), std::string::npos) << line.dump();
    EXPECT_EQ(!line["ask"].get<std::string>().empty(), c.ask) << line.dump();
    if (c.ask) EXPECT_NE(line["ask"].get<std::string>().find("ドメイン管理者に"), std::string::npos);
  }
  EXPECT_EQ(reports["good.test"]["status"], "ok");
  EXPECT_EQ(reports["nospf.test"]["status"], "error");

  // A sender address without a domain is said before any question.
  sender_domain::Inputs none;
  none.dns = dns_options();
  const auto r = sender_domain::check(none);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].key, "sender");
  EXPECT_EQ(r.lines[0].level, sender_domain::Level::Error);
}

// Real mails of the last week, `bounced` of them with a permanent failure recorded.
void add_sends(models::Session& s, int sends, int bounced, const std::string& sent_at = "") {
  for (int i = 0; i < sends; ++i) {
    models::SendResult r;
    r.method = "email";
    r.destination = "info@mx.test";
    r.result = "success";
    r.dry_run = false;
    if (!sent_at.empty()) r.sent_at = sent_at;
    models::insert(s, r);
    if (i < bounced) {
      models::InboxEvent e;
      e.kind = "bounce";
      e.send_result_id = r.id;
      models::insert(s, e);
    }
  }
  s.commit();
}

TEST_F(Deliverability, HardBouncesAboveThreePercentPauseUntilConfirmedAndAgainOnTheNext) {
  auto s = models::session_scope();
  add_sends(s, 100, 3);  // 3 %: not above
  add_sends(s, 50, 50, clock::db_time(clock::utcnow() - std::chrono::hours(24 * 8)));  // outside the window
  {
    const auto st = bounce_guard::state(s);
    EXPECT_EQ(st.sends, 100);
    EXPECT_EQ(st.hard_bounces, 3);
    EXPECT_FALSE(st.paused);
    EXPECT_FALSE(bounce_guard::refusal(s));
    EXPECT_THROW(bounce_guard::confirm_resume(s), InvalidArgument);
  }
  add_sends(s, 1, 1);  // 4 of 101
  const auto refusal = bounce_guard::refusal(s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, reasons::STOP_BOUNCES);
  EXPECT_NE(refusal->text.find("4.0%（101 通中 4 通）"), std::string::npos) << refusal->text;

  const auto after = bounce_guard::confirm_resume(s);
  s.commit();
  EXPECT_FALSE(after.paused);
  EXPECT_TRUE(after.above);
  EXPECT_FALSE(bounce_guard::refusal(s));
  // A new hard bounce while the rate stays above pauses again.
  add_sends(s, 1, 1);
  EXPECT_TRUE(bounce_guard::refusal(s));
}

}  // namespace
