// One autoresponder pass against a real Dovecot and, for real replies, a real SMTP server.
#include <gtest/gtest.h>

#include "app/inbox/autoresponder.h"
#include "app/base/app_settings.h"
#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/inbox/schedule.h"
#include "app/base/models.h"
#include "app/rules/safety.h"
#include "app/sending/send_journal_detail.h"
#include "support/campaign_world.h"
#include "support/smtp_fixture.h"
#include "platform/mime.h"
#include "support/dovecot.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

// Registering the in-process environment from a static initializer makes it exist before any test
// runs; gtest takes ownership, and the pointer is kept only so the call has a place to run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

using Env = std::map<std::string, std::optional<std::string>>;

// A database, the mailbox and the SMTP settings of one test.
struct World {
  // Members are built in declaration order and destroyed in reverse, so the database outlives the
  // mailbox, the SMTP server and the environment.
  TestDatabase db;
  Dovecot dovecot;
  // Empty when a World is built without SMTP, so a test can run against the mailbox alone;
  // `received()` must then not be called.
  std::optional<SmtpServer> smtp;
  // Held in an optional so it can be applied only after the Dovecot and SMTP variables are merged,
  // and dropped by hand in the destructor before settings are reloaded.
  std::optional<ScopedEnv> env;

  // Starts from the mailbox's variables and adds the SMTP ones; `std::map::merge` keeps an
  // existing key, so on a clash the Dovecot value wins over the SMTP entry.
  explicit World(bool with_smtp = true, std::vector<std::string> smtp_args = {}) {
    Env e = dovecot.env();
    if (with_smtp) {
      // Extra arguments go straight to the SMTP fixture; the adversarial table passes
      // `--drop-data` here.
      smtp.emplace(std::move(smtp_args));
      e.merge(Env{{"SMTP_HOST", "localhost"},
                  {"SMTP_PORT", std::to_string(smtp->port())},
                  {"SMTP_USERNAME", "user"},
                  {"SMTP_PASSWORD", "pass-word-1"},
                  {"SMTP_TIMEOUT", "10"},
                  {"SENDER_EMAIL", "support@sender.localhost"}});
    }
    // The environment has to be in place before `reload_settings`, or the reload would still read
    // the previous process settings.
    env.emplace(e);
    config::reload_settings();
    // Real replies need a mode that sends; the decision reads the stored one.
    store_setting("mode", "approval");
  }
  // Resetting the environment first means the reload below reads the environment as it stands
  // after this test's variables are gone, so the next test starts from it.
  ~World() {
    env.reset();
    config::reload_settings();
  }

  // Ordered by id, which is insertion order, so index N is the N-th mail handled across all
  // passes.
  std::vector<models::AutoReplyLog> rows() {
    auto s = models::session_scope();
    return models::select<models::AutoReplyLog>(s, "ORDER BY id");
  }
  // Messages the SMTP server stored, per recipient.
  std::map<std::string, int> received() const {
    std::map<std::string, int> out;
    // `rfind` with position 0 only matches at the start, so this is a prefix test.
    for (const auto& e : smtp->events())
      if (e.rfind("MESSAGE ", 0) == 0) ++out[e.substr(e.find("to=") + 3)];
    return out;
  }
};

// Keys in `section` replace the base keys one by one; for example `settings({{"daily_limit", 1}})`
// keeps `enabled` and `download_url` and adds the limit.
Json settings(Json section = Json::object()) {
  Json base = {{"enabled", true}, {"download_url", "https://dl.sender.localhost/trial"}};
  for (auto& [k, v] : section.items()) base[k] = v;
  return Json{{"mode", "approval"}, {"autoresponder", base}, {"sender_profile", {{"company_name", "株式会社センダー"}}}};
}

// A default-constructed `RunOptions` runs dry (the dry-run test relies on this), so real sending
// has to be asked for.
autoresponder::RunOptions real() {
  autoresponder::RunOptions o;
  o.dry_run = false;
  return o;
}

