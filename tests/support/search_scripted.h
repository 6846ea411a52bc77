// A scripted provider standing in for a real source in the search job's tests, and readers of
// a run's outcome.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "app/sources/provider.h"
#include "app/companies/search_job.h"

namespace voramo::testing::scripted {

using providers::CompanyRecord;

// Builds a record as the scripted source gives it: the corporate number is unset unless passed,
// and the prefecture defaults to 東京都, while passing std::nullopt leaves it unset.
inline CompanyRecord rec(std::string name, std::optional<std::string> number = std::nullopt,
                         std::optional<std::string> pref = "東京都") {
  CompanyRecord r;
  r.name = std::move(name);
  r.corporate_number = std::move(number);
  r.prefecture = std::move(pref);
  r.source = "scripted";
  r.match_reason = "台本どおり";
  return r;
}

// The label repeats the key; no other field of the info is set here.
inline providers::ProviderInfo info_for(const std::string& key) {
  providers::ProviderInfo i;
  i.key = key;
  i.label = key;
  return i;
}

// Runs the counting SQL in a session of its own and returns its count.
inline long long count(const char* sql) {
  auto s = models::session_scope();
  return s.count(sql);
}

// Produces its records in order; throws after `fail_after` records when set. Reports the
// counts of `counts_at` (as a real source reports its own running counts) before record i, or
// at the end for i = the number of records.
class ScriptedProvider : public providers::Provider {
 public:
  ScriptedProvider(std::string key, std::vector<CompanyRecord> records, std::optional<size_t> fail_after = std::nullopt)
      : Provider(info_for(key)), records_(std::move(records)), fail_after_(fail_after) {}

  providers::RecordStream search(const providers::SearchQuery& q, providers::ProgressFn progress,
                                 const providers::StopSignal* stop) const override {
    struct Source : providers::RecordSource {
      const ScriptedProvider* p;
      providers::ProgressFn progress;
      const providers::StopSignal* stop;
      size_t i = 0;
      std::set<size_t> reported;
      // Stop is checked first, so a stopped stream ends before it fails or reports. With two
      // records and counts_at {2: c}, the third call reports c and ends; a fourth call ends
      // without reporting again, because `reported` remembers index 2.
      std::optional<CompanyRecord> next() override {
        if (stop && stop->load()) return std::nullopt;
        // With fail_after 1, the first record comes out and every later call throws, since i stays
        // at 1.
        if (p->fail_after_ && i == *p->fail_after_) throw ProviderUnavailable("台本の提供元が応答しません");
        if (const auto it = p->counts_at.find(i); it != p->counts_at.end() && progress && !reported.count(i)) {
          reported.insert(i);
          progress("台本の進捗", it->second);
        }
        // Past the last record i no longer grows, so every later call ends the stream.
        if (i >= p->records_.size()) return std::nullopt;
        // Both hooks run after the counts of counts_at and before the record is handed out, with i
        // still at its index.
        if (p->on_progress) p->on_progress(i, progress);
        if (p->on_record) p->on_record(i);
        return p->records_[i++];
      }
    };
    auto src = std::make_unique<Source>();
    // The stream keeps a raw pointer back to this provider for its records, hooks and counts, so
    // the provider must outlive the stream.
    src->p = this;
    src->progress = std::move(progress);
    src->stop = stop;
    return providers::RecordStream(std::move(src));
  }

  std::function<void(size_t)> on_record;  // called before record i is produced
  std::function<void(size_t, const providers::ProgressFn&)> on_progress;  // reports before record i
  std::map<size_t, providers::ProgressCounts> counts_at;

 private:
  std::vector<CompanyRecord> records_;
  std::optional<size_t> fail_after_;
};

// Reports itself not available, always with the same fixed reason.
class Unavailable : public providers::Provider {
 public:
  Unavailable() : Provider(info_for("scripted_off")) {}
  bool available() const override { return false; }
  std::string unavailable_reason() const override { return "トークンが未設定です"; }
};

// The run is committed so that the job's own sessions can see it; the id is the one the insert
// filled in.
inline long long new_run(const std::string& provider) {
  auto s = models::session_scope();
  models::SearchRun run;
  run.provider = provider;
  run.status = "running";
  run.phase = "開始しました";
  models::insert(s, run);
  s.commit();
  return *run.id;
}

// The lookup is dereferenced unchecked, so the run must exist.
inline models::SearchRun load_run(long long id) {
  auto s = models::session_scope();
  return *models::get<models::SearchRun>(s, id);
}

inline std::vector<std::pair<long long, long long>> results_of(long long run_id) {  // (rank, company_id)
  auto s = models::session_scope();
  std::vector<std::pair<long long, long long>> out;
  for (const auto& r : models::select<models::SearchResult>(s, "WHERE search_run_id = ? ORDER BY rank", {run_id}))
    out.emplace_back(*r.rank, *r.company_id);
  return out;
}

struct RunOutcome {
  models::SearchRun run;
  std::vector<std::pair<long long, long long>> results;
};

// Registers the provider, creates its run row, runs the job on this thread without enrichment, and
// then reads back the run and its results in rank order.
inline RunOutcome run_job(std::shared_ptr<providers::Provider> p, providers::SearchQuery q) {
  providers::register_provider(p);
  const long long id = new_run(p->key());
  auto job = std::make_shared<search::SearchJob>(id, p->key(), q, /*enrich=*/false);
  job->run();
  return {load_run(id), results_of(id)};
}

// Only the limit is set; every other field keeps its default.
inline providers::SearchQuery query(long long limit = 25) {
  providers::SearchQuery q;
  q.limit = limit;
  return q;
}

}  // namespace voramo::testing::scripted
