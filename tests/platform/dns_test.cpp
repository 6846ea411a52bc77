// The DNS layer against a real authoritative server (dnsmasq on loopback): every kind of answer
// told apart, several questions at once, and the server setting's forms.
#include "platform/dns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/dns_stand_in.h"

using namespace voramo;
using voramo::testing::DnsStandIn;

namespace {

class DnsLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new DnsStandIn(); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  static dns::Options options() {
    dns::Options o;
    o.server = stand_in_->server();
    o.timeout_ms = 1500;  // generous: the stand-in answers at once, a loaded machine may not
    o.tries = 1;
    return o;
  }
  static DnsStandIn* stand_in_;
};
DnsStandIn* DnsLookup::stand_in_ = nullptr;

TEST_F(DnsLookup, EveryKindOfAnswerIsToldApart) {
  struct Case {
    const char* name;
    dns::Type type;
    dns::Status status;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"mx.test", dns::Type::MX, dns::Status::Ok, {"mail.mx.test"}},
      {"MX.Test.", dns::Type::MX, dns::Status::Ok, {"mail.mx.test"}},  // case and final dot do not matter
      {"mail.mx.test", dns::Type::A, dns::Status::Ok, {"192.0.2.30"}},
      {"aonly.test", dns::Type::MX, dns::Status::NoData, {}},
      {"aonly.test", dns::Type::A, dns::Status::Ok, {"192.0.2.31"}},
      {"aonly.test", dns::Type::AAAA, dns::Status::NoData, {}},
      {"nullmx.test", dns::Type::MX, dns::Status::Ok, {""}},  // the null MX names no host
      {"noaddr.test", dns::Type::MX, dns::Status::NoData, {}},
      {"noaddr.test", dns::Type::A, dns::Status::NoData, {}},
      {"gone.test", dns::Type::MX, dns::Status::NxDomain, {}},
      {"gone.test", dns::Type::TXT, dns::Status::NxDomain, {}},
      {"good.test", dns::Type::TXT, dns::Status::Ok, {"v=spf1 ip4:192.0.2.25 -all"}},
      {"_dmarc.good.test", dns::Type::TXT, dns::Status::Ok, {"v=DMARC1; p=reject; rua=mailto:dmarc@good.test"}},
      {"timeout.test", dns::Type::MX, dns::Status::TimedOut, {}},
      // Loopback names are answered without asking anyone (RFC 6761).
      {"www.alpha.localhost", dns::Type::A, dns::Status::Ok, {"127.0.0.1"}},
      {"alpha.localhost", dns::Type::AAAA, dns::Status::Ok, {"::1"}},
      {"alpha.localhost", dns::Type::MX, dns::Status::NoData, {}},
  };
  dns::Resolver r(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + dns::to_code(c.type));
    const auto a = r.ask(dns::Question{c.name, c.type});
    EXPECT_EQ(dns::to_code(a.status), std::string(dns::to_code(c.status))) << a.error;
    EXPECT_EQ(a.records, c.records);
  }
}

TEST_F(DnsLookup, SeveralRecordsAndQuestionsAtOnce) {
  dns::Resolver r(options());
  // One round: a slow question does not hold up the others' answers, and answers keep the order.
  const auto answers = r.ask({{"twospf.test", dns::Type::TXT},
                              {"timeout.test", dns::Type::TXT},
                              {"nullmx.test", dns::Type::MX},
                              {"gone.test", dns::Type::A}});
  ASSERT_EQ(answers.size(), 4u);
  auto txt = answers[0].records;
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"v=spf1 include:_spf.provider.test ~all", "v=spf1 ip4:192.0.2.25 -all"}));
  EXPECT_EQ(answers[1].status, dns::Status::TimedOut);
  ASSERT_EQ(answers[2].mx.size(), 1u);
  EXPECT_EQ(answers[2].mx[0].preference, 0);
  EXPECT_EQ(answers[2].mx[0].host, "");
  EXPECT_EQ(answers[3].status, dns::Status::NxDomain);
}

TEST(DnsNames, UnicodeBecomesALabelsAndImpossibleNamesAreRefused) {
  const std::pair<const char*, const char*> good[] = {
      {"Mail.Example.CO.JP.", "mail.example.co.jp"},
      {"例え.jp", "xn--r8jz45g.jp"},
      {"株式会社サンプル.ＪＰ", "xn--vck8cuc4a1026aj9tgsonh6a.jp"},  // full-width letters fold
      {"_dmarc.good.test", "_dmarc.good.test"},
  };
  for (const auto& [in, out] : good) EXPECT_EQ(dns::domain_name(in).value_or("(refused)"), out) << in;
  const std::string long_label(64, 'a');
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", "-a.jp", "a-.jp", "a b.jp", "a@b.jp", "[192.0.2.1]", long_label + ".jp"})
    EXPECT_FALSE(dns::domain_name(bad)) << bad;
}

TEST(DnsServerSetting, OnlyAddressesWithAnOptionalPort) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {" 192.0.2.1 ", "192.0.2.1:53"},
      {"[::1]:5353", "[::1]:5353"},
      {"[2001:db8::1]", "[2001:db8::1]:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
  };
  for (const auto& [in, out] : good) EXPECT_EQ(dns::normalize_server(in).value_or("(refused)"), out) << in;
  for (const char* bad : {"", "dns.example.jp", "dns.example.jp:53", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:",
                          "127.0.0.1:53x", "[::1", "[::1]x", "300.1.1.1", "127.0.0.1,192.0.2.1"})
    EXPECT_FALSE(dns::normalize_server(bad)) << bad;
  dns::Options o;
  o.server = "resolver.example.jp";
  EXPECT_THROW(dns::Resolver{o}, std::invalid_argument);
}

TEST(DnsUnreachable, AClosedPortIsAFailureNotAMissingName) {
  // Nothing listens on port 9 of loopback: the answer must not read as "does not exist".
  dns::Options o;
  o.server = "127.0.0.1:9";
  o.timeout_ms = 1500;  // generous: the stand-in answers at once, a loaded machine may not
  o.tries = 1;
  dns::Resolver r(o);
  const auto a = r.ask(dns::Question{"mx.test", dns::Type::MX});
  EXPECT_TRUE(a.status == dns::Status::Failed || a.status == dns::Status::TimedOut) << dns::to_code(a.status);
  EXPECT_FALSE(a.error.empty());
}

}  // namespace
