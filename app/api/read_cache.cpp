#include "app/api/read_cache.h"

#include <algorithm>
#include <set>

namespace voramo::api {

namespace {

// Reads that only show records. Left out on purpose: the send verdict, the emergency stop (the
// screens read it to learn the database answers again), the bounce pause and live progress
// (rules and states a copy would misstate), exports (a file carries no banner saying it is old),
// and the search, enrichment and browser jobs (kept in this process, not in the database).
const std::set<std::string>& kept_routes() {
  static const std::set<std::string> routes = {
      "/api/settings",
      "/api/companies",
      "/api/companies/{id}",
      "/api/companies/{id}/thread",
      "/api/runs",
      "/api/runs/{run_id}",
      "/api/history",
      "/api/dashboard",
      "/api/dashboard/daily",
      "/api/getting-started",
      "/api/suppression-list",
      "/api/audit-logs",
      "/api/desktop-users",
      "/api/campaigns",
      "/api/campaigns/{cid}",
      "/api/campaigns/{cid}/targets",
      "/api/campaigns/{cid}/replies",
      "/api/inbox/events",
      "/api/replies",
      "/api/replies/overview",
      "/api/replies/{id}",
  };
  return routes;
}

}  // namespace

ReadCache::ReadCache(std::chrono::seconds ttl, size_t max_bytes) : ttl_(ttl), max_bytes_(max_bytes) {}

bool ReadCache::keeps(const std::string& route_path) { return kept_routes().count(route_path) > 0; }

unsigned long long ReadCache::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

void ReadCache::store(const std::string& key, const Reply& reply, unsigned long long generation,
                      Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (auto it = copies_.find(key); it != copies_.end()) {
    bytes_ -= it->second.reply.body.size();
    copies_.erase(it);
  }
  // One answer may take an eighth of the room; a larger one is not kept.
  const size_t size = reply.body.size();
  if (size > max_bytes_ / 8) return;
  while (bytes_ + size > max_bytes_ && !copies_.empty()) {
    const auto oldest = std::min_element(copies_.begin(), copies_.end(), [](const auto& a, const auto& b) {
      return a.second.stored < b.second.stored;
    });
    bytes_ -= oldest->second.reply.body.size();
    copies_.erase(oldest);
  }
  copies_[key] = Copy{reply, now};
  bytes_ += size;
}

std::optional<ReadCache::Copy> ReadCache::find(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = copies_.find(key);
  if (it == copies_.end() || now - it->second.stored > ttl_) return std::nullopt;
  return it->second;
}

void ReadCache::clear() {
  std::lock_guard lock(mu_);
  copies_.clear();
  bytes_ = 0;
  ++generation_;
}

void ReadCache::note_unreachable(Clock::time_point now) {
  std::lock_guard lock(mu_);
  last_unreachable_ = now;
}

void ReadCache::note_reachable() {
  std::lock_guard lock(mu_);
  last_unreachable_.reset();
}

bool ReadCache::recently_unreachable(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return last_unreachable_ && now - *last_unreachable_ < kRetryAfter;
}

ReadCache& read_cache() {
  static ReadCache cache;
  return cache;
}

}  // namespace voramo::api
