// The API server: start-up hook, binding to 127.0.0.1, serving, stopping.
#pragma once
#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace voramo::api {

struct Reply;

// One API request handled in this process, without HTTP: the same routes, validation, refusals
// and answers as a request to the server. `target` is the path with its query ("/api/x?a=1").
// For the command-line tool, which works on the database when no server runs.
Reply call(const std::string& method, const std::string& target, const std::string& body = "");

class Server {
 public:
  Server();
  ~Server();

  // init_db, recovery of interrupted work and the start-up log line. Throws on failure.
  void startup();
  // Binds 127.0.0.1:port (0 picks a free port); the bound port. Throws when it cannot bind.
  int bind(int port);
  // Serves until stop(); returns false when the listening loop could not run.
  bool listen();
  bool running() const;
  void stop();
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  int listen_fd_ = -1;  // the listening socket, once bound
};

}  // namespace voramo::api
