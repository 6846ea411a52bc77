// One SMTP submission over libcurl: libcurl connects (plain, STARTTLS or implicit TLS, with
// certificate and host-name verification) and greets; the login and the envelope are our own
// few commands over the same connection, so every reply code and text is ours to report and
// a server that offers no AUTH can be refused before anything is sent.
#pragma once
#include <string>
#include <vector>

namespace voramo::smtp {

enum class Tls {
  None,      // plain text all the way
  StartTls,  // plain connection upgraded with STARTTLS
  Implicit,  // TLS from the first byte (smtps)
};

struct Request {
  std::string host;
  int port = 587;
  Tls tls = Tls::StartTls;
  // With StartTls: go on in plain text when the server does not offer STARTTLS.
  bool starttls_optional = false;
  std::string username;
  std::string password;  // a login happens when this is not empty; never logged
  // With a password: go on without logging in when the server offers no AUTH.
  bool auth_optional = false;
  long timeout_seconds = 30;  // connecting, and each exchange
  // The wait for the reply to the end of the message. Servers may run their content checks
  // before answering, and a reply lost here leaves the delivery uncertain, so it is long.
  long final_reply_timeout_seconds = 600;
  std::string helo_name;      // EHLO argument; "localhost" when empty
  std::string ca_file;        // extra trust anchors (PEM); the system store when empty
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string message;  // the whole message, CRLF line ends
};

struct Outcome {
  bool ok = false;
  // On failure: the kind of failure ("SMTPAuthenticationError", "SMTPRecipientsRefused",
  // "SMTPSenderRefused", "SMTPDataError", "TimeoutError", "ConnectionRefusedError", "gaierror",
  // "SSLError", ...) and its message, which carries the reply code and text when a reply caused it.
  std::string kind;
  std::string message;
  int reply_code = 0;
  bool tls = false;               // the message travelled encrypted
  bool starttls_skipped = false;  // STARTTLS was wanted but not offered
  bool auth_skipped = false;      // a login was wanted but no AUTH was offered
  std::vector<std::string> capabilities;  // of the last EHLO, without the "250" prefixes
  std::vector<std::string> refused;       // recipients refused while others were accepted
  // The whole message and its end marker went out but no reply to it came back (time-out,
  // dropped connection): the server may have accepted it. Such a send must never be repeated.
  bool uncertain = false;

  std::string error() const { return kind + ": " + message; }
};

// Never throws for network or protocol failures; they come back in the outcome.
Outcome send(const Request& request);

}  // namespace voramo::smtp
