// What the timing programs that measure through a real voramo-server share: the server on a
// free loopback port with its own folders, and a cached prefecture file for searches.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/text.h"

namespace voramo::bench {

struct Server {
  process::Child child;
  int port = 0;

  // `binary`: another build of the server (an earlier commit's, to compare against).
  explicit Server(const std::filesystem::path& root, std::map<std::string, std::optional<std::string>> env = {},
                  const std::string& binary = VORAMO_SERVER_BIN) {
    process::Options o;
    o.argv = {binary, "--port", "0"};
    o.env = {{"KELVARO_DATA_DIR", (root / "data").string()},
             {"KELVARO_LOG_DIR", (root / "logs").string()},
             {"KELVARO_EVIDENCE_DIR", (root / "evidence").string()},
             {"KELVARO_NO_CONSOLE_LOG", "1"},
             {"DATABASE_URL", std::nullopt},
             {"NTA_BASE_URL", "http://127.0.0.1:9"}};  // the cache must serve: nothing leaves the machine
    for (auto& [k, v] : env) o.env[k] = v;
    o.capture_stdout = true;
    child = process::spawn(o);
    const auto line = child.read_line(std::chrono::seconds(60));
    const std::string prefix = "Voramo: http://127.0.0.1:";
    if (!line || !text::starts_with(*line, prefix)) throw std::runtime_error("server did not start");
    port = std::stoi(line->substr(prefix.size()));
  }
  ~Server() { child.terminate(std::chrono::seconds(10)); }
};

// A cached 東京都 file: `rows` rows of the published layout, `matches` of them (spread evenly,
// the last near the end) carrying the word ベンチ in their trade name.
inline void write_prefecture_file(const std::filesystem::path& path, long long rows, long long matches) {
  std::ofstream out(path, std::ios::binary);
  const long long every = rows / matches;
  std::string line;
  for (long long i = 1; i <= rows; ++i) {
    const bool hit = i % every == 0 && i / every <= matches;
    const std::string name = (hit ? "株式会社ベンチ" : "株式会社サンプル") + std::to_string(i);
    line = std::to_string(i) + "," + std::to_string(9000000000000LL + i) + ",01,0,2015-10-05,2015-10-05,\"" + name +
           "\",,301,\"東京都\",\"千代田区\",\"丸の内１丁目" + std::to_string(i % 100) +
           "\",,13,101,1000005,,,,,,,2015-10-05,1,,,,,\"カブシキガイシャサンプル\",0\r\n";
    out << encoding::utf8_to_cp932(line);
  }
}

}  // namespace voramo::bench
