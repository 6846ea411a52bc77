// One mailbox pass over 200 unread mails in a real Dovecot: reading them over IMAP (BODY.PEEK),
// parsing, deciding which are replies to our mails, and recording the decisions. Prints its
// figures (a timing program, not Google Benchmark).
//
//   inbox_bench [mails]     (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/inbox/autoresponder.h"
#include "app/base/config.h"
#include "app/inbox/inbox.h"
#include "app/base/models.h"
#include "bench/bench_dirs.h"
#include "support/dovecot.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A realistic mix: opt-out replies, ordinary replies, bounces, out-of-office, inquiries, others.
std::string bench_mail(int i) {
  const std::string ours = "<s" + std::to_string(i % 100) + "@sender.localhost>";
  const std::string from = "contact" + std::to_string(i % 100) + "@client" + std::to_string(i % 100) + ".localhost";
  const std::string padding(2000, 'x');
  switch (i % 5) {
    case 0:
      return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: <b" + std::to_string(i) + "@c>\r\nIn-Reply-To: " + ours +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n今後のご連絡は不要です。\r\n\r\n> " + padding + "\r\n";
    case 1:
      return "From: MAILER-DAEMON@mx.localhost\r\nSubject: Undelivered\r\nMessage-ID: <b" + std::to_string(i) +
             "@mx>\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=B\r\n\r\n--B\r\n"
             "Content-Type: text/plain\r\n\r\nfailed\r\n--B\r\nContent-Type: message/delivery-status\r\n\r\n"
             "Reporting-MTA: dns; mx\r\n\r\nFinal-Recipient: rfc822; " + from +
             "\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--B\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: " +
             ours + "\r\n\r\n--B--\r\n";
    case 2:
      return "From: " + from + "\r\nSubject: 自動返信: 不在\r\nAuto-Submitted: auto-replied\r\nMessage-ID: <b" +
             std::to_string(i) + "@c>\r\nIn-Reply-To: " + ours + "\r\n\r\n不在です\r\n";
    case 3:
      return "From: person" + std::to_string(i) + "@else.localhost\r\nSubject: 体験版について\r\nMessage-ID: <b" +
             std::to_string(i) + "@e>\r\nContent-Type: multipart/alternative; boundary=Q\r\n\r\n--Q\r\n"
             "Content-Type: text/html; charset=utf-8\r\n\r\n<p>体験版を試したい</p>" + padding + "\r\n--Q--\r\n";
    default:
      return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: <b" + std::to_string(i) + "@c>\r\nReferences: " + ours +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n詳しい資料をお送りください。\r\n" + padding + "\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  bench::TempAppDirs dirs;
  ::setenv("DATABASE_URL", ("sqlite:///" + (dirs.root() / "bench.db").string()).c_str(), 1);
  config::reload_settings();
  models::init_db();
  {
    auto s = models::session_scope();
    inbox::ensure_schema(s);
    for (int i = 0; i < 100; ++i)
      s.exec("INSERT INTO send_results (method, destination, subject, message_id, result, dry_run, sent_at) "
             "VALUES ('email', ?, 'ご提案', ?, 'success', 0, ?)",
             {"contact" + std::to_string(i) + "@client" + std::to_string(i) + ".localhost",
              "<s" + std::to_string(i) + "@sender.localhost>", clock::utcnow_text()});
    s.commit();
  }
  voramo::testing::Dovecot dovecot;
  for (int i = 0; i < n; ++i) dovecot.deliver(bench_mail(i));
  for (const auto& [k, v] : dovecot.env()) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }

  const auto config = autoresponder::load_mailbox_config();
  auto t = Clock::now();
  const auto mails = autoresponder::fetch_unseen(config, static_cast<size_t>(n));
  const double fetch = seconds_since(t);
  t = Clock::now();
  const auto result = inbox::process(mails);
  const double process = seconds_since(t);
  t = Clock::now();
  const auto again = inbox::check_mailbox();
  const double second = seconds_since(t);

  std::printf("inbox pass over %d unread mails (Dovecot on loopback)\n", n);
  std::printf("  IMAP read + parse:            %8.3f s (%zu mails)\n", fetch, mails.size());
  std::printf("  classify + record:            %8.3f s (opt-outs %lld, bounces %lld, auto-replies %lld)\n", process,
              result.opt_outs, result.bounces, result.auto_replies);
  std::printf("  one whole pass:               %8.3f s\n", fetch + process);
  std::printf("  second pass (all recorded):   %8.3f s (already %lld)\n", second, again.already);
  return 0;
}
