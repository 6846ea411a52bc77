// The receiving server's verdict on our test mail: the Authentication-Results field as servers
// write it, and the read-back from a real Dovecot (found, not arrived, no field, no mailbox).
#include "app/inbox/auth_results.h"

#include <gtest/gtest.h>

#include "app/base/config.h"
#include "support/dovecot.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// The variable exists only so the call runs at static initialisation, registering the in-process
// environment once for every test in this file.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

TEST(AuthenticationResults, FieldsAsServersWriteThem) {
  // The field is folded with CRLF and leading blanks, and the spf comment holds spaces and a
  // colon, as such a server writes it.
  const auto gmail = inbox::parse_authentication_results(
      "mx.google.com;\r\n       dkim=pass header.i=@good.test header.s=s1 header.b=abc;\r\n"
      "       spf=pass (google.com: domain of info@good.test designates 192.0.2.25 as permitted sender) "
      "smtp.mailfrom=info@good.test;\r\n       dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=good.test");
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->authserv_id, "mx.google.com");
  // of() gives the result word recorded for a method name.
  EXPECT_EQ(gmail->of("spf"), "pass");
  EXPECT_EQ(gmail->of("dkim"), "pass");
  EXPECT_EQ(gmail->of("dmarc"), "pass");

  // A version after the id, a failed signature beside a passing one, a result in capitals,
  // a semicolon inside a comment.
  const auto mixed = inbox::parse_authentication_results(
      "mx.example.jp 1; dkim=fail (bad; signature) header.d=other.test; dkim=pass header.d=good.test; SPF=SoftFail "
      "smtp.mailfrom=good.test");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->authserv_id, "mx.example.jp");
  // The failing signature comes first, yet of() gives pass. The capitalised SoftFail comes back
  // lower case.
  EXPECT_EQ(mixed->of("dkim"), "pass");
  EXPECT_EQ(mixed->of("spf"), "softfail");
  // A method absent from the field gives an empty string.
  EXPECT_EQ(mixed->of("dmarc"), "");

  // "none" still parses, with a server id and no results. An empty value, or one opening with a
  // method=result instead of an id, gives nothing.
  EXPECT_EQ(inbox::parse_authentication_results("mx.example.jp; none")->results.size(), 0u);
  EXPECT_FALSE(inbox::parse_authentication_results(""));
  EXPECT_FALSE(inbox::parse_authentication_results("spf=pass smtp.mailfrom=x"));
}

TEST(AuthenticationResults, ReadBackFromTheMailbox) {
  TestDatabase db;
  {
    ScopedEnv none(std::map<std::string, std::optional<std::string>>{{"IMAP_HOST", ""}});
    // Settings are read again after each environment change so read_back sees the new IMAP host.
    // An empty host gives NotConfigured before any server exists.
    config::reload_settings();
    EXPECT_EQ(inbox::read_back("<t1@sender.localhost>").state, inbox::ReadBackState::NotConfigured);
  }
  Dovecot dovecot;
  ScopedEnv env(dovecot.env());
  config::reload_settings();
  dovecot.deliver(
      "Authentication-Results: mx.receiver.localhost; spf=pass smtp.mailfrom=sender.localhost; dkim=none; dmarc=fail\r\n"
      "From: info@sender.localhost\r\nTo: me@receiver.localhost\r\nSubject: test\r\nMessage-ID: <t1@sender.localhost>\r\n\r\nbody\r\n");
  // This mail has no Authentication-Results field, so its read-back below is NoField rather than
  // NotArrived.
  dovecot.deliver("From: info@sender.localhost\r\nSubject: test\r\nMessage-ID: <t2@sender.localhost>\r\n\r\nbody\r\n");

  const auto found = inbox::read_back("<t1@sender.localhost>");
  ASSERT_EQ(found.state, inbox::ReadBackState::Found) << found.text;
  EXPECT_EQ(found.results.of("spf"), "pass");
  EXPECT_EQ(found.results.of("dmarc"), "fail");
  EXPECT_EQ(inbox::read_back("<t2@sender.localhost>").state, inbox::ReadBackState::NoField);
  // t3 was never delivered.
  EXPECT_EQ(inbox::read_back("<t3@sender.localhost>").state, inbox::ReadBackState::NotArrived);
  // An id without angle brackets is refused, and so is one holding a double quote.
  EXPECT_FALSE(inbox::searchable_message_id("t1@sender.localhost"));
  EXPECT_FALSE(inbox::searchable_message_id("<a\"b@x>"));
  config::reload_settings();
}

}  // namespace
