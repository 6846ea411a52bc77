// An HTTP server of a test on 127.0.0.1 and a free port, serving on its own thread from
// start() until stop() or its end. Stand-ins register their routes on server() first; a
// stand-in whose handlers use its other members stops it first thing in its destructor.
#pragma once
#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace voramo::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  // Routes set up by `setup`, then started.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
    setup(server_);
    start();
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace voramo::testing
