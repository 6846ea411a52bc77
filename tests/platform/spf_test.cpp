// SPF evaluation by libspf2 with its look-ups through our resolver, against the DNS stand-in.
#include "platform/spf.h"

#include <gtest/gtest.h>

#include "support/dns_stand_in.h"

using namespace voramo;

TEST(SpfCheckHost, ResultsForTheStandInDomains) {
  voramo::testing::DnsStandIn stand_in;
  dns::Options o;
  o.server = stand_in.server();
  o.timeout_ms = 1500;  // generous: the stand-in answers at once, a loaded machine may not
  o.tries = 1;
  struct Case {
    const char* ip;
    const char* sender;
    spf::Result result;
  };
  const Case cases[] = {
      {"192.0.2.25", "info@good.test", spf::Result::Pass},
      {"192.0.2.99", "info@good.test", spf::Result::Fail},
      {"198.51.100.7", "info@otherhost.test", spf::Result::Pass},  // through its include:
      {"192.0.2.25", "info@otherhost.test", spf::Result::Fail},
      {"203.0.113.9", "info@plusall.test", spf::Result::Pass},
      {"2001:db8::25", "info@good.test", spf::Result::Fail},
      {"192.0.2.25", "info@nospf.test", spf::Result::None},
      {"192.0.2.25", "info@twospf.test", spf::Result::PermError},
      {"192.0.2.25", "info@gone.test", spf::Result::None},
      {"192.0.2.25", "info@timeout.test", spf::Result::TempError},
  };
  for (const auto& c : cases) {
    const auto e = spf::check_host(c.ip, c.sender, o);
    EXPECT_STREQ(spf::to_code(e.result), spf::to_code(c.result)) << c.sender << " from " << c.ip << ": " << e.comment;
  }
  EXPECT_THROW(spf::check_host("smtp.good.test", "info@good.test", o), std::invalid_argument);
}
