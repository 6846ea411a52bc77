// Timing of the mailer: build_message for a typical Japanese sales mail, and one complete
// SMTP send (connect, EHLO, MAIL, RCPT, DATA, QUIT) to a relay on loopback (aiosmtpd).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/config.h"
#include "app/sending/mailer.h"
#include "platform/process.h"
#include "platform/text.h"

using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

// Converts the time since t0 to milliseconds as a double, so sub-millisecond sends keep their
// fraction.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the vector by value, so the sort does not reorder the caller's samples. The index is
// p·(n−1) rounded down: with 50 sends, p=0.5 gives index 24 and p=0.9 gives index 44.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The directory name includes the process id, so runs going on at the same time do not share
  // data, logs or the relay's folder.
  const fs::path root = fs::temp_directory_path() / ("voramo-mail-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KELVARO_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("KELVARO_LOG_DIR", (root / "logs").c_str(), 1);
  ::setenv("KELVARO_EVIDENCE_DIR", (root / "evidence").c_str(), 1);
  ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);

  process::Options o;
  // The helper script is started in its "serve" mode and writes what it receives under root/smtp.
  // That folder is created before the spawn, although it appears on the next line.
  o.argv = {"/usr/bin/python3", std::string(VORAMO_TESTS_DIR) + "/support/smtp_server.py", "serve", "--dir",
            (root / "smtp").string()};
  fs::create_directories(root / "smtp");
  o.capture_stdout = true;
  process::Child server = process::spawn(o);
  // The relay reports "READY <port>" on stdout. The wait is capped at 20 s, and the six characters
  // of "READY " are stripped later to get the port.
  const auto ready = server.read_line(std::chrono::seconds(20));
  if (!ready || !text::starts_with(*ready, "READY ")) {
    std::fprintf(stderr, "SMTP server did not start\n");
    return 1;
  }
  ::setenv("SMTP_HOST", "localhost", 1);
  ::setenv("SMTP_PORT", ready->substr(6).c_str(), 1);
  ::setenv("SMTP_USERNAME", "user", 1);
  ::setenv("SMTP_PASSWORD", "bench-password", 1);
  ::setenv("SENDER_EMAIL", "info@sender.localhost", 1);
  ::setenv("SENDER_NAME", "株式会社センダー 営業部 山田太郎", 1);
  ::setenv("REPLY_TO", "reply@sender.localhost", 1);
  // Settings are reloaded only after every variable above is set, so the mailer sees the loopback
  // relay and the sender fields.
  config::reload_settings();

  const std::string subject = "【ご提案】営業活動の効率化について — 株式会社アルファ様";
  std::string body = "株式会社アルファ\nご担当者様\n\n突然のご連絡失礼いたします。株式会社センダーの山田と申します。\n";
  // The length is counted in UTF-8 characters, not bytes, so the body ends up with at least 800
  // Japanese characters.
  while (text::utf8_length(body) < 800)
    body += "弊社は中小企業向けに、営業リストの作成から問い合わせ対応までを一貫して支援するサービスを提供しております。\n";

  // build_message
  const int builds = 20000;
  size_t bytes = 0;
  auto t0 = Clock::now();
  // std::clock measures this process's CPU time, next to the steady-clock wall time.
  const std::clock_t c0 = std::clock();
  // Summing the sizes uses each result, and it also gives the average message size printed below.
  for (int i = 0; i < builds; ++i) bytes += mailer::build_message("info@alpha.localhost", subject, body).text.size();
  const double build_ms = ms_since(t0);
  const double build_cpu_ms = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  // CPU time too: on a loaded machine the wall time mostly measures the other processes.
  std::printf("build_message: %d messages (%zu bytes each, %zu body characters): %.2f us/message wall, %.2f us/message CPU\n",
              builds, bytes / builds, text::utf8_length(body), build_ms * 1000.0 / builds,
              build_cpu_ms * 1000.0 / builds);

  // One complete send, repeated
  mailer::SendOptions real;
  real.dry_run = false;
  real.allow_send = true;
  // This first send is not timed, so connection setup and first-use costs stay out of the figures.
  if (!mailer::send_email("info@alpha.localhost", subject, body, real).ok) {  // warm-up
    std::fprintf(stderr, "send failed\n");
    return 1;
  }
  std::vector<double> sends;
  for (int i = 0; i < 50; ++i) {
    t0 = Clock::now();
    const auto r = mailer::send_email("info@alpha.localhost", subject, body, real);
    sends.push_back(ms_since(t0));
    // The check comes after the time is recorded, so a failed send stops the run and reports the
    // mailer's error text.
    if (!r.ok) {
      std::fprintf(stderr, "send failed: %s\n", r.error.c_str());
      return 1;
    }
  }
  double sum = 0;
  for (double v : sends) sum += v;
  std::printf("send_email to a loopback relay (aiosmtpd, plain): %zu sends, median %.2f ms, p90 %.2f ms, mean %.2f ms\n",
              sends.size(), percentile(sends, 0.5), percentile(sends, 0.9), sum / static_cast<double>(sends.size()));

  // Dry run: the same path without the connection
  t0 = Clock::now();
  // Default-constructed options are used as they are, and the results of these calls are ignored.
  mailer::SendOptions dry;
  for (int i = 0; i < 2000; ++i) mailer::send_email("info@alpha.localhost", subject, body, dry);
  std::printf("send_email dry run: %.2f us/call\n", ms_since(t0) * 1000.0 / 2000);

  // The relay is given up to 2 s to stop before the temporary tree is removed.
  server.terminate(std::chrono::milliseconds(2000));
  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
