// The IMAP session against a real Dovecot: read-only fetches (flags unchanged), literals,
// refused logins, and TLS verified against a test CA.
#include <gtest/gtest.h>

#include "app/inbox/autoresponder.h"
#include "support/smtp_fixture.h"
#include "platform/imap.h"
#include "support/dovecot.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

imap::Options options_for(const Dovecot& d) {
  imap::Options o;
  o.host = "127.0.0.1";
  o.port = d.port();
  o.tls = false;
  o.username = Dovecot::USER;
  o.password = Dovecot::PASSWORD;
  o.reply_timeout_seconds = 10;
  return o;
}

std::string test_mail(int n, const std::string& body = "本文") {
  return "From: user" + std::to_string(n) + "@client.jp\r\nSubject: mail " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@client.jp>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

}  // namespace

TEST(ImapClient, FetchesTheNewestUnreadMailsWithoutMarkingThemRead) {
  Dovecot dovecot;
  dovecot.deliver(test_mail(1));
  dovecot.deliver(test_mail(2), /*seen=*/true);
  // A large mail with a line that looks like a literal announcement and the end of a reply.
  std::string big(300000, 'x');
  dovecot.deliver(test_mail(3, "{12}\r\nV1 OK fake\r\n" + big));
  dovecot.deliver(test_mail(4, "最新"));
  const auto before = dovecot.flags();

  autoresponder::MailboxConfig c;
  c.host = "127.0.0.1";
  c.port = dovecot.port();
  c.username = Dovecot::USER;
  c.password = Dovecot::PASSWORD;
  c.use_ssl = false;
  const auto mails = autoresponder::fetch_unseen(c, 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].header("Message-ID"), "<m3@client.jp>");
  EXPECT_NE(mails[0].body_text.find("V1 OK fake\r\n" + big), std::string::npos);
  EXPECT_EQ(mails[1].header("Subject"), "mail 4");
  EXPECT_EQ(autoresponder::fetch_unseen(c, 20).size(), 3u);

  const auto after = dovecot.flags();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [stem, flags] : after) EXPECT_EQ(flags, before.at(stem)) << stem;

  imap::Session s(options_for(dovecot));
  ASSERT_TRUE(s.examine("INBOX"));
  EXPECT_EQ(s.uid_search("UNSEEN").size(), 3u);
  EXPECT_FALSE(s.examine("No \"such\" フォルダ"));  // quoted and encoded, refused by the server
  EXPECT_EQ(imap::quote_mailbox("受信 & \"x\""), "\"&U9dP4Q- &- \\\"x\\\"\"");
  EXPECT_THROW(imap::quote_mailbox("INBOX\r\nA1 DELETE INBOX"), imap::Error);
}

TEST(ImapClient, FailuresHaveKinds) {
  Dovecot dovecot;
  const struct {
    std::string name;
    std::function<void(imap::Options&)> change;
    std::string kind;
  } cases[] = {
      {"wrong password", [](imap::Options& o) { o.password = "wrong"; }, "LoginError"},
      {"nobody listening", [](imap::Options& o) { o.port = closed_port(); }, "ConnectionRefusedError"},
      {"TLS to a plain server", [](imap::Options& o) { o.tls = true; }, "SSLError"},
  };
  for (const auto& c : cases) {
    imap::Options o = options_for(dovecot);
    c.change(o);
    try {
      imap::Session s(o);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const imap::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(Dovecot::PASSWORD), std::string::npos);
    }
  }
}

TEST(ImapClient, TlsFromTheStartIsVerified) {
  const auto& certs = certificates();
  Dovecot dovecot(Dovecot::Tls{certs.leaf_cert, certs.leaf_key});
  dovecot.deliver(test_mail(1));
  imap::Options o = options_for(dovecot);
  o.tls = true;
  o.host = "localhost";
  // Unknown issuer: refused before any login.
  try {
    imap::Session s(o);
    ADD_FAILURE() << "an unverified certificate was accepted";
  } catch (const imap::Error& e) {
    EXPECT_EQ(e.kind(), "SSLError") << e.what();
  }
  o.ca_file = certs.ca_cert;
  imap::Session s(o);
  ASSERT_TRUE(s.examine("INBOX"));
  const auto uids = s.uid_search("UNSEEN");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_NE(s.fetch_peek(uids[0]).find("Message-ID: <m1@client.jp>"), std::string::npos);
  EXPECT_TRUE(s.flags(uids[0]).empty() || s.flags(uids[0]) == std::vector<std::string>{"\\Recent"});
}

TEST(ImapClient, FolderStatusAndSeveralMailsInOneFetch) {
  Dovecot dovecot;
  for (int n = 1; n <= 4; ++n) dovecot.deliver(test_mail(n), n % 2 == 0);
  const auto before = dovecot.flags();
  imap::Session s(options_for(dovecot));
  const auto st = s.examine_status("INBOX");
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->uidvalidity, 0u);
  EXPECT_EQ(st->uidnext, 5u);
  EXPECT_EQ(st->exists, 4u);

  // "n:*" names the last mail even when n lies beyond it.
  EXPECT_EQ(s.uid_search("UID 9:*"), (std::vector<uint32_t>{4}));
  const auto mails = s.fetch_peek_many({4, 1, 2}, 60);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[0].first, 1u);
  EXPECT_EQ(mails[0].second.size(), 60u);  // cut after the bytes asked for
  EXPECT_EQ(mails[2].first, 4u);
  const auto ids = s.fetch_message_ids({3});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0].second.find("<m3@client.jp>"), std::string::npos);
  EXPECT_EQ(dovecot.flags(), before);
  // A refused EXAMINE leaves no folder open (RFC 3501 6.3.1).
  EXPECT_FALSE(s.examine_status("存在しない").has_value());

  EXPECT_EQ(imap::uid_set({9, 3, 4, 5, 1, 4}), "1,3:5,9");
  EXPECT_EQ(imap::search_date("2026-01-07 10:00:00"), "7-Jan-2026");
}
