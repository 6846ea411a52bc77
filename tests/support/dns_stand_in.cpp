#include "support/dns_stand_in.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/dns.h"

namespace voramo::testing {

namespace {

// A UDP socket on a free loopback port; the caller closes it.
int bound_udp(int& port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no UDP port");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace

DnsStandIn::DnsStandIn() {
  int silent_port = 0;
  silent_fd_ = bound_udp(silent_port);
  // dnsmasq binds the port itself, for UDP and TCP: find a free one and let it go. Another
  // process may take it (or its TCP twin) meanwhile; dnsmasq then refuses to start, and the
  // next try takes another port.
  std::string last_output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int probe = bound_udp(port_);
    ::close(probe);

    process::Options o;
    o.argv = {"/usr/sbin/dnsmasq",
              "--keep-in-foreground",
              "--conf-file=" + (tests_dir() / "fixtures/dns/stand_in.conf").string(),
              "--port=" + std::to_string(port_),
              "--listen-address=127.0.0.1",
              "--bind-interfaces",
              "--no-resolv",
              "--no-hosts",
              "--no-poll",
              "--pid-file",
              "--log-facility=-",
              "--server=/timeout.test/127.0.0.1#" + std::to_string(silent_port)};
    o.capture_stdout = true;
    o.merge_stderr = true;
    child_ = process::spawn(o);

    dns::Options d;
    d.server = server();
    d.timeout_ms = 200;
    d.tries = 1;
    const bool up = eventually(
        [&] {
          if (!child_.running()) return true;
          dns::Resolver r(d);
          return r.ask(dns::Question{"good.test", dns::Type::TXT}).status == dns::Status::Ok;
        },
        std::chrono::seconds(20));
    if (up && child_.running()) return;
    last_output = child_.read_stdout(std::chrono::milliseconds(200));
    child_.terminate(std::chrono::milliseconds(1000));
    if (last_output.find("Address already in use") == std::string::npos) break;
  }
  if (silent_fd_ >= 0) ::close(silent_fd_);
  throw std::runtime_error("dnsmasq did not start: " + last_output);
}

DnsStandIn::~DnsStandIn() {
  child_.terminate(std::chrono::milliseconds(3000));
  if (silent_fd_ >= 0) ::close(silent_fd_);
}

}  // namespace voramo::testing