// Builds a raw CRLF message; `extra` is pasted as-is before Content-Type, so each header it holds
// must end in CRLF. The default subject and body carry the trial keyword.
std::string inquiry(const std::string& from, const std::string& id, const std::string& subject = "体験版について",
                    const std::string& extra = "", const std::string& body = "体験版を使ってみたいです") {
  return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id + ">\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Flattens each detail to "address result" so a whole pass can be compared in delivery order.
std::vector<std::string> results_of(const Json& details) {
  std::vector<std::string> out;
  for (const auto& d : details) out.push_back(d["to"].get<std::string>() + " " + d["result"].get<std::string>());
  return out;
}

}  // namespace

// Nine mails, one per rule: an answered inquiry, an auto-submitted mail, a list mail, a no-reply
// address, a suppressed address, a suppressed domain, an HTML-only inquiry, an English inquiry and
// a quote request without any keyword.
TEST(AutoresponderRun, AnswersRequestsRefusesTheRestAndMarksNothingRead) {
  World w;
  {
    auto s = models::session_scope();
    // Stored in mixed case, while the mail comes from the lower-case address; the skip below shows
    // that suppression matching ignores letter case.
    safety::add_suppression(s, "email", "Blocked@Client.localhost", "", "manual");
    // A domain-kind entry; the expected result for that domain's sender is still `sent`, so this
    // pass refuses only on the email-kind entry.
    safety::add_suppression(s, "domain", "domain-only.localhost", "", "manual");
    s.commit();
  }
  // The subject is an ISO-2022-JP encoded word and the only body part is HTML, so the keyword has
  // to be found in text taken out of the markup.
  const std::string html_only =
      "From: html@client.localhost\r\nSubject: =?ISO-2022-JP?B?" + mime::base64_encode("\x1b$B$*Ld$$9g$o$;\x1b(B") +
      "?=\r\nMessage-ID: <h1@client.localhost>\r\nContent-Type: multipart/alternative; boundary=q\r\n\r\n--q\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>体験<span>版</span>を<b>ダウンロード</b></p>\r\n--q--\r\n";
  w.dovecot.deliver(inquiry("Tanaka <tanaka@client.localhost>", "a1@client.localhost"));
  w.dovecot.deliver(inquiry("bot@client.localhost", "a2@client.localhost", "体験版", "Auto-Submitted: auto-replied\r\n"));
  w.dovecot.deliver(inquiry("news@client.localhost", "a3@client.localhost", "体験版", "List-Unsubscribe: <mailto:u@x>\r\n"));
  w.dovecot.deliver(inquiry("noreply+tag@client.localhost", "a4@client.localhost"));
  w.dovecot.deliver(inquiry("blocked@client.localhost", "a5@client.localhost"));
  w.dovecot.deliver(inquiry("ok@domain-only.localhost", "a6@client.localhost"));
  w.dovecot.deliver(html_only);
  // The subject is in capitals, but the reason names the keyword in lower case; the search ignores
  // case and reports the list's own spelling.
  w.dovecot.deliver(inquiry("en@client.localhost", "a8@client.localhost", "Request for a TRIAL", "", "hello"));
  // No trial keyword in the subject or body, so it is skipped.
  w.dovecot.deliver(inquiry("quote@client.localhost", "a9@client.localhost", "お見積り", "", "価格を教えてください"));
  // Taken after delivery so the comparison below sees only what the pass itself changed.
  const auto flags_before = w.dovecot.flags();

  const auto r = autoresponder::run_once(settings(), real());
  ASSERT_EQ(r.error, "");
  // Every checked mail ends up either replied or skipped: 4 + 5 = 9, with none failed.
  EXPECT_EQ(r.checked, 9);
  EXPECT_EQ(r.replied, 4);
  EXPECT_EQ(r.skipped, 5);
  EXPECT_EQ(r.failed, 0);
  // Details follow the order of delivery into the mailbox.
  EXPECT_EQ(results_of(r.details), (std::vector<std::string>{
                                       "tanaka@client.localhost sent", "bot@client.localhost skipped",
                                       "news@client.localhost skipped", "noreply+tag@client.localhost skipped",
                                       "blocked@client.localhost skipped", "ok@domain-only.localhost sent",
                                       "html@client.localhost sent", "en@client.localhost sent",
                                       "quote@client.localhost skipped"}));
  // Index 4 is the suppressed sender; its reason is the suppression-list text.
  EXPECT_EQ(r.details[4]["reason"], "配信停止リストに登録されている相手です");
  // Tags become blanks: "体験 版" is no longer the first keyword, "ダウンロード" is.
  EXPECT_EQ(r.details[6]["reason"], "体験版の請求と判断しました（「ダウンロード」）");
  // Only the keyword from the capitalised subject matched, and it is reported in lower case.
  EXPECT_EQ(r.details[7]["reason"], "体験版の請求と判断しました（「trial」）");

  // The reply went through the SMTP server, to the inquirer, with the download address.
  const Json first = parse_message(w.smtp->message(1));
  // `message(1)` is the first stored message. The To header holds the bare address, without the
  // display name given in the From header.
  EXPECT_EQ(header(first, "To"), "tanaka@client.localhost");
  EXPECT_EQ(header(first, "Subject"), "【Voramo】体験版のご案内");
  const std::string body = first["body"].get<std::string>();
  // The greeting uses the local part of the address, not the display name.
  EXPECT_EQ(body.substr(0, body.find('\n')), "tanaka 様");
  EXPECT_NE(body.find("https://dl.sender.localhost/trial"), std::string::npos);
  // The company name comes from the `sender_profile` that `settings()` supplies.
  EXPECT_NE(body.find("株式会社センダー Voramo サポート窓口です。"), std::string::npos);

  // One row per checked mail, skips included.
  const auto rows = w.rows();
  ASSERT_EQ(rows.size(), 9u);
  // A sent row stores the reply's subject, and a skipped row stores the inquiry's own subject.
  EXPECT_EQ(rows[0].subject, "【Voramo】体験版のご案内");
  EXPECT_EQ(rows[1].subject, "体験版");
  // The source Message-ID is stored with its angle brackets.
  EXPECT_EQ(rows[6].source_message_id, "<h1@client.localhost>");
  EXPECT_EQ(rows[6].result, "sent");

  EXPECT_EQ(w.dovecot.flags(), flags_before) << "a pass never marks mails read";

  // The same mails in a second pass: skipped, with no detail and no row.
  const auto again = autoresponder::run_once(settings(), real());
  // The mails are still counted as checked, since the first pass left them in place, but their
  // recorded Message-IDs make every one a silent skip.
  EXPECT_EQ(again.checked, 9);
  EXPECT_EQ(again.skipped, 9);
  EXPECT_TRUE(again.details.empty());
  EXPECT_EQ(w.rows().size(), 9u);

  auto s = models::session_scope();
  // One audit entry per `run_once` call: two passes give two rows.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'autoresponder.run'"), 2);
}

