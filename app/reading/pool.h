// The website readings of one search job, run on a few worker threads. Readings of different
// sites go in parallel; two companies on one site are read one after the other (their requests
// share the site's spacing anyway, and a worker would only sit waiting for it).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/reading/enrich.h"
#include "platform/guarded.h"

namespace voramo::enrich {

class EnrichPool {
 public:
  // One reading. `result` is written by a worker and may be read once done() says so.
  struct Ticket {
    std::string website;
    std::string site;  // readings of one site never overlap
    unsigned long long number = 0;  // in submission order
    enrich::EnrichResult result;  // written by a worker before the ticket is done
  };

  // Starts `workers` threads (at least one).
  explicit EnrichPool(int workers);
  // Same as shutdown().
  ~EnrichPool();
  EnrichPool(const EnrichPool&) = delete;
  EnrichPool& operator=(const EnrichPool&) = delete;

  std::shared_ptr<Ticket> submit(const std::string& website);
  bool done(const Ticket& t);
  // Waits until `t` is done, at most `timeout`; true when done.
  bool wait(const Ticket& t, std::chrono::milliseconds timeout);
  // Ends the running readings within about a second, drops the queued ones and joins every
  // worker. Unfinished tickets stay not done.
  void shutdown();

 private:
  void _work();

  struct State {
    std::deque<std::shared_ptr<Ticket>> queue;
    std::set<std::string> busy;       // sites being read
    std::set<unsigned long long> done;  // numbers of the tickets whose result is written
    unsigned long long submitted = 0;
    bool closing = false;
  };
  Guarded<State> state_;
  std::condition_variable work_;      // a ticket was queued, or closing
  std::condition_variable finished_;  // a ticket is done
  std::atomic<bool> cancel_{false};
  std::vector<std::thread> threads_;
};

}  // namespace voramo::enrich
