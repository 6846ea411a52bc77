// An authoritative DNS server for tests: Debian's dnsmasq on a loopback port, answering the
// table of tests/fixtures/dns/stand_in.conf (sender and recipient domains under .test), plus
// "timeout.test", which is handed to a server that never answers.
#pragma once
#include <string>

#include "platform/process.h"
#include "support/test_support.h"

namespace voramo::testing {

class DnsStandIn {
 public:
  DnsStandIn();
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  int port() const { return port_; }
  // The `dns_server` setting that points the application here.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The SMTP host whose address the sender domains' SPF records name (or not).
  static constexpr const char* SMTP_HOST = "smtp.mailer.test";

 private:
  TempDir dir_;
  int silent_fd_ = -1;  // the server that never answers
  process::Child child_;
  int port_ = 0;
};

}  // namespace voramo::testing
