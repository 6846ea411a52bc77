#include "app/companies/search_job.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/companies/edit.h"
#include "app/companies/merge.h"
#include "app/base/corporate_number.h"
#include "app/reading/enrich.h"
#include "app/reading/pool.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "platform/job_registry.h"
#include "app/rules/safety.h"
#include "platform/text.h"

namespace voramo::search {

namespace {

const logging::Logger& log() { return logging::get_logger("runner"); }

bool blank(const models::OptText& v) { return !v || v->empty(); }

// Heap-allocated and never freed: jobs may still be running while the process exits, and
// must not find the registry destroyed under them.
JobRegistry<SearchJob>& registry() {
  static auto* r = new JobRegistry<SearchJob>();
  return *r;
}

}  // namespace

struct JobState {
  models::Session& s;
  long long scanned = 0, fetched = 0, excluded = 0;
  // What the provider reports of its own reading (rows read, rows it passed over) and what the
  // job itself sees; the run's counters are settled from both so that they add up.
  long long rows_read = 0, provider_excluded = 0, received = 0, own_excluded = 0;
  // Problems the search went past, one per cause with the places it hit, in order of first
  // appearance: a whole-country search without a connection is one line, not 47.
  std::vector<std::pair<std::string, std::vector<std::string>>> warnings;
  void warn(const std::string& cause, const std::optional<std::string>& about) {
    auto it = std::find_if(warnings.begin(), warnings.end(), [&](const auto& w) { return w.first == cause; });
    if (it == warnings.end()) it = warnings.insert(warnings.end(), {cause, {}});
    it->second.push_back(about.value_or(""));
  }
  std::string warning_lines() const {
    std::vector<std::string> lines;
    for (const auto& [cause, places] : warnings) {
      std::vector<std::string> named;
      for (const auto& p : places)
        if (!p.empty()) named.push_back(p);
      if (named.empty()) {
        lines.push_back(places.size() > 1 ? cause + "（" + std::to_string(places.size()) + "件）" : cause);
        continue;
      }
      std::string who = text::join(std::vector<std::string>(named.begin(), named.begin() + std::min<size_t>(named.size(), 3)), "・");
      if (named.size() > 3) who += "ほか" + std::to_string(named.size() - 3) + "件";
      lines.push_back(who + "のデータ取得に失敗" + (named.size() > 1 ? "（" + std::to_string(named.size()) + "件）" : "") +
                      ": " + cause);
    }
    return text::join(lines, "\n");
  }
  void settle() {
    scanned = std::max(rows_read, received);
    excluded = provider_excluded + own_excluded;
  }
};

SearchJob::SearchJob(long long search_run_id, std::string provider_key, providers::SearchQuery query, bool enrich,
                     int enrich_concurrency)
    : search_run_id_(search_run_id),
      provider_key_(std::move(provider_key)),
      query_(std::move(query)),
      enrich_(enrich),
      enrich_concurrency_(enrich_concurrency) {}

void SearchJob::start() {
  std::thread([self = shared_from_this()] {
    const std::string name = "search-" + std::to_string(self->search_run_id_);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    self->run();
  }).detach();
}

void SearchJob::run() {
  const models::WriteIntent writes;
  const models::BackgroundWrites background;
  // A result per commit: a power cut may cost the last few, a search found again; a wait for
  // the disk at each would hold every other writer up.
  const models::LightCommits light;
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
  s.close();
}

namespace {

// One unit of the provider's sequence. Units are settled strictly in the order they came, so
// counters, ranks and commits are what a one-at-a-time run gives, while the websites of later
// companies are already being read.
struct Step {
  enum Kind { RECORD, DUPLICATE, COUNTS } kind = RECORD;
  models::Company company;                      // RECORD: as merged
  std::shared_ptr<enrich::EnrichPool::Ticket> reading;  // RECORD: its website reading, if any
  providers::ProgressCounts counts;             // COUNTS: the provider's own counts
};

}  // namespace

void SearchJob::_run(JobState& st) {
  models::Session& s = st.s;
  if (!models::get<models::SearchRun>(s, search_run_id_)) throw InvalidArgument("検索ジョブが見つかりません");
  const auto provider = providers::get_provider(provider_key_);
  if (!provider->available()) throw ProviderUnavailable(provider->unavailable_reason());

  const auto write_counters = [&](const std::optional<std::string>& phase) {
    st.settle();
    if (phase)
      s.exec("UPDATE search_runs SET phase = ?, scanned = ?, fetched = ?, excluded = ? WHERE id = ?",
             {*phase, st.scanned, st.fetched, st.excluded, search_run_id_});
    else
      s.exec("UPDATE search_runs SET scanned = ?, fetched = ?, excluded = ? WHERE id = ?",
             {st.scanned, st.fetched, st.excluded, search_run_id_});
  };
  // The provider's own "fetched" counts records it handed over, not results kept: the job
  // counts its results itself.
  const auto apply_counts = [&](const providers::ProgressCounts& c) {
    if (c.scanned) st.rows_read = *c.scanned;
    if (c.excluded) st.provider_excluded = *c.excluded;
  };

  std::deque<Step> steps;  // not yet settled, in provider order
  std::multiset<long long> unsettled_ids;  // companies of the RECORD steps in `steps`

  const providers::ProgressFn progress = [&](const std::string& message, const providers::ProgressCounts& c) {
    if (c.warning) {
      st.warn(text::utf8_prefix(*c.warning, 300), c.warning_about);
      // Kept in the run's error column while the run has not failed; the answer shows them apart.
      s.exec("UPDATE search_runs SET error = ? WHERE id = ?", {text::utf8_prefix(st.warning_lines(), 1000), search_run_id_});
    }
    std::string reworded = message;
    if (c.scanned) {
      // Reworded with the job's counts so that the phase matches the results on screen.
      const size_t colon = message.find(": ");
      st.settle();
      reworded = (colon == std::string::npos ? std::string() : message.substr(0, colon + 2)) +
                 text::with_commas(std::max(st.scanned, *c.scanned)) + "件走査 / 結果 " + std::to_string(st.fetched) + "件";
    }
    const std::string phase = text::utf8_prefix(reworded, 120);
    if (steps.empty()) {
      apply_counts(c);
      write_counters(phase);
    } else {
      // Counts replace the job's counters only once the companies before them are settled.
      if (c.scanned || c.excluded) steps.push_back(Step{Step::COUNTS, {}, nullptr, c});
      s.exec("UPDATE search_runs SET phase = ? WHERE id = ?", {phase, search_run_id_});
    }
    s.commit();
  };

  const safety::SuppressionLookup suppression = safety::load_suppression(s);
  std::set<std::string> seen;
  long long rank = 0;
  safety::EvaluateOptions options;
  options.priority = query_.require_form ? "form_first" : "email_first";
  options.dedupe_days = query_.exclude_sent ? 90 : 0;
  options.allow_unknown_info = query_.include_unknown_info;

  // Judges one merged company (with its website's findings), stores its result and commits.
  const auto settle_record = [&](Step& step) {
    models::Company& company = step.company;
    ++st.received;
    if (step.reading) apply_enrichment(company, step.reading->result);
    const safety::SafetyVerdict verdict = safety::rejudge(s, company, suppression, options);
    // Without enrichment only the verdict changed since the merge wrote the row.
    if (step.reading) models::update(s, company);
    else models::update_columns(s, company, {"safety_status", "safety_reason", "safety_reason_code", "send_method"});

    const bool skipped =
        (query_.require_website && blank(company.website)) || (query_.require_email && blank(company.email)) ||
        (query_.require_form && blank(company.contact_form_url)) ||
        (query_.require_contact && verdict.method == safety::METHOD_NONE) ||
        (query_.exclude_sent && verdict.status == safety::STATUS_BLOCKED &&
         text::contains(company.safety_reason.value_or(""), "送信済み"));
    if (skipped) {
      ++st.own_excluded;
    } else {
      models::SearchResult result;
      result.search_run_id = search_run_id_;
      result.company_id = company.id;
      result.rank = ++rank;
      result.match_reason = company.match_reason;
      models::insert(s, result);
      ++st.fetched;
    }
    // The counters go out with every commit so a polling screen sees them move.
    write_counters(std::nullopt);
    s.commit();
  };

  const int workers = std::clamp(enrich_concurrency_, 1, app_settings::ENRICH_CONCURRENCY_MAX);
  // Companies merged ahead of the one being settled; with one worker, none.
  const size_t window = workers == 1 ? 1 : static_cast<size_t>(workers) * 4;
  std::optional<enrich::EnrichPool> pool;
  if (enrich_) pool.emplace(workers);
  size_t unsettled_records = 0;
  bool limit_reached = false;

  // Settles the finished steps at the head of the queue; stops at the limit.
  const auto settle_ready = [&] {
    while (!steps.empty() && !limit_reached && !stop_requested()) {
      Step& head = steps.front();
      if (head.kind == Step::RECORD) {
        if (head.reading && !pool->done(*head.reading)) return;
        settle_record(head);
        unsettled_ids.erase(unsettled_ids.find(*head.company.id));
        --unsettled_records;
        limit_reached = st.fetched >= query_.limit;
      } else if (head.kind == Step::DUPLICATE) {
        ++st.received;
        ++st.own_excluded;
      } else {
        apply_counts(head.counts);
      }
      steps.pop_front();
    }
  };
  // Waits a little for the head's reading; never with a transaction open.
  const auto wait_head = [&] {
    s.commit();
    if (!steps.empty() && steps.front().reading) pool->wait(*steps.front().reading, std::chrono::milliseconds(100));
  };
  // True when the queued steps might bring `fetched` to the limit: a record taken beyond that
  // point would be one the provider's order never reaches.
  const auto limit_may_fall = [&] {
    long long most = st.fetched;
    for (const auto& step : steps) {
      if (step.kind == Step::RECORD && ++most >= query_.limit) return true;
    }
    return false;
  };
  const auto take = [&](const providers::CompanyRecord& rec) {
    const std::string key = corpnum::company_key(rec.corporate_number, rec.name, rec.prefecture);
    if (query_.exclude_duplicates && seen.count(key)) {
      steps.push_back(Step{Step::DUPLICATE, {}, nullptr, {}});
      return;
    }
    seen.insert(key);
    Step step;
    step.company = upsert_company(s, rec);
    if (enrich_ && !blank(step.company.website) && blank(step.company.email)) {
      step.reading = pool->submit(*step.company.website);
    }
    // Reading a website takes seconds; the database is not held meanwhile.
    if (step.reading || !steps.empty()) s.commit();
    unsettled_ids.insert(*step.company.id);
    ++unsettled_records;
    steps.push_back(std::move(step));
  };

  progress("データ提供元へ問い合わせ中…", {});

  providers::RecordStream stream = provider->search(query_, progress, &stop_);
  std::optional<providers::CompanyRecord> held;  // taken from the provider, not yet merged
  std::exception_ptr provider_failure;
  bool exhausted = false;
  for (;;) {
    settle_ready();
    if (limit_reached || stop_requested()) break;
    if (held) {
      // A company still waiting to be settled is settled before it is merged again.
      const auto id = unsettled_ids.empty() ? std::nullopt : matching_company_id(s, *held);
      if (id && unsettled_ids.count(*id)) {
        wait_head();
        continue;
      }
      take(*held);
      held.reset();
      continue;
    }
    if (!exhausted && unsettled_records < window && !limit_may_fall()) {
      try {
        held = stream.next();
      } catch (...) {
        // The companies taken before the failure are settled first, as they would have been.
        provider_failure = std::current_exception();
        held.reset();
      }
      if (!held) exhausted = true;
      if (stop_requested()) break;
      continue;
    }
    if (steps.empty()) break;
    wait_head();
  }
  // Every reading ends here, before the run's final state is written.
  if (pool) pool->shutdown();
  stream.close();
  if (provider_failure) std::rethrow_exception(provider_failure);

  auto run = models::get<models::SearchRun>(s, search_run_id_);
  if (!run) throw InvalidArgument("検索ジョブが見つかりません");
  const bool stopped = stop_requested();
  run->status = stopped ? "stopped" : "done";
  run->phase = stopped ? "停止しました" : "完了";
  st.settle();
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

Phase phase_of(const models::SearchRun& run) {
  const std::string status = run.status.value_or("running");
  if (status == "done") return Phase::Done;
  if (status == "failed") return Phase::Failed;
  // A stop is asked for at once; the job writes its end (and the time of it) when it has let go.
  if (status == "stopped") return run.finished_at ? Phase::Stopped : Phase::StopRequested;
  return Phase::Running;
}

std::string_view phase_code(Phase phase) {
  switch (phase) {
    case Phase::Running: return "running";
    case Phase::StopRequested: return "stop_requested";
    case Phase::Stopped: return "stopped";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
  }
  return "running";
}

void register_job(std::shared_ptr<SearchJob> job) {
  const long long id = job->search_run_id();
  registry().put(id, std::move(job));
}

std::shared_ptr<SearchJob> get_job(long long search_run_id) { return registry().get(search_run_id); }

}  // namespace voramo::search
