// Memory of the browsers this program started, read from /proc: they are our direct children,
// each leading a process group of its own (renderers, GPU and utility processes).
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voramo::bench {

struct Memory {
  long rss_kb = 0, pss_kb = 0;
};

inline std::string read_proc(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline long field_kb(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Resident and proportional memory summed over every process of those groups.
inline Memory browser_memory() {
  namespace fs = std::filesystem;
  Memory m;
  const std::string me = std::to_string(::getpid());
  std::vector<std::string> groups;
  std::vector<std::pair<std::string, std::string>> procs;  // pid, pgid
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_proc(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgid;
    rest >> state >> ppid >> pgid;
    const std::string pid = e.path().filename().string();
    if (ppid == me) groups.push_back(pid);
    procs.emplace_back(pid, pgid);
  }
  for (const auto& [pid, pgid] : procs) {
    if (std::find(groups.begin(), groups.end(), pgid) == groups.end()) continue;
    const std::string roll = read_proc(fs::path("/proc") / pid / "smaps_rollup");
    m.rss_kb += field_kb(roll, "Rss:");
    m.pss_kb += field_kb(roll, "Pss:");
  }
  return m;
}

// Samples browser_memory() every 25 ms on its own thread while it lives; keeps the peaks.
class MemorySampler {
 public:
  MemorySampler() : thread_([this] {
      while (running_) {
        const Memory m = browser_memory();
        rss_kb_ = std::max<long>(rss_kb_, m.rss_kb);
        pss_kb_ = std::max<long>(pss_kb_, m.pss_kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }) {}
  ~MemorySampler() { stop(); }
  Memory stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return {rss_kb_, pss_kb_};
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<long> rss_kb_{0}, pss_kb_{0};
  std::thread thread_;
};

}  // namespace voramo::bench
