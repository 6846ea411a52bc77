// The copies of read answers a desktop keeps for when the team's database cannot be reached.
#include <gtest/gtest.h>

#include "app/api/read_cache.h"

using namespace voramo::api;
using namespace std::chrono_literals;

namespace {

Reply answer(size_t size) { return Reply::bytes(std::string(size, 'x'), "application/json"); }

}  // namespace

TEST(ReadCache, KeepsACopyForAShortWhileAndForgetsItAtEveryChange) {
  ReadCache cache(60s, 1000);
  const auto t0 = ReadCache::Clock::now();
  cache.store("/api/history?page=1", answer(10), cache.generation(), t0);
  ASSERT_TRUE(cache.find("/api/history?page=1", t0 + 59s));
  EXPECT_EQ(cache.find("/api/history?page=1", t0 + 59s)->stored, t0);
  EXPECT_FALSE(cache.find("/api/history?page=2", t0)) << "another query is another answer";
  EXPECT_FALSE(cache.find("/api/history?page=1", t0 + 61s)) << "too old to show";

  // An answer read before a change is not kept after it.
  const auto before = cache.generation();
  cache.clear();
  EXPECT_FALSE(cache.find("/api/history?page=1", t0));
  cache.store("/api/history?page=1", answer(10), before, t0);
  EXPECT_FALSE(cache.find("/api/history?page=1", t0));
  cache.store("/api/history?page=1", answer(10), cache.generation(), t0);
  EXPECT_TRUE(cache.find("/api/history?page=1", t0));
}

TEST(ReadCache, StaysWithinItsRoomByForgettingTheOldestCopies) {
  ReadCache cache(60s, 1000);
  const auto t0 = ReadCache::Clock::now();
  const auto g = cache.generation();
  for (int i = 0; i < 10; ++i) cache.store("/api/companies?page=" + std::to_string(i), answer(100), g, t0 + i * 1s);
  cache.store("/api/companies?page=10", answer(100), g, t0 + 10s);
  EXPECT_FALSE(cache.find("/api/companies?page=0", t0 + 10s));
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(cache.find("/api/companies?page=" + std::to_string(i), t0 + 10s)) << i;
  // Storing again replaces, it does not count twice.
  for (int i = 0; i < 5; ++i) cache.store("/api/companies?page=10", answer(100), g, t0 + 11s);
  EXPECT_TRUE(cache.find("/api/companies?page=1", t0 + 11s));
  // One answer larger than an eighth of the room is not kept.
  cache.store("/api/audit-logs", answer(126), g, t0);
  EXPECT_FALSE(cache.find("/api/audit-logs", t0));
}

TEST(ReadCache, KeepsOnlyReadsThatShowRecords) {
  for (const char* kept : {"/api/history", "/api/companies/{id}", "/api/suppression-list", "/api/settings"})
    EXPECT_TRUE(ReadCache::keeps(kept)) << kept;
  // A copy of these would misstate a rule or a live state, or leave without the banner.
  for (const char* not_kept : {"/api/send/verdict", "/api/emergency-stop", "/api/campaigns/{cid}/progress",
                               "/api/deliverability/bounces", "/api/history/export", "/health"})
    EXPECT_FALSE(ReadCache::keeps(not_kept)) << not_kept;
}

TEST(ReadCache, AsksTheDatabaseAgainAFewSecondsAfterItFailedToAnswer) {
  ReadCache cache;
  const auto t0 = ReadCache::Clock::now();
  EXPECT_FALSE(cache.recently_unreachable(t0));
  cache.note_unreachable(t0);
  EXPECT_TRUE(cache.recently_unreachable(t0 + 4s));
  EXPECT_FALSE(cache.recently_unreachable(t0 + ReadCache::kRetryAfter));
  cache.note_unreachable(t0);
  cache.note_reachable();
  EXPECT_FALSE(cache.recently_unreachable(t0 + 1s));
}
