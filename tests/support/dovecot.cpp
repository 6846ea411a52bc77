/*
 * Runs a throw-away Dovecot IMAP server for a test. The constructor lays out a Maildir, a
 * passwd-file and a config under the temporary folder, then chooses the mail and login users from
 * whether the process is root. It then starts dovecot in the foreground and waits until its port
 * accepts connections. deliver and flags work straight on the Maildir files, so they do not depend
 * on the server; recreate talks IMAP to it. counter_ makes each delivered file's stem differ
 * within one instance.
 */
#include "support/dovecot.h"

#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/imap.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace voramo::testing {

namespace {

// Readiness probe: true only when a TCP connect to the loopback port succeeds; the socket is
// closed either way.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Falls back to the numeric uid when there is no passwd entry, e.g. uid 1234 gives "1234".
std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

}  // namespace

Dovecot::Dovecot(std::optional<Tls> tls, std::string password) : password_(std::move(password)) {
  const fs::path root = dir_.path();
  // Dovecot's own processes run as other users when we are root: they must reach the folders.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* d : {"run", "run/state", "mail", "mail/sales", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"})
    fs::create_directories(root / d);

  // Filled below and written into the config, so both branches must set all three names.
  std::string internal_user, internal_group, login_user;
  if (::geteuid() == 0) {
    // Dovecot refuses to serve mail as root: the package's own users take those roles.
    const passwd* dv = ::getpwnam("dovecot");
    if (!dv) throw std::runtime_error("the dovecot user is missing (install dovecot-imapd)");
    mail_uid_ = dv->pw_uid;
    mail_gid_ = dv->pw_gid;
    internal_user = internal_group = "dovecot";
    login_user = "dovenull";
    for (const char* d : {"mail", "mail/sales", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"})
      if (::chown((root / d).c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("chown failed");
  } else {
    // Without root, the current user takes every role and owns the mail, so no chown is needed.
    mail_uid_ = ::getuid();
    mail_gid_ = ::getgid();
    internal_user = login_user = user_name(::getuid());
    const group* gr = ::getgrgid(::getgid());
    internal_group = gr ? gr->gr_name : std::to_string(::getgid());  // Dovecot wants the name
  }

  // The port goes into the config file, so it is chosen before dovecot starts.
  port_ = free_port();
  // One line, "sales:{PLAIN}" followed by the password, which the passdb below reads with
  // scheme=PLAIN.
  std::ofstream(root / "passwd") << USER << ":{PLAIN}" << password_ << "\n";
  std::ostringstream conf;
  conf << "base_dir = " << (root / "run").string() << "\n"
       << "state_dir = " << (root / "run/state").string() << "\n"
       << "log_path = " << (root / "dovecot.log").string() << "\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login\n"
       << "default_internal_user = " << internal_user << "\n"
       << "default_internal_group = " << internal_group << "\n"
       << "default_login_user = " << login_user << "\n"
       << "first_valid_uid = 1\n"
       << "mail_location = maildir:" << (root / "mail/%u").string() << "\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (root / "passwd").string()
       << "\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << mail_uid_ << " gid=" << mail_gid_
       << " home=" << (root / "mail/%u").string() << "\n}\n"
       << "service anvil {\n  chroot =\n}\n";
  // Without root there is no chroot for the login process.
  const std::string login_chroot = ::geteuid() == 0 ? "" : "  chroot =\n";
  // With TLS only the imaps listener uses port_ and the plain imap listener is turned off with
  // port 0; without TLS it is the other way round.
  if (tls) {
    conf << "ssl = required\nssl_cert = <" << tls->cert << "\nssl_key = <" << tls->key << "\n"
         << "service imap-login {\n" << login_chroot << "  inet_listener imap {\n    port = 0\n  }\n"
         << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << port_ << "\n    ssl = yes\n  }\n}\n";
  } else {
    conf << "ssl = no\n"
         << "service imap-login {\n" << login_chroot << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << port_ << "\n  }\n"
         << "  inet_listener imaps {\n    port = 0\n  }\n}\n";
  }
  std::ofstream(root / "dovecot.conf") << conf.str();

  process::Options o;
  o.argv = {"/usr/sbin/dovecot", "-F", "-c", (root / "dovecot.conf").string()};
  o.capture_stdout = true;
  o.merge_stderr = true;
  child_ = process::spawn(o);
  // The wait ends early if the child exits, and the second running() check turns that exit into a
  // failure carrying the child's output and the Dovecot log.
  if (!eventually([&] { return accepts(port_) || !child_.running(); }, std::chrono::seconds(20)) || !child_.running())
    throw std::runtime_error("Dovecot did not start: " + child_.read_stdout(std::chrono::milliseconds(200)) + log());
}

Dovecot::~Dovecot() { child_.terminate(std::chrono::milliseconds(3000)); }

fs::path Dovecot::folder_dir(const std::string& folder) const {
  // Maildir++: INBOX is the root, other folders are ".Name" beside its new/cur/tmp.
  if (folder == "INBOX") return dir_.path() / "mail/sales";
  // On disk the name is in modified UTF-7, as IMAP writes it (without the quotes).
  const std::string quoted = imap::quote_mailbox(folder);
  // Drops the first and last character of the quoted name, so a folder whose quoted form is
  // "\"Archive\"" lands in mail/sales/.Archive.
  return dir_.path() / "mail/sales" / ("." + quoted.substr(1, quoted.size() - 2));
}

std::string Dovecot::deliver(const std::string& raw, bool seen, const std::string& folder) {
  ++counter_;
  const fs::path dir = folder_dir(folder);
  // An empty entry stands for the folder itself, so a missing folder is created along with its
  // new, cur and tmp directories.
  for (const char* d : {"", "new", "cur", "tmp"}) {
    const fs::path sub = d[0] ? dir / d : dir;
    if (fs::exists(sub)) continue;
    fs::create_directories(sub);
    // Under root each new directory goes to the dovecot user, or the server could not write into
    // it.
    if (::geteuid() == 0 && ::chown(sub.c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("chown failed");
  }
  // Counter 3 gives "1700000003.M3.voramo"; stems repeat across instances, since each counter
  // starts at 0.
  const std::string stem = std::to_string(1700000000 + counter_) + ".M" + std::to_string(counter_) + ".voramo";
  // Read mails go to cur with the ":2,S" info suffix; unread ones go to new with no suffix.
  const fs::path p = seen ? dir / "cur" / (stem + ":2,S") : dir / "new" / stem;
  {
    // The inner block closes the file, so the whole mail is written before chown and before the
    // stem is returned.
    std::ofstream f(p, std::ios::binary);
    f << raw;
  }
  if (::geteuid() == 0 && ::chown(p.c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("chown failed");
  return stem;
}

std::map<std::string, std::string> Dovecot::flags(const std::string& folder) const {
  std::map<std::string, std::string> out;
  for (const char* d : {"new", "cur"}) {
    if (!fs::exists(folder_dir(folder) / d)) continue;
    for (const auto& e : fs::directory_iterator(folder_dir(folder) / d)) {
      const std::string name = e.path().filename().string();
      const size_t colon = name.find(":2,");
      // The key is the name up to its first ':', and the value is what follows ":2,", or "" when
      // the name has no ":2,". For example, "1700000003.M3.voramo:2,S" maps that stem to "S".
      out[name.substr(0, name.find(':'))] = colon == std::string::npos ? "" : name.substr(colon + 3);
    }
  }
  return out;
}

std::map<std::string, std::optional<std::string>> Dovecot::env() const {
  return {{"IMAP_HOST", "127.0.0.1"},
          {"IMAP_PORT", std::to_string(port_)},
          {"IMAP_USERNAME", USER},
          {"IMAP_PASSWORD", password_},
          {"IMAP_USE_SSL", "false"},
          {"IMAP_FOLDER", std::nullopt}};
}

// Logs in over plain text with the instance's user and password. Because || short-circuits, CREATE
// runs only after DELETE succeeds, and either failure throws with the log attached.
void Dovecot::recreate(const std::string& folder) {
  imap::Options o;
  o.host = "127.0.0.1";
  o.port = port_;
  o.tls = false;
  o.username = USER;
  o.password = password_;
  imap::Session session(o);
  const std::string name = imap::quote_mailbox(folder);
  if (!session.command("DELETE " + name).ok() || !session.command("CREATE " + name).ok())
    throw std::runtime_error("the folder could not be recreated: " + log());
}

// Reads the whole log file as it stands at the moment of the call.
std::string Dovecot::log() const { return read_file(dir_.path() / "dovecot.log"); }

}  // namespace voramo::testing
