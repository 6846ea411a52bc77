// A real IMAP server for tests: Debian's Dovecot started on a loopback port with a throw-away
// configuration, passwd-file and Maildir under a temporary folder (no system service), plain
// text or TLS with a given certificate. Mails are delivered by writing them into the Maildir.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace voramo::testing {

class Dovecot {
 public:
  struct Tls {
    std::string cert, key;
  };
  explicit Dovecot(std::optional<Tls> tls = std::nullopt, std::string password = PASSWORD);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int port() const { return port_; }
  static constexpr const char* USER = "sales";
  static constexpr const char* PASSWORD = "inbox-pass-7";

  // Puts a mail into a folder (INBOX or another, created when missing): unread, or read when
  // `seen`. Returns its file name stem.
  std::string deliver(const std::string& raw, bool seen = false, const std::string& folder = "INBOX");
  // Stem -> Maildir flags ("S" for read) of every mail of the folder, read from the Maildir itself.
  std::map<std::string, std::string> flags(const std::string& folder = "INBOX") const;
  // Deletes the folder and creates it again, as another mail program would (IMAP DELETE and
  // CREATE): its mails are gone and it gets a new UIDVALIDITY.
  void recreate(const std::string& folder);
  // The environment keys that point the application at this server.
  std::map<std::string, std::optional<std::string>> env() const;
  std::string log() const;

 private:
  std::filesystem::path folder_dir(const std::string& folder) const;

  TempDir dir_;
  std::string password_;
  process::Child child_;
  int port_ = 0;
  int counter_ = 0;
  unsigned mail_uid_ = 0, mail_gid_ = 0;
};

}  // namespace voramo::testing
