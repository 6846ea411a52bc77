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

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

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

}  // namespace

Postgres::Postgres() {
  const fs::path root = dir_.path();
  const fs::path bin = server_bin_dir();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path data = root / "data", pwfile = root / "pw", logs = root / "log";
  fs::create_directories(data);
  fs::create_directories(logs);
  std::ofstream(pwfile) << PASSWORD << "\n";
  for (const auto& p : {data, pwfile, logs}) give_to_server_user(p);

  process::Options init;
  init.argv = as_server_user({(bin / "initdb").string(), "-D", data.string(), "-U", USER, "--pwfile=" + pwfile.string(),
                              "-A", "scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions"});
  init.cwd = root.string();
  init.capture_stdout = true;
  init.merge_stderr = true;
  auto initdb = process::spawn(init);
  std::string out;
  while (true) {
    const std::string chunk = initdb.read_stdout(std::chrono::milliseconds(60'000));
    if (chunk.empty()) break;
    out += chunk;
  }
  if (initdb.wait() != 0) throw std::runtime_error("initdb failed: " + out);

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
  if (!up || !child_.running()) throw std::runtime_error("PostgreSQL did not start: " + last + "\n" + log());
}

Postgres::~Postgres() {
  // A fast shutdown (SIGINT) does not wait for clients to leave, as SIGTERM would.
  if (child_.running()) ::kill(child_.pid(), SIGINT);
  if (!child_.wait_for(std::chrono::milliseconds(10'000))) child_.kill_now();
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
