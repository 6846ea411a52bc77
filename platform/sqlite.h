// A thin RAII layer over the SQLite C API: connections, prepared statements, bound values.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace voramo::sqlite {

using Value = std::variant<std::monostate, long long, double, std::string>;

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  bool is_constraint() const { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }
  bool is_busy() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }

 private:
  int code_;
};

class Connection;

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // A statement of the connection's cache (see Connection::prepare): on destruction it is
  // reset and handed back instead of finalized.
  Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, const Value& value);
  Statement& bind_all(const std::vector<Value>& values);
  // Runs one step; true when a row is available.
  bool step();
  void reset();
  // True when the statement never writes to the database.
  bool read_only() const;

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  long long get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  Value get(int i) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Connection* owner_ = nullptr;
  std::string sql_;
};

class Connection {
 public:
  // Opens (and creates) the database file; throws Error when it cannot be opened.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(std::string_view sql);
  // Statements are kept once prepared (up to kMaxCached texts) and reused when the same text
  // is prepared again: parsing and planning a statement over a wide table costs more than
  // running it.
  Statement prepare(std::string_view sql);
  long long last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  // Waits up to `ms` for a lock held by another connection, polling in growing steps (SQLite's
  // own handler).
  void busy_timeout(int ms);
  // Waits up to `limit` for a lock held by another connection, polling in short even steps:
  // SQLite's own handler sleeps up to 100 ms between tries, so a waiter keeps losing the lock
  // to connections that ask for it between its tries.
  void wait_when_busy(std::chrono::milliseconds limit);
  // Called after each commit in WAL mode with the pages the log now holds, once the write lock
  // is released. Setting it turns SQLite's own checkpoint after commits off for this
  // connection: the callback decides when the log is copied back.
  void on_wal_commit(std::function<void(int pages)> callback);
  // Whether each commit waits until the log is on the disk (PRAGMA synchronous FULL) or lets
  // the system write it later (NORMAL: in WAL mode a crash of the process loses nothing, a
  // power cut may undo the last commits). Outside transactions only.
  void flush_commits(bool full);
  sqlite3* raw() { return db_; }

 private:
  friend class Statement;
  static constexpr size_t kMaxCached = 64;
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_limit_{0};
  std::chrono::steady_clock::time_point busy_since_;  // when the current wait began
  std::function<void(int)> on_wal_commit_;
  int synchronous_ = -1;  // as last set by flush_commits; -1 the database's default
  std::unordered_map<std::string, sqlite3_stmt*> cached_;  // idle, reset statements by text
};

[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view context);

}  // namespace voramo::sqlite