// A dry reply counts as replied and is recorded, so the inquiry is never answered later; it does
// not count toward the daily limit of later real passes.
TEST(AutoresponderRun, DryRunConsumesMailsAndLimitsCountOnlyRealReplies) {
  World w;
  w.dovecot.deliver(inquiry("a@client.localhost", "d1@client.localhost"));
  autoresponder::RunOptions dry;
  const auto d = autoresponder::run_once(settings(), dry);
  EXPECT_EQ(d.replied, 1);
  EXPECT_EQ(d.details[0]["result"], "dry_run");
  EXPECT_TRUE(d.dry_run);
  // A later real pass does not answer what the dry run recorded.
  const auto r = autoresponder::run_once(settings(), real());
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.replied, 0);
  // Neither the dry pass nor the skipping pass opened an SMTP connection.
  EXPECT_EQ(w.smtp->connections(), 0u);

  // Daily limit 1: the second request waits for a later pass.
  w.dovecot.deliver(inquiry("b@client.localhost", "d2@client.localhost"));
  w.dovecot.deliver(inquiry("c@client.localhost", "d3@client.localhost"));
  // The dry row from before is not counted, so the second inquirer is sent; the third hits the
  // limit of one.
  const auto limited = autoresponder::run_once(settings({{"daily_limit", 1}}), real());
  EXPECT_EQ(limited.replied, 1);
  ASSERT_EQ(limited.details.size(), 2u);
  EXPECT_EQ(limited.details[1]["to"], "c@client.localhost");
  EXPECT_EQ(limited.details[1]["reason"], "1日の返信上限（1件）に達しました");
  // With a limit of 2 and one real reply already made today, one more is allowed. Only the third
  // inquirer is new work, so it is the only detail.
  const auto later = autoresponder::run_once(settings({{"daily_limit", 2}}), real());
  EXPECT_EQ(later.replied, 1);
  EXPECT_EQ(later.details[0]["to"], "c@client.localhost");
  // Two real replies in all, matching two SMTP connections.
  EXPECT_EQ(w.smtp->connections(), 2u);
}

