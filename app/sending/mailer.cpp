/*
 * Builds one plain-text message from the current settings and, when a real send is allowed, hands
 * it to the SMTP client, turning every outcome into a MailResult. send_email runs its checks in a
 * fixed order: the recipient test, then the dry-run gate, then the SMTP settings check, and only
 * then the connection. The dry-run gate still builds the message, so a dry run reports the
 * Message-ID the mail would have had. A reply lost after the whole message went out becomes
 * "unknown" and permanent, so that mail is never sent twice; other failures are judged permanent
 * or not from their error text. smtp_test takes the same path but checks only the recipient's
 * format.
 */
#include "app/sending/mailer.h"

#include <unistd.h>

#include <random>

#include "app/base/config.h"
#include "app/base/app_settings.h"
#include "app/messages/disclosure.h"
#include "app/base/errors.h"
#include "app/rules/limits.h"
#include "app/base/logging.h"
#include "app/rules/safety.h"
#include "platform/mime.h"
#include "platform/smtp.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace voramo::mailer {

namespace {

const logging::Logger& log() { return logging::get_logger("mailer"); }

// Keeps the List-Unsubscribe line well inside the 998-byte limit of a header line.

std::string message_id_domain(const std::string& sender_email) {
  if (sender_email.empty() || sender_email.back() == '@') return "localhost";
  const size_t at = sender_email.rfind('@');
  return at == std::string::npos ? sender_email : sender_email.substr(at + 1);
}

std::string new_message_id(const std::string& sender_email) {
  // Each thread has one generator, seeded once from random_device with the process id mixed into
  // the upper 32 bits, so different threads and processes draw different sequences.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Microseconds, process id and a 64-bit random number together keep two ids apart even when both
  // are built in the same microsecond by one process.
  return "<" + std::to_string(micros) + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + "@" +
         mime::header_safe(message_id_domain(sender_email)) + ">";
}

// Only a relay on this machine may go without STARTTLS or without a login.
bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

std::string local_host_name() {
  char buf[256] = {0};
  // gethostname gets one byte less than the buffer, so the zeroed last byte ends the string even
  // when the name is cut short. A failure or an empty name gives "localhost".
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

// The recipient test: the reason when the address must not be written to.
std::optional<std::string> refusal(const std::string& recipient, bool allow_any_recipient) {
  // Operator-owned addresses need only match the address pattern after trimming and lower-casing.
  // Every other address goes through the corporate-address rule, whose reason is passed on
  // unchanged.
  if (allow_any_recipient) {
    if (mail_address::regex().full_match(text::lower(text::trim(recipient)))) return std::nullopt;
    return std::string("メールアドレス形式が不正");
  }
  auto [allowed, reason] = safety::is_corporate_email(std::string_view(recipient));
  if (allowed) return std::nullopt;
  return reason;
}

// Every failure still carries sent_at, so the time the attempt ended can be recorded.
MailResult failed(std::string error, std::string error_ja, bool permanent, const std::string& account) {
  MailResult r;
  r.ok = false;
  r.result = "failed";
  r.error = std::move(error);
  r.error_ja = std::move(error_ja);
  r.permanent = permanent;
  r.account = account;
  r.sent_at = clock::utcnow();
  return r;
}

}  // namespace

Json MailResult::as_dict() const {
  Json d = Json::object();
  d["ok"] = ok;
  d["result"] = result;
  d["message_id"] = message_id;
  d["error"] = error;
  d["error_ja"] = error_ja;
  d["account"] = account;
  d["sent_at"] = sent_at ? Json(clock::db_time(*sent_at)) : Json();
  d["permanent"] = permanent;
  return d;
}

Message build_message(const std::string& recipient, const std::string& subject, const std::string& body,
                      const std::optional<std::string>& unsubscribe_mailto, const std::string& unsubscribe_url) {
  const auto settings = config::get_settings();
  Message m;
  // From and To are trimmed and passed through header_safe once here. The same cleaned strings
  // serve as header values, as the SMTP envelope addresses and as the source of the Message-ID
  // domain.
  m.from_address = mime::header_safe(text::trim(settings->sender_email));
  m.to_address = mime::header_safe(text::trim(recipient));
  m.message_id = new_message_id(m.from_address);

  const std::string unsubscribe = disclosure::unsubscribe_address(unsubscribe_mailto);
  const std::string url = text::trim(unsubscribe_url);
  std::vector<std::string> unsubscribe_routes;
  // When both routes exist, the https route is listed before the mailto one. With neither route,
  // no List-Unsubscribe header is written at all.
  if (app_settings::valid_unsubscribe_url(url)) unsubscribe_routes.push_back("<" + url + ">");
  if (!unsubscribe.empty()) unsubscribe_routes.push_back("<mailto:" + unsubscribe + "?subject=unsubscribe>");

  // The body is made valid UTF-8 and given CRLF line ends before the transfer encoding is chosen,
  // so that the choice is based on the exact text that will be encoded.
  const std::string plain = mime::to_crlf(text::utf8_sanitize(body));
  const mime::TransferEncoding encoding = mime::choose_encoding(plain);

  mime::Message msg;
  msg.headers.emplace_back("From", mime::format_address(text::utf8_sanitize(settings->sender_name), m.from_address));
  msg.headers.emplace_back("To", m.to_address);
  msg.headers.emplace_back("Subject", mime::encode_header_text(text::utf8_sanitize(subject)));
  msg.headers.emplace_back("Date", mime::rfc5322_date(std::chrono::system_clock::now()));
  msg.headers.emplace_back("Message-ID", m.message_id);
  if (!text::trim(settings->reply_to).empty())
    msg.headers.emplace_back("Reply-To", mime::header_safe(text::trim(settings->reply_to)));
  if (!unsubscribe_routes.empty()) msg.headers.emplace_back("List-Unsubscribe", text::join(unsubscribe_routes, ", "));
  // One-click unsubscribing (RFC 8058) is defined only for an https address.
  if (app_settings::valid_unsubscribe_url(url)) msg.headers.emplace_back("List-Unsubscribe-Post", "List-Unsubscribe=One-Click");
  msg.headers.emplace_back("Auto-Submitted", "auto-generated");
  msg.headers.emplace_back("Content-Type", "text/plain; charset=\"utf-8\"");
  msg.headers.emplace_back("Content-Transfer-Encoding", mime::encoding_name(encoding));
  msg.headers.emplace_back("MIME-Version", "1.0");
  msg.body = mime::encode_body(plain, encoding);
  m.text = msg.serialize();
  return m;
}

MailResult send_email(const std::string& recipient, const std::string& subject, const std::string& body,
                      const SendOptions& options) {
  const auto settings = config::get_settings();
  const std::string account = settings->sender_email;

  // The recipient test runs before the dry-run gate, so a refused address fails even in a dry run.
  // It is marked permanent because retrying the same address cannot change the verdict.
  if (auto reason = refusal(recipient, options.allow_any_recipient)) {
    return failed("invalid recipient: " + *reason, "宛先を送信対象にできません: " + *reason, true, account);
  }

  // Either flag on its own keeps the send dry. Neither SMTP settings nor a connection are needed
  // on this path.
  if (options.dry_run || !options.allow_send) {
    const Message m = build_message(recipient, subject, body, std::nullopt, options.unsubscribe_url);
    log().info("dry_run: 送信は行いません（宛先=%s 件名=%s）", recipient, subject);
    MailResult r;
    r.ok = true;
    r.result = "dry_run";
    r.message_id = m.message_id;
    r.account = account;
    r.sent_at = clock::utcnow();
    return r;
  }

  const Json status = config::smtp_config_status();
  // An incomplete configuration throws instead of returning a failed result. The error lists the
  // missing keys when there are any; otherwise it gives the reported problems joined together.
  if (!status.value("configured", false)) {
    std::vector<std::string> missing, problems;
    for (const auto& k : status["missing"]) missing.push_back(k.get<std::string>());
    for (const auto& p : status["problems"]) problems.push_back(p.get<std::string>());
    throw SmtpNotConfigured(missing.empty() ? text::join(problems, "。")
                                            : "SMTP 設定が不足しています: " + text::join(missing, "、"));
  }

  const Message m = build_message(recipient, subject, body, std::nullopt, options.unsubscribe_url);
  smtp::Request req;
  req.host = settings->smtp_host;
  req.port = static_cast<int>(settings->smtp_port);
  // Implicit TLS wins when both flags are set; with neither flag the connection stays plain.
  req.tls = settings->smtp_use_ssl ? smtp::Tls::Implicit : settings->smtp_use_tls ? smtp::Tls::StartTls : smtp::Tls::None;
  req.starttls_optional = is_local_host(settings->smtp_host);
  req.auth_optional = is_local_host(settings->smtp_host);
  // An office relay without a login is sent to as it is; no user name or password goes out.
  if (!settings->smtp_no_auth) {
    req.username = settings->smtp_username;
    req.password = settings->smtp_password();
  }
  // An absent timeout or a timeout of 0 falls back to the smtp_timeout setting.
  req.timeout_seconds = options.timeout && *options.timeout != 0 ? *options.timeout : settings->smtp_timeout;
  req.helo_name = local_host_name();
  req.mail_from = m.from_address;
  req.recipients = {m.to_address};
  req.message = m.text;

  smtp::Outcome out;
  // Any exception from the SMTP client becomes a failed outcome with its error kind, so the only
  // exception send_email lets out is the missing-settings one above.
  try {
    out = smtp::send(req);
  } catch (const std::exception& e) {
    out.ok = false;
    out.kind = error_kind(e);
    out.message = e.what();
  }
  if (out.starttls_skipped) log().info("ローカルSMTPのためSTARTTLSなしで継続します");
  if (out.auth_skipped) log().info("ローカルSMTPのため認証なしで継続します");

  if (!out.ok && out.uncertain) {
    // The message went out whole; only the server's acceptance is missing. Repeating the send
    // could deliver a second copy, so the outcome stays open and is never retried.
    log().warning("メール送信結果が不明です（宛先=%s）: %s", recipient, out.kind);
    MailResult r;
    r.result = "unknown";
    r.message_id = m.message_id;
    r.error = out.error();
    r.error_ja = UNCERTAIN_TEXT;
    r.permanent = true;
    r.account = account;
    r.sent_at = clock::utcnow();
    return r;
  }
  if (!out.ok) {
    log().warning("メール送信失敗: %s", out.kind);
    const std::string error = out.error();
    // The raw error text decides both the Japanese wording and whether a retry could help.
    return failed(error, safety::humanize_error(error), safety::is_permanent_error(error), account);
  }

  log().info("メール送信成功（宛先=%s）", recipient);
  MailResult r;
  r.ok = true;
  r.result = "success";
  r.message_id = m.message_id;
  r.account = account;
  r.sent_at = clock::utcnow();
  return r;
}

MailResult smtp_test(const std::string& recipient) {
  SendOptions o;
  o.dry_run = false;
  o.allow_send = true;
  o.allow_any_recipient = true;
  return send_email(recipient, SMTP_TEST_SUBJECT, SMTP_TEST_BODY, o);
}

}  // namespace voramo::mailer
