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
  if (t->site.empty()) t->site = website;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(t);
  }
  work_.notify_all();
  return t;
}

bool EnrichPool::done(const Ticket& t) {
  std::lock_guard lock(mutex_);
  return t.done;
}

bool EnrichPool::wait(const Ticket& t, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, timeout, [&] { return t.done; });
}

void EnrichPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && threads_.empty()) return;
    closing_ = true;
    queue_.clear();
  }
  cancel_.store(true);
  work_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void EnrichPool::_work() {
  for (;;) {
    std::shared_ptr<Ticket> t;
    {
      std::unique_lock lock(mutex_);
      // The first queued reading whose site nobody is reading now; submission order otherwise.
      work_.wait(lock, [&] {
        if (closing_) return true;
        const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return !busy_.count(q->site); });
        if (it == queue_.end()) return false;
        t = *it;
        queue_.erase(it);
        return true;
      });
      if (closing_) return;
      busy_.insert(t->site);
    }
    enrich::EnrichResult r = enrich::enrich_company(t->website, 3, &cancel_);
    {
      std::lock_guard lock(mutex_);
      busy_.erase(t->site);
      // A cancelled reading is incomplete: it is never handed out as a result.
      if (!cancel_.load()) {
        t->result = std::move(r);
        t->done = true;
      }
    }
    // The site is free again: a waiting reading of it may start.
    work_.notify_all();
    finished_.notify_all();
  }
}

}  // namespace voramo::enrich
