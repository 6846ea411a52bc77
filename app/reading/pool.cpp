/*
 * Runs website readings on worker threads that share one guarded state. submit queues a numbered
 * ticket and wakes the workers. Each worker takes the first queued ticket whose site is not busy,
 * reads it outside the lock, then frees the site and marks the ticket done. done and wait look
 * only at the set of done numbers, so a ticket's result may be read once either reports true.
 * shutdown sets closing, empties the queue, raises the cancel flag seen by running readings and
 * joins the workers.
 */
#include "app/reading/pool.h"

#include <algorithm>

#include "app/rules/safety.h"

namespace voramo::enrich {

EnrichPool::EnrichPool(int workers) {
  const int n = std::max(1, workers);
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { _work(); });
}

EnrichPool::~EnrichPool() { shutdown(); }

std::shared_ptr<EnrichPool::Ticket> EnrichPool::submit(const std::string& website) {
  auto t = std::make_shared<Ticket>();
  t->website = website;
  t->site = safety::extract_domain(std::string_view(website));
  // When no domain can be extracted, the whole website text becomes the site key, so such a
  // reading waits only for readings of the identical text.
  if (t->site.empty()) t->site = website;
  state_.with_lock([&](State& s) {
    // Numbers start at 1 and rise with each submit under the lock, so they are unique and follow
    // submission order.
    t->number = ++s.submitted;
    s.queue.push_back(t);
  });
  work_.notify_all();
  return t;
}

bool EnrichPool::done(const Ticket& t) {
  return state_.with_lock([&](const State& s) { return s.done.count(t.number) > 0; });
}

bool EnrichPool::wait(const Ticket& t, std::chrono::milliseconds timeout) {
  return state_.wait_until(finished_, std::chrono::steady_clock::now() + timeout,
                           [&](const State& s) { return s.done.count(t.number) > 0; });
}

void EnrichPool::shutdown() {
  const bool already = state_.with_lock([&](State& s) {
    // A later call, such as the destructor's after an explicit shutdown, finds closing set and no
    // threads left, and returns without joining again.
    if (s.closing && threads_.empty()) return true;
    s.closing = true;
    s.queue.clear();
    return false;
  });
  if (already) return;
  cancel_.store(true);
  work_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void EnrichPool::_work() {
  for (;;) {
    // The first queued reading whose site nobody is reading now; submission order otherwise.
    const auto free_one = [](const State& s) {
      return std::find_if(s.queue.begin(), s.queue.end(), [&](const auto& q) { return !s.busy.count(q->site); });
    };
    std::shared_ptr<Ticket> t = state_.wait(
        work_, [&](const State& s) { return s.closing || free_one(s) != s.queue.end(); },
        [&](State& s) -> std::shared_ptr<Ticket> {
          // Closing wins over queued work, so a worker exits even while free tickets remain.
          if (s.closing) return nullptr;
          const auto it = free_one(s);
          auto taken = *it;
          s.queue.erase(it);
          s.busy.insert(taken->site);
          return taken;
        });
    if (!t) return;
    enrich::EnrichResult r = enrich::enrich_company(t->website, 3, &cancel_);
    state_.with_lock([&](State& s) {
      s.busy.erase(t->site);
      // A cancelled reading is incomplete: it is never handed out as a result.
      if (!cancel_.load()) {
        t->result = std::move(r);
        s.done.insert(t->number);
      }
    });
    // The site is free again: a waiting reading of it may start.
    work_.notify_all();
    finished_.notify_all();
  }
}

}  // namespace voramo::enrich
