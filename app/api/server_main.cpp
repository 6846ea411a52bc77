// voramo-server: the API and the web user interface on 127.0.0.1, without a window.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/api/server.h"
#include "app/base/instance_lock.h"
#include "platform/fault.h"
#include "platform/text.h"

namespace {

// SIGINT and SIGTERM, blocked in every thread and taken by the main thread alone: a handler would
// run on whichever thread the kernel picks, racing with the thread that watches for the stop.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits up to `ms` for a stop signal; true when one came.
bool stop_signalled(int ms) {
  const sigset_t set = stop_signals();
  timespec wait{0, ms * 1'000'000L};
  return ::sigtimedwait(&set, nullptr, &wait) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the block.
  const sigset_t stops = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    long long v = 0;
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc && voramo::text::parse_int(argv[i + 1], v) && v >= 0 &&
        v <= 65535) {
      port = static_cast<int>(v);
      ++i;
    } else {
      std::fprintf(stderr, "使い方: voramo-server [--port N]（0 または省略で空きポート）\n");
      return 2;
    }
  }
  voramo::fault::install_storage_faults();
  voramo::config::load();
  // The default database belongs to one instance at a time, as with the window; the command-line
  // tool reads the same lock before it writes. A server on a data folder of its own (tests,
  // KELVARO_DATA_DIR) does not take it.
  const bool locks = voramo::config::env("KELVARO_DATA_DIR").empty();
  if (locks && !voramo::instance_lock::acquire()) {
    std::fprintf(stderr, "Voramoは既に起動しています。\n既存のウィンドウまたはサーバをご利用ください。\n");
    return 1;
  }
  const auto& log = voramo::logging::get_logger("api");
  voramo::api::Server server;
  try {
    server.startup();
    port = server.bind(port);
  } catch (const std::exception& e) {
    log.exception("起動に失敗しました", e);
    std::fprintf(stderr, "起動に失敗しました: %s\n", e.what());
    if (locks) voramo::instance_lock::release();
    return 1;
  }

  std::signal(SIGPIPE, SIG_IGN);

  std::thread listener([&] { server.listen(); });
  bool stop = false;
  while (!server.running() && !(stop = stop_signalled(5))) {
  }
  if (!stop) {
    std::printf("Voramo: http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
  }
  while (!stop) stop = stop_signalled(200);
  server.stop();
  listener.join();
  log.info("サーバを停止しました");
  if (locks) voramo::instance_lock::release();
  return 0;
}
