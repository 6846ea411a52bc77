// A read-only IMAP4rev1 session over libcurl: libcurl connects (TLS from the first byte with
// certificate and host-name verification, or plain text) and logs in; the folder is opened with
// EXAMINE and mails are fetched with BODY.PEEK[], our own commands on the same connection, so
// that nothing in the mailbox is ever marked as read.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace voramo::imap {

struct Options {
  std::string host;
  int port = 993;
  bool tls = true;  // TLS from the start; false: plain text (STARTTLS is then required off loopback)
  std::string username;
  std::string password;  // never logged
  std::string ca_file;   // extra trust anchors (PEM); the system store when empty
  long connect_timeout_seconds = 15;
  // Longest silence while waiting for one reply; a reply that keeps arriving (a large mail)
  // may take longer, up to reply_limit_seconds in all.
  long reply_timeout_seconds = 30;
  long reply_limit_seconds = 300;
};

// A failure of the session. `kind` names it ("TimeoutError", "ConnectionRefusedError",
// "SSLError", "LoginError", "gaierror", "IMAPError", ...); the message never holds the password.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// One tagged reply: its status ("OK", "NO", "BAD") and the untagged lines before it, each with
// the literals it carried in order (a "{n}" in the line marks where each one stood).
struct Untagged {
  std::string line;
  std::vector<std::string> literals;
};
struct Reply {
  std::string status;
  std::string text;
  std::vector<Untagged> untagged;
  bool ok() const { return status == "OK"; }
};

// What EXAMINE reports about a folder (RFC 3501 6.3.2, 7.1): UIDs are only comparable between
// two sessions while UIDVALIDITY stays the same.
struct FolderStatus {
  uint32_t uidvalidity = 0;  // 0 when the server named none
  uint32_t uidnext = 0;      // 0 when the server named none
  uint32_t exists = 0;
};

// (uid, raw bytes) of fetched mails, in the server's order.
using Fetched = std::vector<std::pair<uint32_t, std::string>>;

// A UID set for a command ("3:5,9"), from UIDs in any order.
std::string uid_set(std::vector<uint32_t> uids);
// A date as IMAP writes it for SEARCH SINCE ("16-Dec-2026"), from "YYYY-MM-DD...".
std::string search_date(const std::string& ymd);

// A folder name as an IMAP astring: modified UTF-7 for non-ASCII, quoted. Throws Error for
// control characters (they could end the command).
std::string quote_mailbox(const std::string& utf8_name);

class Session {
 public:
  // Connects and logs in; throws Error.
  explicit Session(const Options& options);
  ~Session();  // logs out (errors ignored) and closes
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the folder read-only. False when the server refuses it.
  bool examine(const std::string& folder);
  // The same, with what the server said about the folder; nullopt when it refuses it.
  std::optional<FolderStatus> examine_status(const std::string& folder);
  // UIDs matching the criteria ("UNSEEN"), in the server's order; empty when refused.
  std::vector<uint32_t> uid_search(const std::string& criteria);
  // The whole raw mail without setting \Seen; empty when refused or absent.
  std::string fetch_peek(uint32_t uid);
  // Several mails in one command without setting \Seen, each cut after `max_bytes` (a partial
  // fetch keeps a huge attachment out of memory); absent UIDs are left out.
  Fetched fetch_peek_many(const std::vector<uint32_t>& uids, size_t max_bytes);
  // The Message-ID field of each mail (raw "Message-ID: <...>" text), without setting \Seen.
  Fetched fetch_message_ids(const std::vector<uint32_t>& uids);
  // Flags of a mail as the server reports them (for checks).
  std::vector<std::string> flags(uint32_t uid);
  void logout();

  // One raw command (the tag is added); throws Error on connection failures.
  Reply command(const std::string& text);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace voramo::imap
