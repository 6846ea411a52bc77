/*
 * Reads the websites of chosen companies on a detached thread and exposes its progress for
 * polling. The free start takes the next id from a process-wide counter, registers the job in a
 * registry that is never freed and starts its thread. run walks the ids in order, calls one for
 * each and appends one result per id under the Guarded lock that as_dict snapshots. one opens a
 * session only to read the company and again to write its findings, never while the site is being
 * read.
 */
#include "app/companies/enrich_job.h"

#include <atomic>

#include <pthread.h>

#include <map>
#include <thread>

#include "app/companies/edit.h"
#include "app/companies/merge.h"
#include "app/reading/enrich.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "platform/job_registry.h"
#include "platform/text.h"

namespace voramo::enrich_job {

namespace {

const logging::Logger& log() { return logging::get_logger("enrich"); }

// Heap-allocated and never freed, like the search registry: a job may outlive static teardown.
JobRegistry<EnrichJob>& registry() {
  // Function-local static initialisation is thread-safe, so concurrent first calls create one
  // registry.
  static auto* r = new JobRegistry<EnrichJob>();
  return *r;
}
// Atomic so jobs started at the same time never share an id; the first is 1.
std::atomic<long long> g_next_id{1};

bool blank(const models::OptText& v) { return !v || v->empty(); }

// Reports only fields that were blank before and filled after, in the order mail, form, phone,
// joined with "・"; the notes on a refusal notice, robots.txt and read errors are appended after
// it.
std::string outcome_text(const enrich::EnrichResult& r, const models::Company& before, const models::Company& after) {
  std::vector<std::string> found;
  if (blank(before.email) && !blank(after.email)) found.push_back("メールアドレス（" + *after.email + "）");
  if (blank(before.contact_form_url) && !blank(after.contact_form_url)) found.push_back("問い合わせフォーム");
  if (blank(before.phone) && !blank(after.phone)) found.push_back("電話番号");
  std::string out = found.empty() ? "新しい連絡先は見つかりませんでした" : text::join(found, "・") + "を見つけました";
  if (r.no_solicitation && !r.no_solicitation->empty()) out += "。営業お断りの記載があります";
  if (r.blocked_by_robots) out += "。robots.txt で読み込みが許可されていないページがありました";
  if (r.error && !r.error->empty()) out += "。読み込めなかったページがあります: " + *r.error;
  return out;
}

}  // namespace

EnrichJob::EnrichJob(long long id, std::vector<long long> company_ids) : id_(id), company_ids_(std::move(company_ids)) {}

void EnrichJob::start() {
  // Capturing shared_from_this keeps the job alive while the thread runs; the job must already be
  // owned by a shared_ptr, as the free start ensures.
  std::thread([self = shared_from_this()] {
    // Linux allows thread names of at most 15 characters plus the terminator, hence the cut.
    pthread_setname_np(pthread_self(), ("enrich-" + std::to_string(self->id_)).substr(0, 15).c_str());
    self->run();
  }).detach();
}

Json EnrichJob::as_dict() const {
  // A copy taken under the lock, so the JSON is built without holding it.
  const Progress p = progress_.snapshot();
  Json out = Json::object();
  out["id"] = id_;
  out["status"] = p.status;
  out["total"] = company_ids_.size();
  // Counts every processed id, failures and skips included, so a stopped job ends below total.
  out["done"] = p.results.size();
  out["current"] = p.current;
  out["results"] = p.results;
  return out;
}

// One company: read it, let go of the database while its site is read, then write the findings.
std::string EnrichJob::one(long long company_id, std::string& name) {
  std::optional<models::Company> before;
  {
    // This session closes at the end of the block, before the website is read.
    auto s = models::session_scope();
    before = models::get<models::Company>(s, company_id);
  }
  // A missing company is an outcome, not an exception, and leaves name empty.
  if (!before) return "企業が見つかりません（削除された可能性があります）";
  name = before->name;
  progress_.with_lock([&](Progress& p) { p.current = name; });
  // Without a website nothing is read, written or audited.
  if (blank(before->website)) return "公式サイトが登録されていないため調べられませんでした。詳細画面で公式サイトを追加してください";
  const enrich::EnrichResult found = enrich::enrich_company(before->website);

  const models::WriteIntent writes;
  const models::BackgroundWrites background;
  auto s = models::session_scope();
  // Read again because the row may have changed or been deleted while the site was read; the
  // findings go onto this fresh copy and the outcome compares against it.
  auto company = models::get<models::Company>(s, company_id);
  if (!company) return "企業が見つかりません（削除された可能性があります）";
  const models::Company was = *company;
  search::apply_enrichment(*company, found);
  company_edit::rejudge(s, *company);
  models::update(s, *company);
  Json detail = Json::object();
  detail["company_id"] = company_id;
  detail["email"] = company->email ? Json(*company->email) : Json(nullptr);
  detail["contact_form_url"] = company->contact_form_url ? Json(*company->contact_form_url) : Json(nullptr);
  detail["error"] = found.error ? Json(*found.error) : Json(nullptr);
  models::audit(s, "company.enrich", detail);
  // One commit per company, so a failure on a later company keeps earlier findings.
  s.commit();
  return outcome_text(found, was, *company);
}

void EnrichJob::run() {
  for (long long cid : company_ids_) {
    // Stop is seen only between companies; the one being read is finished first.
    if (stop_.load()) break;
    std::string name;
    std::string outcome;
    // Any exception becomes this company's outcome and the loop goes on; exceptions not derived
    // from std::exception are not logged.
    try {
      outcome = one(cid, name);
    } catch (const std::exception& e) {
      log().exception("連絡先の調査に失敗しました", e);
      outcome = std::string("調べられませんでした: ") + e.what();
    } catch (...) {
      outcome = "調べられませんでした: 不明なエラー";
    }
    Json r = Json::object();
    r["id"] = cid;
    r["name"] = name;
    r["outcome"] = outcome;
    progress_.with_lock([&](Progress& p) { p.results.push_back(std::move(r)); });
  }
  progress_.with_lock([&](Progress& p) {
    p.current.clear();
    // "stopped" whenever a stop was asked, even one asked after the last company was done.
    p.status = stop_.load() ? "stopped" : "done";
  });
}

std::shared_ptr<EnrichJob> start(std::vector<long long> company_ids) {
  auto job = std::make_shared<EnrichJob>(g_next_id++, std::move(company_ids));
  // Registered before its thread starts, so get finds it as soon as start returns.
  registry().put(job->id(), job);
  job->start();
  return job;
}

std::shared_ptr<EnrichJob> get(long long id) { return registry().get(id); }

}  // namespace voramo::enrich_job
