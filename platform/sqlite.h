// A thin RAII layer over the SQLite C API: connections, prepared statements, bound values.
#pragma once
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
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
};

class Connection {
 public:
  // Opens (and creates) the database file; throws Error when it cannot be opened.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  long long last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  void busy_timeout(int ms);
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view context);

}  // namespace voramo::sqlite
