// A real PostgreSQL for tests: Debian's server binaries, a throw-away cluster made by initdb in
// a temporary folder and started on a loopback port (no system service). Password login only,
// as a team's server would ask; when the tests run as root the server runs as the package's
// "postgres" user, since PostgreSQL refuses to run as root.
#pragma once
#include <string>

#include "platform/process.h"
#include "support/test_support.h"

namespace voramo::testing {

class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  static constexpr const char* USER = "voramo";
  static constexpr const char* PASSWORD = "team-db-pass-3";

  int port() const { return port_; }
  // The address of database `db`, with the password in it when `with_password`.
  std::string url(const std::string& db, bool with_password = true) const;
  // Creates an empty database and returns its address.
  std::string create_database(const std::string& db);
  std::string log() const;
  // Stops the server now (as when it becomes unreachable).
  void stop();

 private:
  TempDir dir_;
  process::Child child_;
  process::Child watchdog_;
  int port_ = 0;
};

}  // namespace voramo::testing
