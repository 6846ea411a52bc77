// "公式サイトから連絡先を調べる" for companies the user picked: one background thread per request
// reads each company's website with the enrichment's politeness (robots.txt, spaced requests),
// copies what it finds, judges the company again and reports its progress in memory.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guarded.h"
#include "platform/json.h"

namespace voramo::enrich_job {

// At most this many companies per request: each one takes several seconds.
inline constexpr size_t MAX_COMPANIES = 200;

class EnrichJob : public std::enable_shared_from_this<EnrichJob> {
 public:
  EnrichJob(long long id, std::vector<long long> company_ids);

  long long id() const { return id_; }
  // Runs on its own thread, which never keeps the process alive.
  void start();
  void stop() { stop_.store(true); }
  // {"id", "status" ("running" | "done" | "stopped"), "total", "done", "current", "results"}.
  Json as_dict() const;

 private:
  void run();
  std::string one(long long company_id, std::string& name);

  const long long id_;
  const std::vector<long long> company_ids_;
  std::atomic<bool> stop_{false};

  struct Progress {
    std::string status = "running";
    std::string current;
    Json results = Json::array();
  };
  Guarded<Progress> progress_;
};

// Creates, registers and starts a job; the registry keeps it until the process ends.
std::shared_ptr<EnrichJob> start(std::vector<long long> company_ids);
std::shared_ptr<EnrichJob> get(long long id);

}  // namespace voramo::enrich_job
