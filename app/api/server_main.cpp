// voramo-server: the API and the web user interface on 127.0.0.1, without a window.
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
voramo::api::Server* g_server = nullptr;
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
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
  g_server = &server;
  try {
    server.startup();
    port = server.bind(port);
  } catch (const std::exception& e) {
    log.exception("起動に失敗しました", e);
    std::fprintf(stderr, "起動に失敗しました: %s\n", e.what());
    if (locks) voramo::instance_lock::release();
    return 1;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  std::thread listener([&] { server.listen(); });
  while (!server.running() && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!g_stop) {
    std::printf("Voramo: http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  listener.join();
  log.info("サーバを停止しました");
  if (locks) voramo::instance_lock::release();
  return 0;
}
