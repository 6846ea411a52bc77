/*
 * Wraps libpq in RAII objects that throw on failure. Connection opens the session with fixed
 * defaults. exec runs scripts without parameters. query rewrites `?` placeholders with
 * numbered_placeholders, sends each bound value as text and returns a Result that owns the
 * PGresult and frees it once. Both calls report failures through throw_result, which takes the
 * SQLSTATE and message from the result, or from the connection when there is none. Result::get
 * chooses the Value alternative by the column's type code.
 */
#include "platform/pg.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace voramo::pg {

namespace {

// Type codes of the integer and floating types (pg_type.oid; fixed since the first releases).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// libpq messages end in a line feed; trailing line feeds and blanks are cut so the text fits a
// one-line message. A null pointer gives an empty string.
std::string trimmed_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// With no result, or a result whose message is empty, the connection's own message is used.
// connection_lost reflects the connection status after the failure, not the statement itself.
[[noreturn]] void throw_result(pg_conn* conn, const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string message = trimmed_message(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  throw Error(state ? state : "", message.empty() ? trimmed_message(PQerrorMessage(conn)) : message,
              PQstatus(conn) != CONNECTION_OK);
}

std::string as_text(const Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return std::get<std::string>(v);
}

}  // namespace

// A moved-from Result holds null and frees nothing.
Result::~Result() {
  if (r_) PQclear(r_);
}

int Result::rows() const { return PQntuples(r_); }
int Result::columns() const { return PQnfields(r_); }
std::string Result::column_name(int c) const { return PQfname(r_, c); }
bool Result::is_null(int row, int c) const { return PQgetisnull(r_, row, c) != 0; }

std::string Result::text(int row, int c) const {
  return std::string(PQgetvalue(r_, row, c), static_cast<size_t>(PQgetlength(r_, row, c)));
}

// Null gives the monostate alternative. Results are asked for in text form, so numbers are parsed
// from their text.
Value Result::get(int row, int c) const {
  if (is_null(row, c)) return {};
  const char* v = PQgetvalue(r_, row, c);
  switch (PQftype(r_, c)) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return std::strtoll(v, nullptr, 10);
    case kNumeric:
      // A sum of integers comes back as a numeric without a fraction: still an integer.
      if (!std::strpbrk(v, ".eEN")) return std::strtoll(v, nullptr, 10);
      // Example: "12.50" has a point and becomes 12.5. "NaN" is caught by the N and parsed by
      // strtod. "12" took the branch above and stays an integer.
      return std::strtod(v, nullptr);
    case kFloat4:
    case kFloat8:
      return std::strtod(v, nullptr);
    default:
      return text(row, c);
  }
}

// Commands that report no count (CREATE TABLE) give an empty string here, and that yields 0.
long long Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

// The trailing 1 (expand_dbname) makes the url in dbname a full connection string. Its settings
// come after the defaults and so replace them. The value pointers point into url and password,
// which outlive the call.
Connection::Connection(const std::string& url, const std::string& password) {
  // The address's own connect_timeout and password, when it has them, are read after these.
  std::vector<const char*> keys{"connect_timeout", "application_name"}, values{"10", "voramo"};
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  // Both arrays end in a null key and a null value, which is the terminator libpq looks for.
  keys.insert(keys.end(), {"dbname", nullptr});
  values.insert(values.end(), {url.c_str(), nullptr});
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn_) throw Error("", "out of memory", true);
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = trimmed_message(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("", message, true);
  }
  // Notices ("relation already exists, skipping") are not this program's output.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

// A session left inside a transaction, or inside a failed one, is not idle and so is not handed
// out again.
bool Connection::healthy() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

// With several statements, PQexec stops at the first error and returns only the last result. The
// empty-query status lets a script of only blanks or comments pass.
void Connection::exec(std::string_view sql) {
  PGresult* r = PQexec(conn_, std::string(sql).c_str());
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    // guard frees the result while the exception unwinds; throw_result has already copied the
    // message out before throwing.
    Result guard(r);
    throw_result(conn_, r);
  }
  PQclear(r);
}

Result Connection::query(std::string_view sql, const std::vector<Value>& params) {
  const std::string text = numbered_placeholders(sql);
  std::vector<std::string> held;
  // held is reserved to full size so push_back never reallocates: values points into its strings,
  // and moving a short string would change its address. Types are left to the server (null types
  // array), and the final 0 asks for text results.
  held.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (std::holds_alternative<std::monostate>(p)) {
      values.push_back(nullptr);
      continue;
    }
    held.push_back(as_text(p));
    values.push_back(held.back().c_str());
  }
  PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Result guard(r);
    throw_result(conn_, r);
  }
  return Result(r);
}

// Scans once, copies quoted text and comments unchanged and numbers every other `?` from 1.
// Example: "a = ? and b = '?' -- ?\n and c = ?" becomes "a = $1 and b = '?' -- ?\n and c = $2". An
// unclosed quote or comment runs to the end of the text.
std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted string or name, to its closing quote (a doubled quote inside reopens it).
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Only the two URI schemes count; a keyword string such as "host=db dbname=x" gives false.
bool is_url(std::string_view url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string redacted(std::string_view url) {
  std::string out(url);
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?", start);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the parameters after '?'.
  const size_t query = out.find('?');
  // Only a "password=" that begins a parameter (right after '?' or '&') is masked, so "xpassword="
  // is left alone. The value runs to the next '&' or the end: "?sslmode=require&password=pw" ends
  // in "password=***".
  for (size_t p = query == std::string::npos ? std::string::npos : out.find("password=", query); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    if (out[p - 1] != '?' && out[p - 1] != '&') continue;
    const size_t from = p + 9;
    const size_t to = out.find('&', from);
    out.replace(from, (to == std::string::npos ? out.size() : to) - from, "***");
  }
  return out;
}

}  // namespace voramo::pg
