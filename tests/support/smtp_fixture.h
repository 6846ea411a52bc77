// Real SMTP servers on loopback (tests/support/smtp_server.py on Debian's aiosmtpd), TLS
// certificates made with openssl, and messages parsed back with Python's email package.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace voramo::testing {

class SmtpServer {
 public:
  // Extra arguments of "serve" (--auth u:p, --reject-rcpt 550, --starttls c k, --silent...).
  explicit SmtpServer(std::vector<std::string> args = {});
  ~SmtpServer();
  int port() const { return port_; }
  // The events so far: "CONNECT", command verbs with their arguments (never AUTH's), "MESSAGE n".
  std::vector<std::string> events() const;
  bool saw(const std::string& event_prefix) const;
  size_t connections() const;
  // Waits for the n-th received message (1-based) and returns its path.
  std::filesystem::path message(int n) const;

 private:
  TempDir dir_;
  process::Child child_;
  int port_ = 0;
};

// The message file parsed by Python's email package (see smtp_server.py parse).
Json parse_message(const std::filesystem::path& file);
Json parse_message_text(const std::string& text);
// The decoded value of the first header of that name (empty when absent).
std::string header(const Json& parsed, const std::string& name);
std::vector<std::string> header_names(const Json& parsed);

struct Certificates {
  TempDir dir;
  std::string self_signed_cert, self_signed_key;  // CN and SAN localhost, trusted by nobody
  std::string ca_cert;                            // a private CA
  std::string leaf_cert, leaf_key;                // localhost, signed by that CA
};
// Made once per test program (openssl takes a moment).
const Certificates& certificates();

// A port on 127.0.0.1 that nobody listens on.
int closed_port();

}  // namespace voramo::testing