TEST(AutoresponderRun, CoolingOffCountsFromTheLastRealReply) {
  World w;
  // Inserts a `sent` row dated `days` days back, with a source Message-ID no delivered mail uses,
  // so only the address can tie it to a new inquiry.
  auto sent_days_ago = [](const std::string& to, int days) {
    auto s = models::session_scope();
    models::AutoReplyLog row;
    row.to_address = to;
    row.result = "sent";
    row.source_message_id = "<old-" + to + ">";
    // For example, 10 days gives 240 hours before now.
    row.at = clock::db_time(clock::utcnow() - std::chrono::hours(24 * days));
    models::insert(s, row);
    s.commit();
  };
  // The 10-day-old reply blocks a new answer and the 31-day-old one does not, so the default
  // cooling-off lies between those two ages.
  sent_days_ago("ten@client.localhost", 10);
  sent_days_ago("old@client.localhost", 31);
  w.dovecot.deliver(inquiry("ten@client.localhost", "c1@client.localhost"));
  w.dovecot.deliver(inquiry("old@client.localhost", "c2@client.localhost"));
  const auto r = autoresponder::run_once(settings(), real());
  ASSERT_EQ(r.details.size(), 2u);
  EXPECT_EQ(r.details[0]["reason"], "この相手には既に返信済みです");
  EXPECT_EQ(r.details[1]["result"], "sent");
}

TEST(AutoresponderRun, ConfigurationProblemsStopBeforeTheMailbox) {
  // Only a database: each case must fail on configuration or connection before any mailbox or SMTP
  // server would be needed.
  TestDatabase db;
  // A port on which nothing listens, so any connection attempt is refused at once.
  const int nobody = closed_port();
  const struct {
    Env env;
    Json settings;
    std::string error;
  } cases[] = {
      {{{"IMAP_HOST", ""}, {"IMAP_USERNAME", ""}, {"IMAP_PASSWORD", ""}}, settings(),
       "受信メールの設定が不足しています: IMAP_HOST, IMAP_USERNAME, IMAP_PASSWORD"},
      // No download address: refused without connecting (nobody listens there anyway).
      {{{"IMAP_HOST", "127.0.0.1"}, {"IMAP_PORT", std::to_string(nobody)}, {"IMAP_USERNAME", "u"}, {"IMAP_PASSWORD", "p"}},
       settings({{"download_url", " "}}), "体験版のダウンロードURLが未設定です"},
      {{{"IMAP_HOST", "127.0.0.1"}, {"IMAP_PORT", std::to_string(nobody)}, {"IMAP_USERNAME", "u"}, {"IMAP_PASSWORD", "p"},
        {"IMAP_USE_SSL", "No"}},
       settings(), "受信メールを取得できませんでした: ConnectionRefusedError"},
  };
  // Each case sets only its own variables for one pass; the scope ends them before the next case
  // starts.
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    const auto r = autoresponder::run_once(c.settings, real());
    // Case one shows that empty strings count as unset, with every missing name listed. Case two
    // shows that a blank URL is rejected before any connection is made. Case three shows that a
    // refused connection is reported with the exception's type name.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.checked, 0);
  }
  auto s = models::session_scope();
  // No pass got as far as logging a reply decision.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM auto_reply_logs"), 0);
}

