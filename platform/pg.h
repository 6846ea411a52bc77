// A thin RAII layer over libpq: a connection to a PostgreSQL server, statements with bound
// values written with `?` placeholders as for SQLite, and their results.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct pg_conn;
struct pg_result;

namespace voramo::pg {

// The same alternatives as sqlite::Value: null, integer, real, text.
using Value = std::variant<std::monostate, long long, double, std::string>;

class Error : public std::runtime_error {
 public:
  Error(std::string sqlstate, const std::string& what, bool connection_lost = false)
      : std::runtime_error(what), sqlstate_(std::move(sqlstate)), connection_lost_(connection_lost) {}
  // The server's five-character error code ("23505"); empty when the server gave none.
  const std::string& sqlstate() const { return sqlstate_; }
  bool is_unique_violation() const { return sqlstate_ == "23505"; }
  // Any integrity rule: uniqueness, a reference, a value that may not be null.
  bool is_constraint() const { return sqlstate_.rfind("23", 0) == 0; }
  // The server cannot be reached, or the connection broke.
  bool connection_lost() const { return connection_lost_; }

 private:
  std::string sqlstate_;
  bool connection_lost_;
};

class Result {
 public:
  explicit Result(pg_result* r) : r_(r) {}
  ~Result();
  Result(Result&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;

  int rows() const;
  int columns() const;
  std::string column_name(int c) const;
  bool is_null(int row, int c) const;
  std::string text(int row, int c) const;
  // Integer columns as integers, floating ones as reals, everything else as text.
  Value get(int row, int c) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  long long affected() const;

 private:
  pg_result* r_;
};

class Connection {
 public:
  // `url` is a libpq address ("postgresql://user@host:5432/db?sslmode=require"); a password not
  // in it is `password`, else from PGPASSWORD or ~/.pgpass as for every libpq program. Throws Error when the
  // server cannot be reached or refuses; the message never holds the password.
  explicit Connection(const std::string& url, const std::string& password = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without parameters (several, separated by semicolons, are allowed).
  void exec(std::string_view sql);
  // Runs one statement with its `?` placeholders bound to `params` in order.
  Result query(std::string_view sql, const std::vector<Value>& params = {});
  // Connected, and outside any transaction: fit to be handed out again.
  bool healthy() const;
  pg_conn* raw() { return conn_; }

 private:
  pg_conn* conn_ = nullptr;
};

// `?` placeholders as PostgreSQL's `$1`, `$2`, ...; question marks inside quoted strings, quoted
// names and comments are left alone.
std::string numbered_placeholders(std::string_view sql);
// True for a PostgreSQL address (postgresql:// or postgres://).
bool is_url(std::string_view url);
// The address with its password, if any, replaced by "***", for messages and logs.
std::string redacted(std::string_view url);

}  // namespace voramo::pg
