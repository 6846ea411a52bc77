// Shared helpers of the test programs: temporary folders, environment, a running server.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/db.h"
#include "platform/json.h"
#include "platform/process.h"

namespace voramo::testing {

// The tests' own folder (fixtures, helper scripts) and the server program of this build. Only
// paths.cpp knows them, so no other test unit depends on where the checkout lies.
const std::filesystem::path& tests_dir();
const std::string& server_bin();

// A fresh folder under the system's temporary directory, removed at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets environment keys for its lifetime and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> values);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points the process's database at a fresh file and creates the tables.
class Postgres;

// The database of a test: a SQLite file, or, when the test program runs with
// VORAMO_TEST_BACKEND=postgresql (the suites that run against both), a database of its own on a
// PostgreSQL server started for the program.
// A loopback port that nothing listens on now (for a server a test starts).
int free_port();

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  // The SQLite file (empty on PostgreSQL).
  std::string path() const;
  // Its address, for DATABASE_URL.
  const std::string& url() const { return url_; }
  static bool on_postgresql();

 private:
  TempDir dir_;
  std::string url_;
  std::optional<ScopedEnv> env_;
};

// When the tests run on PostgreSQL, the address of a new, empty database there; else "".
std::string new_postgresql_database();

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  Json json() const;
};

// A real voramo-server process on a free loopback port with its own data, log and evidence
// folders; stopped (SIGTERM) at the end of its scope.
class ServerProcess {
 public:
  explicit ServerProcess(std::map<std::string, std::optional<std::string>> env = {}, const TempDir* reuse = nullptr);
  ~ServerProcess();
  int port() const { return port_; }
  std::string base_url() const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path log_file() const { return root_ / "logs" / "app.log"; }
  std::string read_log() const;
  process::Child& child() { return child_; }
  int stop();

  // The PostgreSQL database the server keeps its records in, when the tests run on one;
  // else empty (the records are in data/voramo.db under root()).
  const std::string& database_url() const { return database_url_; }

  HttpReply get(const std::string& path, const std::map<std::string, std::string>& headers = {});
  HttpReply send(const std::string& method, const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers = {});
  HttpReply post_json(const std::string& path, const Json& body) { return send("POST", path, json::dumps(body)); }
  HttpReply put_json(const std::string& path, const Json& body) { return send("PUT", path, json::dumps(body)); }

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path root_;
  process::Child child_;
  int port_ = 0;
  std::string database_url_;
};

// A server process's records, read and written directly, on whichever database it uses. SQL
// in SQLite's words with `?` placeholders, as the system's own (see db::Statement).
class ServerDatabase {
 public:
  explicit ServerDatabase(const ServerProcess& server);
  db::Statement prepare(const std::string& sql);
  // Without values, `sql` may hold several statements.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {});
  // One INSERT that leaves the key to the table; the key of its row.
  long long insert(const std::string& sql, const std::vector<db::Value>& params = {});
  // The first column of the first row (a count), 0 without rows.
  long long count(const std::string& sql, const std::vector<db::Value>& params = {});
  // The first column of every row, NULL as "".
  std::vector<std::string> column(const std::string& sql, const std::vector<db::Value>& params = {});

 private:
  std::optional<sqlite::Connection> lite_;
  std::optional<pg::Connection> team_;
};

// A test environment for programs that run the system in this process: the data, log and
// evidence folders in a temporary folder (removed at the end), no console log, and a credential
// store that holds nothing. Register it with ::testing::AddGlobalTestEnvironment.
::testing::Environment* in_process_environment();

// Polls `ready` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Live direct children of this process (a Chromium left behind would be one).
int child_processes();

}  // namespace voramo::testing