// One round first runs the inbox pass, which turns an opt-out reply into suppressions, and then
// the autoresponder, which already sees those suppressions.
TEST(AutoresponderRun, PeriodicRoundChecksRepliesThenAnswersWhenEnabled) {
  World w;
  {
    auto s = models::session_scope();
    // A successful earlier send whose Message-ID the reply below names in In-Reply-To; it is the
    // only link between the reply and that send.
    s.exec("INSERT INTO send_results (method, destination, subject, message_id, result, dry_run, sent_at) "
           "VALUES ('email', 'info@alpha.localhost', 'ご提案', '<s1@sender.localhost>', 'success', 0, ?)",
           {clock::utcnow_text()});
    s.commit();
  }
  // A colleague answers the mail we sent to the company's address.
  w.dovecot.deliver("From: suzuki@alpha.localhost\r\nSubject: Re: ご提案\r\nMessage-ID: <r1@alpha.localhost>\r\n"
                    "In-Reply-To: <s1@sender.localhost>\r\n\r\n配信停止してください\r\n");
  w.dovecot.deliver(inquiry("tanaka@client.localhost", "p1@client.localhost"));

  Json doc = settings();
  // In dry-run mode the inquiry still counts as replied, as dry replies do.
  doc["mode"] = "dry_run";
  Json round = inbox::periodic_round(doc);
  EXPECT_EQ(round["inbox"]["opt_outs"], 1);
  EXPECT_EQ(round["autoresponder"]["replied"], 1);
  // The opt-out sender, now suppressed, is not answered by the autoresponder of the same round.
  EXPECT_EQ(round["autoresponder"]["details"][0]["reason"], "配信停止リストに登録されている相手です");
  {
    auto s = models::session_scope();
    // The opt-out suppresses both the person who answered and the address that was originally
    // mailed, each marked as coming from a reply.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM suppression WHERE kind = 'email' AND source = 'reply' AND "
                      "value IN ('suzuki@alpha.localhost', 'info@alpha.localhost')"),
              2);
  }

  // With the section disabled the round leaves out the autoresponder key entirely, rather than
  // reporting zeros.
  doc["autoresponder"]["enabled"] = false;
  round = inbox::periodic_round(doc);
  EXPECT_FALSE(round.contains("autoresponder"));
  // Both mails were read by the first round; nothing new is read again.
  EXPECT_EQ(round["inbox"]["checked"], 0);
}

// ---- adversarial sequences -------------------------------------------------------------------
//
// Each row: inquiries in the mailbox, an event at the worst moment of a pass (while a reply
// waits for the decision section), then passes until nothing is left. The SMTP server counts
// what each inquirer received; every row asserts it and the recorded results.

namespace {

// Installs a hook on the journal's entry point that counts calls and runs `event` on the `at`-th
// one. With `at` 0 it never fires, because the counter is already 1 on the first call.
struct ReplyHooks {
  ReplyHooks(int at, std::function<void()> event) {
    // Each hook owns its own counter, captured by value and kept mutable across calls; an
    // exception thrown by `event` leaves through the hook into the pass.
    journal::detail::entering() = [at, event, n = 0]() mutable {
      if (++n == at && event) event();
    };
  }
  // Clears the hook so the later passes of a row run without any event.
  ~ReplyHooks() { journal::detail::entering() = nullptr; }
};

struct ReplySequence {
  std::string name;
  std::vector<std::string> smtp_args;
  std::vector<std::string> mails;
  // The default 2 fires on the second entry, once the first inquirer's reply is already through.
  int at = 2;
  std::function<void()> event;
  std::string first_error;  // of the pass that met the event (part of it)
  std::function<void(World&)> between;  // after the first pass
  Json section = Json::object();
  // How many messages each address should have received at the SMTP server once all passes are
  // done.
  std::map<std::string, int> delivered;
  std::map<std::string, std::string> recorded;  // address -> result of its newest row
};

}  // namespace

