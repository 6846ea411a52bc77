// The reply check over a mailbox of 5,000 mails in a real Dovecot: the first check (the recent
// days read by date, then every mail fetched with BODY.PEEK, parsed, tied to our sends, classed
// and recorded), in the bounded passes the application makes and in one unbounded pass, then
// the incremental checks that read only what arrived since. Prints its figures (a timing
// program, not Google Benchmark).
//
//   inbox_bench [mails]     (default 5000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/inbox/inbox.h"
#include "bench/bench_dirs.h"
#include "support/dovecot.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A realistic mix: replies of every class, opt-outs, bounces, out-of-office, and mail that has
// nothing to do with our sends (the bulk of a sales office's mailbox).
std::string bench_mail(int i) {
  const std::string n = std::to_string(i % 100);
  const std::string ours = "<s" + n + "@sender.localhost>";
  const std::string from = "contact" + n + "@client" + n + ".localhost";
  const std::string id = "<b" + std::to_string(i) + "@bench>";
  const std::string padding(2000, 'x');
  const std::string text = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  switch (i % 8) {
    case 0:
      return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: " + id + "\r\nIn-Reply-To: " + ours + text +
             "今後のご連絡は不要です。\r\n\r\n> " + padding + "\r\n";
    case 1:
      return "From: MAILER-DAEMON@mx.localhost (Mail Delivery System)\r\nSubject: Undelivered Mail Returned to Sender\r\n"
             "Message-ID: " + id + text + "This is the mail system.\r\n\r\n<" + from +
             ">: host mx said: 550 5.1.1 User unknown\r\n\r\n--- original message ---\r\nMessage-ID: " + ours + "\r\n";
    case 2:
      return "From: " + from + "\r\nSubject: 自動返信: 不在\r\nAuto-Submitted: auto-replied\r\nMessage-ID: " + id +
             "\r\nIn-Reply-To: " + ours + text + "12月28日まで不在にしております。1月5日より順次対応いたします。\r\n";
    case 3:
      return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: " + id + "\r\nReferences: " + ours + text +
             "詳しい資料をお送りください。来週お話を伺えますか。\r\n" + padding + "\r\n";
    case 4:
      return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: " + id + "\r\nIn-Reply-To: " + ours + text +
             "今回は見送らせていただきます。\r\n";
    default:
      return "From: person" + std::to_string(i) + "@else.localhost\r\nSubject: 打ち合わせの件\r\nMessage-ID: " + id +
             "\r\nContent-Type: multipart/alternative; boundary=Q\r\n\r\n--Q\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
             "<p>来週の打ち合わせの件です。</p>" + padding + "\r\n--Q--\r\n";
  }
}

void print_pass(const char* what, double seconds, const inbox::CheckResult& r) {
  std::printf("  %-40s %8.3f s  (read %lld, replies %lld, opt-outs %lld, bounces %lld, not ours %lld, left %lld)\n", what,
              seconds, r.checked, r.replies, r.opt_outs, r.bounces, r.not_ours, r.remaining);
}

void reset_database(const bench::TempAppDirs& dirs, const std::string& name) {
  ::setenv("DATABASE_URL", ("sqlite:///" + (dirs.root() / name).string()).c_str(), 1);
  config::reload_settings();
  models::reset_engine();
  models::init_db();
  auto s = models::session_scope();
  for (int i = 0; i < 100; ++i)
    s.exec("INSERT INTO send_results (method, destination, subject, message_id, result, dry_run, sent_at) "
           "VALUES ('email', ?, 'ご提案', ?, 'success', 0, ?)",
           {"contact" + std::to_string(i) + "@client" + std::to_string(i) + ".localhost",
            "<s" + std::to_string(i) + "@sender.localhost>", clock::utcnow_text()});
  s.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  bench::TempAppDirs dirs;
  voramo::testing::Dovecot dovecot;
  for (int i = 0; i < n; ++i) dovecot.deliver(bench_mail(i), i % 3 == 0);  // a third read already
  for (const auto& [k, v] : dovecot.env()) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  std::printf("reply check over a mailbox of %d mails (Dovecot on loopback, a third already read)\n", n);

  // As the application runs it: passes of at most CHECK_LIMIT mails until the mailbox is read.
  reset_database(dirs, "bounded.db");
  inbox::CheckOptions bounded;
  bounded.process.second_opinion = false;
  auto t = Clock::now();
  auto r = inbox::check_mailbox(bounded);
  print_pass("first check, first pass (bounded)", seconds_since(t), r);
  int passes = 1;
  const auto all = Clock::now();
  while (r.remaining > 0 && r.error.empty() && passes < 1000) {
    r = inbox::check_mailbox(bounded);
    ++passes;
  }
  std::printf("  %-40s %8.3f s  (%d passes in all)\n", "the further passes until all is read", seconds_since(all), passes);

  // One unbounded first check over the whole mailbox.
  reset_database(dirs, "unbounded.db");
  inbox::CheckOptions whole = bounded;
  whole.limit = static_cast<size_t>(n) + 10;
  t = Clock::now();
  r = inbox::check_mailbox(whole);
  const double first = seconds_since(t);
  print_pass("first check, one pass over all", first, r);
  std::printf("  %-40s %8.3f ms\n", "  per mail", first * 1000.0 / std::max<long long>(1, r.checked));

  t = Clock::now();
  r = inbox::check_mailbox(whole);
  print_pass("incremental check, nothing new", seconds_since(t), r);

  for (int i = 0; i < 50; ++i) dovecot.deliver(bench_mail(n + i));
  t = Clock::now();
  r = inbox::check_mailbox(whole);
  print_pass("incremental check, 50 new mails", seconds_since(t), r);
  return 0;
}
