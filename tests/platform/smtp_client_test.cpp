// The SMTP layer against real servers: TLS that succeeds only with a trusted certificate, the
// login and envelope exchanges, and QUIT at the end of every conversation that got that far.
#include <gtest/gtest.h>

#include "support/smtp_fixture.h"
#include "platform/smtp.h"
#include "platform/text.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

smtp::Request request(int port, smtp::Tls tls) {
  smtp::Request r;
  r.host = "localhost";
  r.port = port;
  r.tls = tls;
  r.timeout_seconds = 10;
  r.mail_from = "info@sender.localhost";
  r.recipients = {"info@alpha.localhost"};
  r.message = "Subject: hi\r\n\r\n.leading dot\r\nbody\r\n";
  return r;
}

}  // namespace

TEST(SmtpClient, TrustedCertificateDeliversOverStartTlsAndImplicitTls) {
  const auto& c = certificates();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    smtp::Tls tls;
  } cases[] = {
      {"starttls", {"--starttls", c.leaf_cert, c.leaf_key, "--auth", "user:pw"}, smtp::Tls::StartTls},
      {"implicit", {"--implicit-tls", c.leaf_cert, c.leaf_key, "--auth", "user:pw"}, smtp::Tls::Implicit},
  };
  for (const auto& k : cases) {
    SmtpServer server(k.args);
    auto r = request(server.port(), k.tls);
    r.ca_file = c.ca_cert;
    r.username = "user";
    r.password = "pw";
    const auto out = smtp::send(r);
    EXPECT_TRUE(out.ok) << k.name << ": " << out.error();
    EXPECT_TRUE(out.tls) << k.name;
    EXPECT_FALSE(out.starttls_skipped) << k.name;
    EXPECT_TRUE(server.saw("LOGIN ok")) << k.name;
    // The dot at the start of a line survives the transparency procedure.
    const Json m = parse_message(server.message(1));
    EXPECT_EQ(m["body"], ".leading dot\nbody\n") << k.name;
    EXPECT_TRUE(eventually([&] { return server.saw("QUIT"); })) << k.name;
  }
}

TEST(SmtpClient, EveryConversationEndsWithQuit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string password;
    const char* kind;
  } cases[] = {
      {"delivered", {}, "", ""},
      {"login refused", {"--auth", "user:right"}, "wrong", "SMTPAuthenticationError"},
      {"recipient refused", {"--reject-rcpt", "550"}, "", "SMTPRecipientsRefused"},
  };
  for (const auto& k : cases) {
    SmtpServer server(k.args);
    auto r = request(server.port(), smtp::Tls::None);
    r.username = "user";
    r.password = k.password;
    const auto out = smtp::send(r);
    EXPECT_EQ(out.kind, k.kind) << k.name << ": " << out.error();
    EXPECT_TRUE(eventually([&] { return server.saw("QUIT"); })) << k.name;
  }
}

TEST(SmtpClient, NoLoginOfferedIsRefusedUnlessAllowed) {
  SmtpServer server;  // offers neither STARTTLS nor AUTH
  auto r = request(server.port(), smtp::Tls::None);
  r.username = "user";
  r.password = "secret-password";
  auto out = smtp::send(r);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.kind, "SMTPNotSupportedError");
  EXPECT_FALSE(server.saw("MAIL")) << "nothing may be sent without the login";

  r.auth_optional = true;
  out = smtp::send(r);
  EXPECT_TRUE(out.ok) << out.error();
  EXPECT_TRUE(out.auth_skipped);
}
