// Background jobs by id, for the endpoints that look a running job up (progress, stop). Entries
// stay until the process ends: a finished job still answers for its last state.
#pragma once
#include <map>
#include <memory>
#include <vector>

#include "platform/guarded.h"

namespace voramo {

template <class Job>
class JobRegistry {
 public:
  // Puts the job under its id, replacing an earlier one.
  void put(long long id, std::shared_ptr<Job> job) {
    jobs_.with_lock([&](auto& jobs) { jobs[id] = std::move(job); });
  }
  std::shared_ptr<Job> get(long long id) const {
    return jobs_.with_lock([&](const auto& jobs) -> std::shared_ptr<Job> {
      const auto it = jobs.find(id);
      return it == jobs.end() ? nullptr : it->second;
    });
  }
  std::vector<std::shared_ptr<Job>> all() const {
    return jobs_.with_lock([](const auto& jobs) {
      std::vector<std::shared_ptr<Job>> out;
      for (const auto& [id, job] : jobs) out.push_back(job);
      return out;
    });
  }
  size_t size() const {
    return jobs_.with_lock([](const auto& jobs) { return jobs.size(); });
  }

 private:
  Guarded<std::map<long long, std::shared_ptr<Job>>> jobs_;
};

}  // namespace voramo
