/*
 * Runs SQL either through a lite_ backend, when one is set, or as a query on a pg connection, and
 * translates SQL for PostgreSQL. On the pg path, bind() stores parameters by position, the first
 * step() runs the query, and later steps walk its rows. The getters then convert the current row's
 * values. postgresql_sql() rewrites a few words outside quoted text, and writes() judges whether a
 * statement may change data from its first word.
 */
#include "platform/db.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace voramo::db {

Statement::Statement(pg::Connection& conn, std::string sql) : pg_(&conn), sql_(std::move(sql)) {}

Statement& Statement::bind(int index, const Value& value) {
  if (lite_) {
    lite_->bind(index, value);
    return *this;
  }
  // Indexes are 1-based. Binding index 3 first grows params_ to three, leaving slots 1 and 2 as
  // default Values.
  if (index < 1) throw std::out_of_range("parameter index");
  if (params_.size() < static_cast<size_t>(index)) params_.resize(static_cast<size_t>(index));
  params_[static_cast<size_t>(index) - 1] = value;
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
  return *this;
}

bool Statement::step() {
  if (lite_) return lite_->step();
  // The query runs only on the first step after construction or reset(), so binds made after that
  // take effect only once reset() is called.
  if (!result_) {
    result_.emplace(pg_->query(sql_, params_));
    row_ = -1;
  }
  // row_ starts at -1, so the first step lands on row 0. A result with no rows returns false at
  // once.
  return ++row_ < result_->rows();
}

void Statement::reset() {
  if (lite_) {
    lite_->reset();
    return;
  }
  result_.reset();
  row_ = -1;
}

int Statement::column_count() const { return lite_ ? lite_->column_count() : result_ ? result_->columns() : 0; }
std::string Statement::column_name(int i) const { return lite_ ? lite_->column_name(i) : result_->column_name(i); }
bool Statement::is_null(int i) const { return lite_ ? lite_->is_null(i) : result_->is_null(row_, i); }

long long Statement::get_int(int i) const {
  if (lite_) return lite_->get_int(i);
  const Value v = result_->get(row_, i);
  if (const auto* n = std::get_if<long long>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
  // Text converts only up to its first non-digit: "12abc" gives 12 and "abc" gives 0.
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Statement::get_double(int i) const {
  if (lite_) return lite_->get_double(i);
  const Value v = result_->get(row_, i);
  if (const auto* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Statement::get_text(int i) const {
  if (lite_) return lite_->get_text(i);
  // A NULL reads as empty text rather than as a converted value.
  if (result_->is_null(row_, i)) return "";
  const Value v = result_->get(row_, i);
  if (const auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return result_->text(row_, i);
}

Value Statement::get(int i) const { return lite_ ? lite_->get(i) : result_->get(row_, i); }

// Only the pg path sets result_, so with lite_ set this returns 0.
long long Statement::changes() const { return result_ ? result_->affected() : 0; }

namespace {

// Compares case-insensitively against an uppercase word and requires non-identifier characters on
// both sides. A word ending in '(' needs no boundary after it, so "ifnull(x" matches IFNULL( while
// "LIKELY" does not match LIKE.
bool word_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  const bool starts = i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
  const size_t end = i + word.size();
  const bool ends = word.back() == '(' || end == s.size() ||
                    !(std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_');
  return starts && ends;
}

}  // namespace

std::string postgresql_sql(std::string_view sql) {
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"IFNULL(", "COALESCE("}, {"INSTR(", "strpos("}, {"LIKE", "ILIKE"}};
  std::string out;
  out.reserve(sql.size() + 8);
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // quoted text and names stay as written
      // An unclosed quote copies the rest as written. A doubled quote closes and reopens, so its
      // text still stays unchanged.
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    bool replaced = false;
    for (const auto& [from, to] : words) {
      if (word_at(sql, i, from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    // At a position inside an identifier, such as the L of "NOTLIKE", word_at fails on the
    // preceding letter, and the character is copied.
    if (!replaced) out += sql[i++];
  }
  return out;
}

bool writes(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  // Empty SQL, or SQL starting with any other word, counts as a write.
  for (std::string_view w : {"SELECT", "WITH", "VALUES", "EXPLAIN", "SHOW"})
    if (word_at(sql, i, w)) return false;
  return true;
}

}  // namespace voramo::db
