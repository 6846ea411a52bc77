/*
 * Wraps SQLite handles so that each one is released by its owner. A Connection opens the database
 * and keeps idle prepared statements keyed by their SQL text. A Statement either finalizes its
 * handle or, when it came from Connection::prepare, hands it back to that cache on destruction.
 * Failures of open, prepare, bind, step and exec become an Error carrying SQLite's extended result
 * code.
 */
#include "platform/sqlite.h"

#include <thread>

namespace voramo::sqlite {

// Uses the connection's message when a handle exists, since it describes the last failure on it.
// Without a handle, only the generic text for `rc` is available. Error masks the low byte of the
// code to get the primary class.
void throw_error(sqlite3* db, int rc, std::string_view context) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(db ? sqlite3_extended_errcode(db) : rc, std::string(context) + ": " + msg);
}

// This statement has no owner, so the destructor finalizes it instead of caching it.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_error(db, rc, "prepare");
}

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql)
    : db_(owner->raw()), stmt_(stmt), owner_(owner), sql_(std::move(sql)) {}

Statement::~Statement() {
  if (!stmt_) return;
  if (owner_)
    owner_->give_back(std::move(sql_), stmt_);
  else
    sqlite3_finalize(stmt_);
}

// The moved-from object keeps owner_, but its null stmt_ makes its destructor do nothing, so the
// handle is given back or finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owner_(other.owner_), sql_(std::move(other.sql_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<long long>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may die right after binding. The
    // explicit length keeps embedded NUL bytes.
    rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc, "step");
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings makes a reused statement start with every parameter NULL instead of the
  // last call's values.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }
bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
long long Statement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::get_text(int i) const {
  // The text is fetched before its byte count, the order SQLite needs for the count to match. A
  // NULL column gives a null pointer and so an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Value Statement::get(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return get_int(i);
    case SQLITE_FLOAT:
      return get_double(i);
    // Both SQLITE_TEXT and SQLITE_BLOB come back as strings.
    default:
      return get_text(i);
  }
}

namespace {
// Done once, before SQLite initialises itself with the first connection. By default SQLite keeps
// allocation statistics under one process-wide mutex, so every allocation of every connection
// (and this build allocates for each small value) queues on it; nothing here reads them.
void configure_library() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused harmlessly if SQLite is already initialised
    return true;
  }();
  (void)done;
}
}  // namespace

Connection::Connection(const std::string& path) {
  configure_library();
  // FULLMUTEX lets SQLite serialize calls made on this handle from several threads. URI lets
  // `path` carry file: options.
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                     SQLITE_OPEN_URI,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open may still allocate a handle, which must be closed once its message has been
    // copied.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, "open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  std::string key(sql);
  // A hit removes the handle from the map while it is lent out, so preparing the same text again
  // meanwhile compiles a second handle rather than sharing one.
  if (auto it = cached_.find(key); it != cached_.end()) {
    sqlite3_stmt* stmt = it->second;
    cached_.erase(it);
    return Statement(this, stmt, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc, "prepare");
  return Statement(this, stmt, std::move(key));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // A second handle for a text that is already cached, or one past kMaxCached entries, is
  // finalized instead of kept.
  if (cached_.size() >= kMaxCached || cached_.count(sql)) {
    sqlite3_finalize(stmt);
    return;
  }
  cached_.emplace(std::move(sql), stmt);
}

void Connection::exec(std::string_view sql) {
  char* err = nullptr;
  // Copied because sqlite3_exec needs a NUL-terminated string, which a string_view does not
  // promise. The text may hold several statements separated by semicolons.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(sqlite3_extended_errcode(db_), "exec: " + msg);
  }
}

long long Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Connection::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Connection::wait_when_busy(std::chrono::milliseconds limit) {
  busy_limit_ = limit;
  sqlite3_busy_handler(
      db_,
      [](void* self, int tries) -> int {
        // SQLite restarts `tries` at 0 for each new wait, so the start time is taken then.
        // Returning 0 once `limit` has passed makes the blocked call fail with SQLITE_BUSY. Sleeps
        // last 250 µs for 20 tries, then 2 ms, so a 100 ms limit allows about 20 short and 47 long
        // tries.
        auto& c = *static_cast<Connection*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0) c.busy_since_ = now;
        if (now - c.busy_since_ >= c.busy_limit_) return 0;
        std::this_thread::sleep_for(tries < 20 ? std::chrono::microseconds(250) : std::chrono::microseconds(2000));
        return 1;
      },
      this);
}

void Connection::flush_commits(bool full) {
  const int wanted = full ? 2 : 1;
  if (synchronous_ == wanted) return;
  exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  synchronous_ = wanted;
}

void Connection::on_wal_commit(std::function<void(int pages)> callback) {
  on_wal_commit_ = std::move(callback);
  // The hook holds `this`, so the Connection must outlive its registration. Returning SQLITE_OK
  // reports no error to the committing call.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) -> int {
        static_cast<Connection*>(self)->on_wal_commit_(pages);
        return SQLITE_OK;
      },
      this);
}

}  // namespace voramo::sqlite
