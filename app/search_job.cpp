/*
 * Runs one company search on a detached background thread and records its progress and outcome in
 * the search_runs row. start() hands the thread a shared pointer to the job. run() opens a session
 * and turns any exception into a "failed" row. _run() streams provider records: it merges each
 * into companies, optionally enriches it from its website, judges it with the safety rules, and
 * writes ranked search results. Counters are written and committed after every record, and stop_
 * goes to the provider as well as being checked between records. register_job and get_job keep
 * jobs by run id in a process-wide map.
 */
#include "app/search_job.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/company_merge.h"
#include "app/corporate_number.h"
#include "app/enrich.h"
#include "app/logging_utils.h"
#include "app/models.h"
#include "app/safety.h"
#include "platform/text.h"

namespace voramo::runner {

namespace {

const logging::Logger& log() { return logging::get_logger("runner"); }

// True both for a missing value and for an empty string.
bool blank(const models::OptText& v) { return !v || v->empty(); }

// Heap-allocated and never freed: jobs may still be running while the process exits, and
// must not find the registry destroyed under them.
struct Registry {
  std::mutex mutex;
  // Entries are only added or replaced, never erased, so a finished job stays reachable by its run
  // id.
  std::map<long long, std::shared_ptr<SearchJob>> jobs;  // guarded by mutex
};
Registry& registry() {
  // A function-local static, so the first call from any thread initialises it exactly once.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

// Counters of one run, shared by the record loop and the progress callback the provider calls, so
// both write the same totals.
struct JobState {
  models::Session& s;
  long long scanned = 0, fetched = 0, excluded = 0;
};

SearchJob::SearchJob(long long search_run_id, std::string provider_key, providers::SearchQuery query, bool enrich)
    : search_run_id_(search_run_id), provider_key_(std::move(provider_key)), query_(std::move(query)), enrich_(enrich) {}

// The thread captures a shared_ptr, so the job lives until run() returns even if every other
// handle is dropped. The name is cut to 15 characters; for example, run 123456789012 becomes
// "search-12345678".
void SearchJob::start() {
  std::thread([self = shared_from_this()] {
    const std::string name = "search-" + std::to_string(self->search_run_id_);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    self->run();
  }).detach();
}

void SearchJob::run() {
  const models::WriteIntent writes;
  auto s = models::session_scope();
  JobState st{s};
  // A failed run must not stay "running" for the screen that polls it.
  const auto record_failure = [&](const std::string& error) {
    try {
      s.rollback();
      if (auto run = models::get<models::SearchRun>(s, search_run_id_)) {
        run->status = "failed";
        run->phase = "失敗";
        run->error = text::utf8_prefix(error, 1000);
        run->finished_at = clock::utcnow_text();
        models::update(s, *run);
        s.commit();
      }
    } catch (...) {
      // Recording the failure failed too (the database is gone): nothing more can be done.
    }
  };
  try {
    _run(st);
  } catch (const std::exception& e) {
    log().exception("検索ジョブが失敗しました", e);
    record_failure(e.what());
  } catch (...) {
    log().error("検索ジョブが失敗しました");
    record_failure("不明なエラー");
  }
  // Reached after success and after either failure path, so the session is always closed.
  s.close();
}

void SearchJob::_run(JobState& st) {
  models::Session& s = st.s;
  // The search_runs row must exist before anything is fetched; a missing row becomes a failed run
  // through run().
  if (!models::get<models::SearchRun>(s, search_run_id_)) throw InvalidArgument("検索ジョブが見つかりません");
  const auto provider = providers::get_provider(provider_key_);
  if (!provider->available()) throw ProviderUnavailable(provider->unavailable_reason());

  // With a phase, the on-screen phase text changes too; without one, only the three counters are
  // rewritten.
  const auto write_counters = [&](const std::optional<std::string>& phase) {
    if (phase)
      s.exec("UPDATE search_runs SET phase = ?, scanned = ?, fetched = ?, excluded = ? WHERE id = ?",
             {*phase, st.scanned, st.fetched, st.excluded, search_run_id_});
    else
      s.exec("UPDATE search_runs SET scanned = ?, fetched = ?, excluded = ? WHERE id = ?",
             {st.scanned, st.fetched, st.excluded, search_run_id_});
  };
  // The provider reports absolute counts, and only the ones it supplies overwrite the local
  // totals. Each call commits, so progress is visible while the provider is still fetching.
  const providers::ProgressFn progress = [&](const std::string& message, const providers::ProgressCounts& c) {
    if (c.scanned) st.scanned = *c.scanned;
    if (c.fetched) st.fetched = *c.fetched;
    if (c.excluded) st.excluded = *c.excluded;
    write_counters(text::utf8_prefix(message, 120));
    s.commit();
  };

  // Loaded once before the loop and reused for every record of this run.
  const safety::SuppressionLookup suppression = safety::load_suppression(s);
  std::set<std::string> seen;
  long long rank = 0;
  safety::EvaluateOptions options;
  // Form-requiring searches rank forms first. With exclude_sent, companies mailed in the last 90
  // days are judged against; otherwise the window is 0.
  options.priority = query_.require_form ? "form_first" : "email_first";
  options.dedupe_days = query_.exclude_sent ? 90 : 0;
  options.allow_unknown_info = query_.include_unknown_info;

  progress("データ提供元へ問い合わせ中…", {});

  // The provider gets the stop flag too, so it can end a long fetch without waiting for the next
  // record.
  providers::RecordStream stream = provider->search(query_, progress, &stop_);
  while (auto rec = stream.next()) {
    if (stop_requested()) break;
    ++st.scanned;
    const auto number = corpnum::normalize_corporate_number(rec->corporate_number);
    // Without a usable corporate number, the key is name plus prefecture, for example "A社|東京都".
    // With no prefecture, it is "A社|".
    const std::string key = number ? *number : rec->name + "|" + rec->prefecture.value_or("");
    if (query_.exclude_duplicates && seen.count(key)) {
      ++st.excluded;
      continue;
    }
    // Every key is remembered, even when duplicates are allowed, so turning exclude_duplicates on
    // only affects later repeats.
    seen.insert(key);

    // The company is merged and written even when it is later skipped, so the companies table
    // keeps what the provider returned.
    models::Company company = upsert_company(s, *rec);
    // Enrichment is attempted only when a website is known and an email is still missing.
    const bool enriched = enrich_ && !blank(company.website) && blank(company.email);
    if (enriched) {
      // Reading a website takes seconds; the database is not held meanwhile.
      s.commit();
      apply_enrichment(company, enrich::enrich_company(company.website));
    }

    const safety::SafetyVerdict verdict = safety::evaluate_company(s, company, suppression, options);
    company.safety_status = verdict.status;
    company.safety_reason = verdict.reason_text();
    // An already decided send method is kept; only a blank or undecided one takes the verdict's
    // method.
    if (blank(company.send_method) || *company.send_method == safety::METHOD_UNDECIDED)
      company.send_method = verdict.method;
    // Without enrichment only the verdict changed since the merge wrote the row.
    if (enriched) models::update(s, company);
    else models::update_columns(s, company, {"safety_status", "safety_reason", "send_method"});

    // Requirements are checked after enrichment, so an email found on the website can still
    // satisfy require_email. With exclude_sent, a blocked company is dropped only when its reason
    // mentions 送信済み.
    const bool skipped =
        (query_.require_website && blank(company.website)) || (query_.require_email && blank(company.email)) ||
        (query_.require_form && blank(company.contact_form_url)) ||
        (query_.require_contact && verdict.method == safety::METHOD_NONE) ||
        (query_.exclude_sent && verdict.status == safety::STATUS_BLOCKED &&
         text::contains(company.safety_reason.value_or(""), "送信済み"));
    if (skipped) {
      ++st.excluded;
    } else {
      models::SearchResult result;
      result.search_run_id = search_run_id_;
      result.company_id = company.id;
      // Ranks count kept results only, starting at 1.
      result.rank = ++rank;
      result.match_reason = company.match_reason;
      models::insert(s, result);
      ++st.fetched;
    }
    // The counters go out with every commit so a polling screen sees them move.
    write_counters(std::nullopt);
    s.commit();
    // The limit counts kept results, not scanned ones; with limit 50, the loop ends at the 50th
    // kept company.
    if (st.fetched >= query_.limit) break;
  }
  // Also reached after a stop or the limit, so the stream is closed in every non-throwing path.
  stream.close();

  auto run = models::get<models::SearchRun>(s, search_run_id_);
  if (!run) throw InvalidArgument("検索ジョブが見つかりません");
  // A stop requested after the last record still marks the run "stopped".
  const bool stopped = stop_requested();
  run->status = stopped ? "stopped" : "done";
  run->phase = stopped ? "停止しました" : "完了";
  run->scanned = st.scanned;
  run->fetched = st.fetched;
  run->excluded = st.excluded;
  run->finished_at = clock::utcnow_text();
  models::update(s, *run);
  Json detail = Json::object();
  detail["search_run_id"] = search_run_id_;
  detail["scanned"] = st.scanned;
  detail["fetched"] = st.fetched;
  detail["excluded"] = st.excluded;
  models::audit(s, "search.finish", detail);
  s.commit();
}

void register_job(std::shared_ptr<SearchJob> job) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  // A job registered again under the same run id replaces the earlier one.
  r.jobs[job->search_run_id()] = std::move(job);
}

std::shared_ptr<SearchJob> get_job(long long search_run_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.jobs.find(search_run_id);
  // Unknown ids give nullptr.
  return it == r.jobs.end() ? nullptr : it->second;
}

}  // namespace voramo::runner
