// A statement of either database the records can live in: this desktop's SQLite file or a
// PostgreSQL database a team shares. The same calls for both (bind, step, get); SQL is written
// once, in SQLite's words with `?` placeholders, and said in PostgreSQL's where they differ
// (postgresql_sql, the one place that knows the differences).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
#include "platform/sqlite.h"

namespace voramo::db {

using Value = sqlite::Value;

class Statement {
 public:
  explicit Statement(sqlite::Statement st) : lite_(std::move(st)) {}
  // Runs on `conn` when first stepped, with the values bound until then.
  Statement(pg::Connection& conn, std::string sql);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, const Value& value);
  Statement& bind_all(const std::vector<Value>& values);
  // True when a row is available.
  bool step();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  long long get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  Value get(int i) const;
  // Rows the statement changed (after it ran).
  long long changes() const;

 private:
  std::optional<sqlite::Statement> lite_;
  pg::Connection* pg_ = nullptr;
  std::string sql_;
  std::vector<Value> params_;
  std::optional<pg::Result> result_;
  int row_ = -1;
};

// The statement in PostgreSQL's words: IFNULL as COALESCE, instr as strpos, LIKE as ILIKE
// (SQLite's LIKE ignores case).
std::string postgresql_sql(std::string_view sql);
// Whether the statement may change the database (by its first word).
bool writes(std::string_view sql);

}  // namespace voramo::db
