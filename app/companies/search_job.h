// The background company search: one thread per search run asks a provider for records,
// merges each into the companies table, reads the website when a mail address is missing,
// judges the company and stores the accepted ones as ranked results. Progress and the end
// state are written into the run's row, committed as the job goes, so the screen can poll it.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "app/base/app_settings.h"
#include "app/base/models.h"
#include "app/sources/provider.h"

namespace voramo::search {

class SearchJob : public std::enable_shared_from_this<SearchJob> {
 public:
  // `enrich_concurrency` websites are read at once (1: one after the other). Whatever it is,
  // companies are judged, ranked, counted and committed in the provider's order.
  SearchJob(long long search_run_id, std::string provider_key, providers::SearchQuery query, bool enrich = true,
            int enrich_concurrency = app_settings::ENRICH_CONCURRENCY_DEFAULT);

  long long search_run_id() const { return search_run_id_; }
  const std::string& provider_key() const { return provider_key_; }
  const providers::SearchQuery& query() const { return query_; }
  bool enrich() const { return enrich_; }
  int enrich_concurrency() const { return enrich_concurrency_; }

  // Runs the job on its own thread "search-{id}", which never keeps the process alive.
  void start();
  // The whole run on the calling thread; never throws (failures end up in the run's row).
  void run();
  // Safe from any thread; the job and its provider notice it between records, and running
  // website readings end within about a second. Nothing is written after the run says "stopped".
  void stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }

 private:
  void _run(struct JobState& st);

  const long long search_run_id_;
  const std::string provider_key_;
  const providers::SearchQuery query_;
  const bool enrich_;
  const int enrich_concurrency_;
  providers::StopSignal stop_{false};
};

// Where a search run stands, from its stored status and end (never from its phase wording).
enum class Phase { Running, StopRequested, Stopped, Done, Failed };
Phase phase_of(const models::SearchRun& run);
// "running", "stop_requested", "stopped", "done", "failed": sent to the screen beside the phase text.
std::string_view phase_code(Phase phase);

// The process-wide registry of jobs by run id. Entries stay until the process ends.
void register_job(std::shared_ptr<SearchJob> job);
std::shared_ptr<SearchJob> get_job(long long search_run_id);

}  // namespace voramo::search
