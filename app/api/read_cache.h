// While the team's shared database cannot be reached, the screens still show what they last
// read: the answers of the reads listed in read_cache.cpp are kept in memory for a short while
// and served, marked as a copy, when the database does not answer. Nothing that decides or
// gates a send is served from here, and every change made on this desktop empties the cache
// (its copies would no longer show the change). The copies never leave the process.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/api/frame.h"

namespace voramo::api {

class ReadCache {
 public:
  using Clock = std::chrono::system_clock;
  // How long a copy may be shown, and how much the copies may take in all.
  static constexpr std::chrono::minutes kTtl{15};
  static constexpr size_t kMaxBytes = 64u << 20;
  // After the database failed to answer, reads go to their copies for this long without asking
  // it again: an unanswered connection takes seconds, and a screen makes several reads at once.
  static constexpr std::chrono::seconds kRetryAfter{5};

  struct Copy {
    Reply reply;
    Clock::time_point stored;
  };

  explicit ReadCache(std::chrono::seconds ttl = kTtl, size_t max_bytes = kMaxBytes);

  // Whether answers of the route with this path ("/api/companies/{id}") may be shown as copies.
  static bool keeps(const std::string& route_path);

  // Moves on at every clear(): an answer read before a change is not kept after it.
  unsigned long long generation();
  // `key` names one answer: the request's path and its query; `generation` is the one taken
  // before the answer was read.
  void store(const std::string& key, const Reply& reply, unsigned long long generation,
             Clock::time_point now = Clock::now());
  // The copy, unless it is older than the time-to-live.
  std::optional<Copy> find(const std::string& key, Clock::time_point now = Clock::now());
  void clear();

  void note_unreachable(Clock::time_point now = Clock::now());
  void note_reachable();
  bool recently_unreachable(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::chrono::seconds ttl_;
  size_t max_bytes_, bytes_ = 0;
  unsigned long long generation_ = 0;
  std::map<std::string, Copy> copies_;
  std::optional<Clock::time_point> last_unreachable_;
};

// The server's one cache.
ReadCache& read_cache();

// The header a copy carries: when it was read, in seconds since the epoch.
inline constexpr const char* kCopyHeader = "X-Voramo-Copy-Read-At";

}  // namespace voramo::api
