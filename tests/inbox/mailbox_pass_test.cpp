// The reply check against a real Dovecot: every mail is read once whether or not another
// mail program has read it, by UID per folder; a recreated folder (new UIDVALIDITY) is read
// again by date without losing or repeating a mail; no flag ever changes.
#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/inbox/inbox.h"
#include "support/dovecot.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

struct World {
  TestDatabase db;
  Dovecot dovecot;
  std::optional<ScopedEnv> env;
  World() {
    env.emplace(dovecot.env());
    config::reload_settings();
    auto s = models::session_scope();
    for (int i = 1; i <= 9; ++i)
      s.exec("INSERT INTO send_results (method, destination, subject, message_id, result, dry_run, sent_at, company_name) "
             "VALUES ('email', ?, 'ご提案', ?, 'success', 0, ?, ?)",
             {"info@c" + std::to_string(i) + ".localhost", "<s" + std::to_string(i) + "@sender.localhost>",
              clock::utcnow_text(), "会社" + std::to_string(i)});
    s.commit();
  }
  ~World() {
    env.reset();
    config::reload_settings();
  }
  long long events() {
    auto s = models::session_scope();
    return s.count("SELECT COUNT(*) FROM inbox_events");
  }
  long long events_from(const std::string& sender) {
    auto s = models::session_scope();
    return s.count("SELECT COUNT(*) FROM inbox_events WHERE sender = ?", {sender});
  }
};

// A reply to our mail number i, Message-ID <r{tag}@c{i}.localhost>.
std::string reply(int i, const std::string& tag, const std::string& body = "資料をお送りください。") {
  const std::string n = std::to_string(i);
  return "From: info@c" + n + ".localhost\r\nTo: sales@sender.localhost\r\nSubject: Re: ご提案\r\nMessage-ID: <r" + tag + "@c" +
         n + ".localhost>\r\nIn-Reply-To: <s" + n + "@sender.localhost>\r\nDate: " + "Wed, 16 Dec 2026 10:00:00 +0900\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

inbox::CheckOptions options(std::vector<std::string> extra = {}, size_t limit = inbox::CHECK_LIMIT) {
  inbox::CheckOptions o;
  o.extra_folders = std::move(extra);
  o.limit = limit;
  return o;
}

}  // namespace

TEST(MailboxPass, ReadMailIsSeenOnceAndFlagsNeverChange) {
  World w;
  w.dovecot.deliver(reply(1, "a"), /*seen=*/true);  // opened in the user's mail program already
  w.dovecot.deliver(reply(2, "b"));
  w.dovecot.deliver("From: friend@else.localhost\r\nSubject: 昼食\r\nMessage-ID: <x@else.localhost>\r\n\r\nお昼どうですか\r\n");
  auto flags = w.dovecot.flags();

  auto r = inbox::check_mailbox(options());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.checked, 3);
  EXPECT_EQ(r.replies, 2);
  EXPECT_EQ(r.interested, 2);
  EXPECT_EQ(r.not_ours, 1);
  EXPECT_EQ(w.events_from("info@c1.localhost"), 1);  // the mail read elsewhere was processed
  EXPECT_EQ(w.dovecot.flags(), flags);

  // Nothing new: nothing is read again.
  r = inbox::check_mailbox(options());
  EXPECT_EQ(r.checked, 0);
  EXPECT_EQ(r.folders[0]["mode"], "incremental");
  EXPECT_EQ(w.dovecot.flags(), flags);

  // One new mail, read or not, is the only one read.
  w.dovecot.deliver(reply(3, "c"), true);
  flags = w.dovecot.flags();
  r = inbox::check_mailbox(options());
  EXPECT_EQ(r.checked, 1);
  EXPECT_EQ(r.replies, 1);
  EXPECT_EQ(w.events(), 3);
  EXPECT_EQ(w.dovecot.flags(), flags);
}

TEST(MailboxPass, ARecreatedFolderNeitherLosesNorRepeats) {
  World w;
  w.dovecot.deliver(reply(1, "a"));
  w.dovecot.deliver(reply(4, "spam1", "配信停止してください"), false, "Spam");
  w.dovecot.deliver(reply(5, "spam2"), true, "Spam");
  auto r = inbox::check_mailbox(options({"Spam"}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.checked, 3);
  EXPECT_EQ(r.opt_outs, 1);
  ASSERT_EQ(r.folders.size(), 2u);
  EXPECT_EQ(r.folders[1]["folder"], "Spam");
  EXPECT_EQ(w.events(), 3);

  // Another mail program empties the folder by deleting and creating it; one old mail comes
  // back (restored from a backup) beside a new one.
  w.dovecot.recreate("Spam");
  w.dovecot.deliver(reply(5, "spam2"), true, "Spam");
  w.dovecot.deliver(reply(6, "spam3"), false, "Spam");
  const auto spam_flags = w.dovecot.flags("Spam");
  const auto inbox_flags = w.dovecot.flags();
  r = inbox::check_mailbox(options({"Spam"}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.folders[0]["mode"], "incremental");
  EXPECT_EQ(r.folders[1]["mode"], "window");
  EXPECT_EQ(r.checked, 1);  // the restored mail is known by its Message-ID
  EXPECT_EQ(w.events(), 4);
  EXPECT_EQ(w.events_from("info@c5.localhost"), 1);
  EXPECT_EQ(w.events_from("info@c6.localhost"), 1);
  EXPECT_EQ(w.dovecot.flags("Spam"), spam_flags);
  EXPECT_EQ(w.dovecot.flags(), inbox_flags);

  // From then on the new folder is read by UID again.
  r = inbox::check_mailbox(options({"Spam"}));
  EXPECT_EQ(r.checked, 0);
  EXPECT_EQ(r.folders[1]["mode"], "incremental");
}

TEST(MailboxPass, ALargeMailboxIsReadOldestFirstInBoundedPasses) {
  World w;
  for (int i = 1; i <= 5; ++i) w.dovecot.deliver(reply(i, "m" + std::to_string(i)));
  auto r = inbox::check_mailbox(options({}, 2));
  EXPECT_EQ(r.checked, 2);
  EXPECT_EQ(r.remaining, 3);
  EXPECT_EQ(w.events_from("info@c1.localhost"), 1);
  EXPECT_EQ(w.events_from("info@c5.localhost"), 0);
  r = inbox::check_mailbox(options({}, 2));
  EXPECT_EQ(r.checked, 2);
  EXPECT_EQ(r.remaining, 1);
  r = inbox::check_mailbox(options({}, 2));
  EXPECT_EQ(r.checked, 1);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_EQ(w.events(), 5);

  // A folder that does not exist is named, and the configured folder is still read.
  w.dovecot.deliver(reply(6, "m6"));
  r = inbox::check_mailbox(options({"存在しないフォルダ"}, 2));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.checked, 1);
  ASSERT_EQ(r.folders.size(), 2u);
  EXPECT_EQ(r.folders[1]["error"], "フォルダ「存在しないフォルダ」を開けませんでした");
}
