/*
 * Starts the Python SMTP test server as a child process, parses mail files into JSON with the same
 * script, and builds TLS certificates by running openssl. The server's first stdout line gives its
 * port. Every later query reads events.log or the message files in the server's own folder, so
 * each call sees whatever the server has written by then. Certificates are made on the first call
 * to certificates() and reused for the rest of the program.
 */
#include "support/smtp_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace voramo::testing {

namespace {

const char* PYTHON = "/usr/bin/python3";  // Debian's, where aiosmtpd is installed

// One script serves both modes: "serve" runs the server and "parse" turns a message file into
// JSON.
std::string script() { return voramo::testing::tests_dir().string() + "/support/smtp_server.py"; }

// When the file does not exist yet, nothing is extracted and the result is an empty string, so
// events() then returns no events.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// stderr is merged into the captured output so the exception carries openssl's own complaint; each
// run may take up to 60 seconds.
void run_or_throw(std::vector<std::string> argv) {
  process::Options o;
  o.argv = std::move(argv);
  o.capture_stdout = true;
  o.merge_stderr = true;
  const auto r = process::run(o, std::chrono::seconds(60));
  if (r.status != 0) throw std::runtime_error(o.argv[0] + " failed: " + r.output);
}

}  // namespace

// dir_ is declared before child_, so the folder exists before the child is spawned and is removed
// only after the child has been handled.
SmtpServer::SmtpServer(std::vector<std::string> args) {
  process::Options o;
  o.argv = {PYTHON, script(), "serve", "--dir", dir_.str()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.capture_stdout = true;
  child_ = process::spawn(o);
  // The script must print "READY <port>" within 20 seconds; otherwise the constructor throws and
  // no object exists.
  const auto line = child_.read_line(std::chrono::seconds(20));
  if (!line || !text::starts_with(*line, "READY ")) throw std::runtime_error("SMTP test server did not start");
  long long port = 0;
  // substr(6) skips the six characters of "READY ", so "READY 2525" yields 2525.
  text::parse_int(line->substr(6), port);
  port_ = static_cast<int>(port);
}

// The destructor body runs before the members are destroyed, so the server is stopped (2 seconds
// allowed) before its folder is deleted.
SmtpServer::~SmtpServer() { child_.terminate(std::chrono::milliseconds(2000)); }

std::vector<std::string> SmtpServer::events() const {
  std::vector<std::string> out;
  // Empty pieces are dropped, including the one after the log's trailing newline.
  for (auto& line : text::split(read_file(dir_.path() / "events.log"), "\n"))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Prefix match: "RCPT" matches any RCPT line whatever its argument.
bool SmtpServer::saw(const std::string& prefix) const {
  for (const auto& e : events())
    if (text::starts_with(e, prefix)) return true;
  return false;
}

size_t SmtpServer::connections() const {
  size_t n = 0;
  // Only exact "CONNECT" lines count; the bool comparison adds 0 or 1.
  for (const auto& e : events()) n += e == "CONNECT";
  return n;
}

fs::path SmtpServer::message(int n) const {
  const fs::path p = dir_.path() / ("message-" + std::to_string(n) + ".eml");
  // Polls for up to 10 seconds, then returns the path whether or not the file has appeared.
  eventually([&] { return fs::exists(p); }, std::chrono::seconds(10));
  return p;
}

// Only stdout is captured, so a failing script's stderr does not reach the exception message.
Json parse_message(const fs::path& file) {
  process::Options o;
  o.argv = {PYTHON, script(), "parse", file.string()};
  o.capture_stdout = true;
  const auto r = process::run(o, std::chrono::seconds(30));
  if (r.status != 0) throw std::runtime_error("parse failed: " + r.output);
  return json::loads(r.output, Json());
}

// The ofstream is a temporary, so it is flushed and closed at the end of its statement, before the
// parser reads the file; the folder lives until the parse returns.
Json parse_message_text(const std::string& text) {
  TempDir d;
  const fs::path p = d.path() / "m.eml";
  std::ofstream(p, std::ios::binary) << text;
  return parse_message(p);
}

// Names compare case-insensitively, so "subject" finds "Subject"; the first match wins.
std::string header(const Json& parsed, const std::string& name) {
  for (const auto& h : parsed["headers"])
    if (text::lower_ascii(h["name"].get<std::string>()) == text::lower_ascii(name)) return h["decoded"];
  return {};
}

// Names come in file order, repeats included.
std::vector<std::string> header_names(const Json& parsed) {
  std::vector<std::string> out;
  for (const auto& h : parsed["headers"]) out.push_back(h["name"]);
  return out;
}

const Certificates& certificates() {
  // The static pointer is initialised once, even with concurrent callers; the object is never
  // deleted, so its folder stays for the whole program.
  static const Certificates* certs = [] {
    auto* c = new Certificates();
    const std::string d = c->dir.str();
    // Appended to each "req": a new unencrypted P-256 key.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    c->self_signed_cert = d + "/self.pem";
    c->self_signed_key = d + "/self.key";
    run_or_throw(with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c->self_signed_key, "-out",
                       c->self_signed_cert},
                      ec));
    c->ca_cert = d + "/ca.pem";
    // The CA key stays in the folder and is used only to sign the leaf below.
    run_or_throw(with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=Voramo Test CA", "-keyout", d + "/ca.key",
                       "-out", c->ca_cert},
                      ec));
    c->leaf_key = d + "/leaf.key";
    c->leaf_cert = d + "/leaf.pem";
    run_or_throw(with({"openssl", "req", "-subj", "/CN=localhost", "-keyout", c->leaf_key, "-out", d + "/leaf.csr"}, ec));
    // "x509 -req" takes the leaf's SAN from this extension file.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // -CAcreateserial writes the serial file next to the CA certificate on first use.
    run_or_throw({"openssl", "x509", "-req", "-days", "2", "-in", d + "/leaf.csr", "-CA", c->ca_cert, "-CAkey",
                  d + "/ca.key", "-CAcreateserial", "-extfile", d + "/ext.cnf", "-out", c->leaf_cert});
    return c;
  }();
  return *certs;
}

int closed_port() {
  // Bind and close: the kernel does not hand the same ephemeral port out again at once.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port; getsockname then reports it.
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace voramo::testing
