/*
 * Implements the shared test helpers: unique temporary folders, scoped environment changes, a
 * per-test database, a spawned server process with HTTP helpers, and direct access to that
 * server's records. VORAMO_TEST_BACKEND selects SQLite or a PostgreSQL server shared by the whole
 * program. TestDatabase, ServerProcess and ServerDatabase all consult that choice. A ServerProcess
 * started again on the same root folder gets the same PostgreSQL database back, so ServerDatabase
 * reads what the server wrote. The in-process environment sets the data folders and an empty
 * credential store before the tests run.
 */
#include "support/test_support.h"

#include "support/postgres.h"

#include "platform/keyring.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/base/config.h"
#include "app/base/models.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace voramo::testing {

TempDir::TempDir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    // Names combine the process id with a random number; create_directory returns false for an
    // existing folder, so a collision is retried, up to 100 times.
    fs::path p = base / ("voramo-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

// saved_ records each key's value from before the change, or nullopt when it was unset; the
// destructor then restores it or removes the key again.
ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
  for (const auto& [k, v] : values) {
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialisation leaves sin_port at 0, so the kernel chooses the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool TestDatabase::on_postgresql() {
  const char* backend = std::getenv("VORAMO_TEST_BACKEND");
  // Only the exact value "postgresql" counts; unset or any other value means SQLite.
  return backend && std::string(backend) == "postgresql";
}

namespace {

// One PostgreSQL server for the program (each test case is a program of its own), a new
// database for each TestDatabase and each server process's folder.
std::string new_test_database() {
  // Function-local statics: the server starts on the first call and lives until the program exits;
  // the mutex keeps the counter unique, giving test_1, test_2 and so on.
  static Postgres server;
  static std::mutex mu;
  static int made = 0;
  std::lock_guard lock(mu);
  return server.create_database("test_" + std::to_string(++made));
}

// A server restarted on the same folder finds its records again.
std::string test_database_of(const std::filesystem::path& root) {
  static std::mutex mu;
  static std::map<std::string, std::string> urls;
  std::lock_guard lock(mu);
  // operator[] inserts an empty URL for a new root, which triggers the creation below; the same
  // root string later returns the same URL.
  auto& url = urls[root.string()];
  if (url.empty()) url = new_test_database();
  return url;
}

}  // namespace

std::string new_postgresql_database() { return TestDatabase::on_postgresql() ? new_test_database() : ""; }

TestDatabase::TestDatabase() {
  // The engine is dropped first so the next one is built from the new DATABASE_URL once the
  // settings reload.
  models::reset_engine();
  url_ = "sqlite:///" + (dir_.path() / "test.db").string();
  if (on_postgresql()) url_ = new_test_database();
  env_.emplace(std::map<std::string, std::optional<std::string>>{{"DATABASE_URL", url_}});
  config::reload_settings();
  // Confirms the reloaded settings really reached PostgreSQL before the tables are created.
  if (on_postgresql() && !models::get_engine()->postgresql()) throw std::runtime_error("not on PostgreSQL: " + url_);
  models::init_db();
}

TestDatabase::~TestDatabase() {
  // Steps of the constructor in reverse: drop the engine, restore DATABASE_URL, and reload so
  // later code sees the previous settings.
  models::reset_engine();
  env_.reset();
  config::reload_settings();
}

std::string TestDatabase::path() const { return on_postgresql() ? "" : (dir_.path() / "test.db").string(); }

Json HttpReply::json() const { return voramo::json::loads(body, Json()); }

// With `reuse`, the caller's folder is the root and must outlive this object; a restart then finds
// the same data, logs and database.
ServerProcess::ServerProcess(std::map<std::string, std::optional<std::string>> env, const TempDir* reuse) {
  if (reuse) {
    root_ = reuse->path();
  } else {
    own_dir_.emplace();
    root_ = own_dir_->path();
  }
  process::Options o;
  o.argv = {voramo::testing::server_bin(), "--port", "0"};
  o.env = {{"KELVARO_DATA_DIR", (root_ / "data").string()},
           {"KELVARO_LOG_DIR", (root_ / "logs").string()},
           {"KELVARO_EVIDENCE_DIR", (root_ / "evidence").string()},
           {"KELVARO_NO_CONSOLE_LOG", "1"},
           {"KELVARO_ENV_FILE", (root_ / ".env").string()},
           {"DATABASE_URL", std::nullopt},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  // The caller's entries override the defaults above key by key.
  for (const auto& [k, v] : env) o.env[k] = v;
  // A DATABASE_URL from the caller takes precedence; otherwise the shared database for this root
  // is used.
  if (TestDatabase::on_postgresql() && !env.count("DATABASE_URL")) {
    database_url_ = test_database_of(root_);
    o.env["DATABASE_URL"] = database_url_;
  }
  o.capture_stdout = true;
  child_ = process::spawn(o);
  const auto line = child_.read_line(std::chrono::seconds(60));
  const std::string prefix = "Voramo: http://127.0.0.1:";
  if (!line || !text::starts_with(*line, prefix)) {
    throw std::runtime_error("server did not start: " + line.value_or("(no output)") + "\n" + read_log());
  }
  port_ = std::stoi(line->substr(prefix.size()));
}

ServerProcess::~ServerProcess() { stop(); }

// Returns -1 when the child has no pid; otherwise the result of terminating with ten seconds
// allowed. The destructor calls this too.
int ServerProcess::stop() {
  if (child_.pid() <= 0) return -1;
  return child_.terminate(std::chrono::seconds(10));
}

ServerDatabase::ServerDatabase(const ServerProcess& server) {
  // A non-empty URL means the server runs on PostgreSQL; otherwise its SQLite file under root/data
  // is opened.
  if (!server.database_url().empty()) {
    team_.emplace(server.database_url());
    return;
  }
  lite_.emplace((server.root() / "data" / "voramo.db").string());
  // Waits up to 30 seconds on the server's locks instead of failing at once.
  lite_->busy_timeout(30000);
}

db::Statement ServerDatabase::prepare(const std::string& sql) {
  // On PostgreSQL the SQLite-style SQL is rewritten first.
  return lite_ ? db::Statement(lite_->prepare(sql)) : db::Statement(*team_, db::postgresql_sql(sql));
}

namespace {

// Rows written with their keys named leave PostgreSQL's key counters behind them; the server's
// next insert would take a key already used. SQLite takes the largest key plus one anyway.
constexpr const char* kKeysPastTheRows = R"(DO $$
DECLARE t text; s text; m bigint;
BEGIN
  FOR t IN SELECT table_name FROM information_schema.columns
           WHERE table_schema = 'public' AND column_name = 'id' AND is_identity = 'YES' LOOP
    s := pg_get_serial_sequence(t, 'id');
    EXECUTE format('SELECT max(id) FROM %I', t) INTO m;
    IF m IS NOT NULL AND m >= COALESCE((SELECT last_value FROM pg_sequences
                                        WHERE schemaname || '.' || sequencename = s), 0) THEN
      PERFORM setval(s, m);
    END IF;
  END LOOP;
END $$)";

}  // namespace

void ServerDatabase::exec(const std::string& sql, const std::vector<db::Value>& params) {
  if (params.empty()) {
    // Several statements may come at once.
    if (lite_) return lite_->exec(sql);
    team_->exec(db::postgresql_sql(sql));
  } else {
    auto st = prepare(sql);
    st.bind_all(params);
    st.step();
  }
  // Runs only when db::writes judges the SQL to be a write.
  if (team_ && db::writes(sql)) team_->exec(kKeysPastTheRows);
}

long long ServerDatabase::insert(const std::string& sql, const std::vector<db::Value>& params) {
  // RETURNING id is appended, so `sql` must be a single INSERT without a RETURNING clause of its
  // own; no row throws.
  auto st = prepare(sql + " RETURNING id");
  st.bind_all(params);
  if (!st.step()) throw std::runtime_error("no row inserted: " + sql);
  return st.get_int(0);
}

long long ServerDatabase::count(const std::string& sql, const std::vector<db::Value>& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.step() ? st.get_int(0) : 0;
}

std::vector<std::string> ServerDatabase::column(const std::string& sql, const std::vector<db::Value>& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.is_null(0) ? "" : st.get_text(0));
  return out;
}

std::string ServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::read_log() const {
  std::ifstream f(log_file(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
HttpReply convert(const httplib::Result& res) {
  HttpReply r;
  // A request with no response yields status 0, an empty body and no headers.
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  // Repeated header names keep only the last value.
  for (const auto& [k, v] : res->headers) r.headers[k] = v;
  return r;
}
}  // namespace

HttpReply ServerProcess::get(const std::string& path, const std::map<std::string, std::string>& headers) {
  // A new client per call, allowing the server up to 60 seconds to answer.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  return convert(c.Get(path, h));
}

HttpReply ServerProcess::send(const std::string& method, const std::string& path, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  // Bodies are sent as application/json; any other method becomes a GET without a body.
  if (method == "POST") return convert(c.Post(path, h, body, "application/json"));
  if (method == "PUT") return convert(c.Put(path, h, body, "application/json"));
  if (method == "DELETE") return convert(c.Delete(path, h, body, "application/json"));
  if (method == "PATCH") return convert(c.Patch(path, h, body, "application/json"));
  return convert(c.Get(path, h));
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    // Checks every 20 ms; the final check after the deadline still counts a condition that came
    // true during the last sleep, and a zero deadline runs `ready` once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

int child_processes() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string stat = ss.str();
    // The command name sits in parentheses and may itself contain ')', so the last one is used;
    // entries without a stat file give an empty string and are skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " leaves the state then the parent pid, e.g. "S 4711 ..."; zombies ("Z") are not
    // counted.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") ++n;
  }
  return n;
}

namespace {

// Returns an empty value for every lookup and refuses every store.
class EmptyStore : public keyring::Store {
 public:
  std::string get(const std::string&, const std::string&) override { return {}; }
  bool set(const std::string&, const std::string&, const std::string&) override { return false; }
};

class InProcessEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once before any test; the folders and credential store apply to the
  // whole program.
  void SetUp() override {
    root_.emplace();
    ::setenv("KELVARO_DATA_DIR", (root_->path() / "data").c_str(), 1);
    ::setenv("KELVARO_LOG_DIR", (root_->path() / "logs").c_str(), 1);
    ::setenv("KELVARO_EVIDENCE_DIR", (root_->path() / "evidence").c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
    keyring::install(std::make_shared<EmptyStore>());
  }
  void TearDown() override { root_.reset(); }

 private:
  std::optional<TempDir> root_;
};

}  // namespace

::testing::Environment* in_process_environment() { return new InProcessEnvironment; }

}  // namespace voramo::testing