// Each row must end with every inquirer answered at most once, and only when the rules at the
// moment of sending allow it, whatever happens halfway through the first pass.
TEST(AutoresponderAdversarial, NoInquiryIsAnsweredTwiceNorAgainstTheRules) {
  const std::string a = inquiry("a@client.localhost", "q1@client.localhost");
  const std::string b = inquiry("b@client.localhost", "q2@client.localhost");
  // Has a Date header but no Message-ID, so nothing in the mail itself gives a stable key, and it
  // must still be answered only once over three passes.
  const std::string no_id =
      "From: c@client.localhost\r\nSubject: 体験版\r\nDate: Mon, 6 Jan 2025 10:00:00 +0900\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n体験版をください\r\n";
  std::vector<ReplySequence> rows;
  {
    ReplySequence q;
    q.name = "suppression added while the reply waits";
    q.mails = {a, b};
    q.event = [] {
      auto s = models::session_scope();
      // Added as the second reply waits, so that reply must be refused on a check made after the
      // wait.
      safety::add_suppression(s, "email", "b@client.localhost", "", "reply");
      s.commit();
    };
    q.delivered = {{"a@client.localhost", 1}, {"b@client.localhost", 0}};
    q.recorded = {{"a@client.localhost", "sent"}, {"b@client.localhost", "skipped"}};
    rows.push_back(q);
  }
  {
    ReplySequence q;
    q.name = "emergency stop while the reply waits, cleared later";
    q.mails = {a, b};
    // The stop stops the rest of the first pass; after it is cleared in `between`, a later pass
    // answers the second inquirer once.
    q.event = [] { store_emergency_stop(true); };
    q.first_error = "緊急停止中のため自動返信を行いません";
    q.between = [](World&) { store_emergency_stop(false); };
    q.delivered = {{"a@client.localhost", 1}, {"b@client.localhost", 1}};
    q.recorded = {{"a@client.localhost", "sent"}, {"b@client.localhost", "sent"}};
    rows.push_back(q);
  }
  {
    ReplySequence q;
    q.name = "mode switched to dry_run mid-pass";
    q.mails = {a, b};
    // Later passes read the stored mode, so they run dry and the second inquirer is only recorded
    // as `dry_run`.
    q.event = [] { store_setting("mode", "dry_run"); };
    q.first_error = "テスト送信のみ（dry_run）";
    q.delivered = {{"a@client.localhost", 1}, {"b@client.localhost", 0}};
    q.recorded = {{"a@client.localhost", "sent"}, {"b@client.localhost", "dry_run"}};
    rows.push_back(q);
  }
  {
    ReplySequence q;
    q.name = "database error mid-pass, then another pass";
    q.mails = {a, b};
    // The throw leaves through the hook; the second inquirer is then answered by a later pass,
    // exactly once.
    q.event = [] { throw std::runtime_error("database is locked"); };
    q.first_error = "database is locked";
    q.delivered = {{"a@client.localhost", 1}, {"b@client.localhost", 1}};
    q.recorded = {{"a@client.localhost", "sent"}, {"b@client.localhost", "sent"}};
    rows.push_back(q);
  }
  {
    ReplySequence q;
    q.name = "the server's acceptance lost: unknown, never again, counted for cooling-off and the cap";
    // The server stores the message but its acceptance is lost. The first reply then has to count
    // as unknown: it is not sent again, it blocks the same inquirer's second request by
    // cooling-off, and it uses up the limit of 1 that would let the other inquirer through.
    q.smtp_args = {"--drop-data"};
    q.mails = {a};
    q.at = 0;
    q.section = {{"daily_limit", 1}};
    q.between = [](World& w) {
      // The same inquirer asks again, and somebody else asks too.
      w.dovecot.deliver(inquiry("a@client.localhost", "q3@client.localhost"));
      w.dovecot.deliver(inquiry("d@client.localhost", "q4@client.localhost"));
    };
    q.delivered = {{"a@client.localhost", 1}, {"d@client.localhost", 0}};
    q.recorded = {{"a@client.localhost", "skipped"}};
    rows.push_back(q);
  }
  {
    ReplySequence q;
    q.name = "a mail without Message-ID over two passes";
    q.mails = {no_id};
    q.at = 0;
    q.delivered = {{"c@client.localhost", 1}};
    q.recorded = {{"c@client.localhost", "sent"}};
    rows.push_back(q);
  }

  for (const auto& q : rows) {
    SCOPED_TRACE(q.name);
    // A fresh World per row, so the mailbox, database, stored settings and SMTP counts never carry
    // over between rows.
    World w(true, q.smtp_args);
    for (const auto& m : q.mails) w.dovecot.deliver(m);
    std::string error;
    {
      // The hook lives only for the first pass; closing this scope removes it before `between` and
      // the later passes.
      ReplyHooks hooks(q.at, q.event);
      // The error may come back in the result or escape as an exception, depending on where the
      // event hits; both end up in `error`.
      try {
        error = autoresponder::run_once(settings(q.section), real()).error;
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // The expected text only has to be contained in the error, since the pass may add wording
    // around it.
    if (!q.first_error.empty()) EXPECT_NE(error.find(q.first_error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
    if (q.between) q.between(w);
    // Later passes as the product runs them: in the mode stored now.
    for (int pass = 0; pass < 2; ++pass) {
      autoresponder::RunOptions o;
      auto s = models::session_scope();
      o.dry_run = app_settings::load(s).mode == app_settings::Mode::DryRun;
      // The session is closed before the pass, so this read does not keep a session of its own
      // open while the pass runs.
      s.close();
      EXPECT_EQ(autoresponder::run_once(settings(q.section), o).error, "");
    }
    const auto got = w.received();
    for (const auto& [to, n] : q.delivered) {
      const auto it = got.find(to);
      // An address the server never stored a message for counts as 0.
      EXPECT_EQ(it == got.end() ? 0 : it->second, n) << to;
    }
    std::map<std::string, std::string> newest;
    // Rows come in id order, so later rows overwrite earlier ones and the newest row per address
    // wins; an absent address reads back as an empty string.
    for (const auto& row : w.rows()) newest[row.to_address.value_or("")] = row.result.value_or("");
    for (const auto& [to, result] : q.recorded) EXPECT_EQ(newest[to], result) << to;
    // Every reply that arrived is on record as sent or unknown.
    for (const auto& [to, n] : got) {
      int on_record = 0;
      for (const auto& row : w.rows())
        on_record += row.to_address == to && (row.result == "sent" || row.result == "unknown");
      EXPECT_EQ(on_record, n) << to;
    }
    // A one-line summary per row of what each address received, for reading in the test output.
    std::cout << "[adversarial] autoresponder: " << q.name << ":";
    for (const auto& [to, n] : got) std::cout << " " << to << "=" << n;
    std::cout << "\n";
  }
}

TEST(AutoresponderAdversarial, ACoolingOffBelowOneDayIsRefused) {
  // The validator throws `InvalidArgument`, and `run_once` reports the same rule as an error
  // before it checks any mail.
  EXPECT_THROW(autoresponder::validate_section({{"cooldown_days", 0}}), InvalidArgument);
  World w;
  w.dovecot.deliver(inquiry("a@client.localhost", "z1@client.localhost"));
  const auto r = autoresponder::run_once(settings({{"cooldown_days", 0}}), real());
  EXPECT_EQ(r.error, "再返信までの日数は1以上の整数で指定してください");
  EXPECT_EQ(r.checked, 0);
}
