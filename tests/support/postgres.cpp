#include "support/postgres.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/pg.h"

namespace fs = std::filesystem;

namespace voramo::testing {

namespace {

// The newest installed server's programs (/usr/lib/postgresql/<version>/bin).
fs::path server_bin_dir() {
  std::vector<fs::path> found;
  if (fs::exists("/usr/lib/postgresql"))
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql"))
      if (fs::exists(e.path() / "bin" / "postgres")) found.push_back(e.path() / "bin");
  if (found.empty()) throw std::runtime_error("PostgreSQL is not installed (apt-get install postgresql)");
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

// The command line that runs `argv` as the server's own user when this process is root.
std::vector<std::string> as_server_user(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void give_to_server_user(const fs::path& p) {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) throw std::runtime_error("the postgres user is missing (apt-get install postgresql)");
  if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program to its end; throws with its output when it fails.
void run_or_throw(const process::Options& base, const std::string& what) {
  process::Options o = base;
  o.capture_stdout = true;
  o.merge_stderr = true;
  const auto r = process::run(o, std::chrono::seconds(120));
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

// A fresh cluster made once per machine and version (initdb takes a second or two) and copied
// for each server; made in a folder of its own and renamed into place, so that test programs
// starting together never see half of one.
fs::path template_cluster(const fs::path& bin) {
  const fs::path tmp = fs::temp_directory_path();
  const fs::path done = tmp / ("voramo-pg-template-" + std::to_string(::geteuid()) + "-" +
                               bin.parent_path().filename().string());
  if (fs::exists(done / "PG_VERSION")) return done;
  const fs::path making = tmp / ("voramo-pg-template-making-" + std::to_string(::getpid()));
  fs::remove_all(making);
  fs::create_directories(making);
  fs::permissions(making, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path data = making / "data", pwfile = making / "pw";
  fs::create_directories(data);
  std::ofstream(pwfile) << Postgres::PASSWORD << "\n";
  for (const auto& p : {data, pwfile}) give_to_server_user(p);
  process::Options init;
  init.argv = as_server_user({(bin / "initdb").string(), "-D", data.string(), "-U", Postgres::USER,
                              "--pwfile=" + pwfile.string(), "-A", "scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8",
                              "--no-sync", "--no-instructions"});
  init.cwd = making.string();
  run_or_throw(init, "initdb");
  std::error_code ec;
  fs::rename(data, done, ec);  // another program may have been quicker: then its copy is used
  fs::remove_all(making, ec);
  if (!fs::exists(done / "PG_VERSION")) throw std::runtime_error("no PostgreSQL cluster at " + done.string());
  return done;
}

}  // namespace

Postgres::Postgres() {
  const fs::path root = dir_.path();
  const fs::path bin = server_bin_dir();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path data = root / "data", logs = root / "log";
  fs::create_directories(logs);
  give_to_server_user(logs);
  process::Options copy;
  copy.argv = {"/bin/cp", "-a", template_cluster(bin).string(), data.string()};
  run_or_throw(copy, "copying the cluster");

  // The free port may be taken by another program before the server binds it: then again.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    process::Options o;
    // The server's messages go to its log folder (read when it does not come up).
    o.argv = as_server_user({(bin / "postgres").string(), "-D", data.string(), "-p", std::to_string(port_), "-c",
                             "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c", "fsync=off", "-c",
                             "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "shared_buffers=16MB", "-c",
                             "max_connections=60", "-c", "logging_collector=on", "-c",
                             "log_directory=" + (root / "log").string(), "-c", "log_filename=server.log"});
    o.cwd = root.string();
    child_ = process::spawn(o);
    // The server runs as another user, so it is not ended with this program by the system: a
    // watchdog that reads until this program's end of the pipe closes (however it ends) stops it.
    process::Options w;
    w.argv = {"/bin/sh", "-c", "cat >/dev/null; kill -INT " + std::to_string(child_.pid()) + " 2>/dev/null"};
    w.pipe_stdin = true;
    w.die_with_parent = false;
    watchdog_ = process::spawn(w);
    const std::string admin = url("postgres");
    std::string last;
    const bool up = eventually(
        [&] {
          try {
            pg::Connection c(admin);
            return true;
          } catch (const pg::Error& e) {
            last = e.what();
            return !child_.running();
          }
        },
        std::chrono::seconds(30));
    if (up && child_.running()) return;
    const std::string said = log();
    if (attempt < 3 && !child_.running() && said.find("Address already in use") != std::string::npos) {
      watchdog_.close_stdin();
      watchdog_.wait_for(std::chrono::milliseconds(2'000));
      continue;
    }
    throw std::runtime_error("PostgreSQL did not start: " + last + "\n" + said);
  }
}

Postgres::~Postgres() {
  // A fast shutdown (SIGINT) does not wait for clients to leave, as SIGTERM would.
  if (child_.running()) ::kill(child_.pid(), SIGINT);
  if (!child_.wait_for(std::chrono::milliseconds(10'000))) child_.kill_now();
  watchdog_.close_stdin();
  watchdog_.wait_for(std::chrono::milliseconds(2'000));
}

void Postgres::stop() {
  if (child_.running()) ::kill(child_.pid(), SIGINT);
  child_.wait_for(std::chrono::milliseconds(10'000));
}

std::string Postgres::url(const std::string& db, bool with_password) const {
  return std::string("postgresql://") + USER + (with_password ? std::string(":") + PASSWORD : "") + "@127.0.0.1:" +
         std::to_string(port_) + "/" + db;
}

std::string Postgres::create_database(const std::string& db) {
  pg::Connection admin(url("postgres"));
  admin.exec("CREATE DATABASE " + db);
  return url(db);
}

std::string Postgres::log() const { return read_file(dir_.path() / "log" / "server.log"); }

}  // namespace voramo::testing
