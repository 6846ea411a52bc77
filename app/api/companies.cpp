/*
 * Handles company search, listing, import, deletion and export, plus the reference data the search
 * screen needs. A search request is checked against the provider listing, recorded as a running
 * SearchRun with an audit entry and committed, then handed to a background SearchJob. search_state
 * reads that row and its result page back, and stop_search halts both the job and the row.
 * Deletion reads its own body, so its faults are raised with the same 422 shape as declared
 * bodies.
 */
#include "app/api/companies.h"

#include <algorithm>
#include <unordered_set>

#include "app/base/app_settings.h"
#include "app/companies/edit.h"
#include "app/companies/merge.h"
#include "app/api/company_json.h"
#include "app/companies/directory.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "app/sources/csv_import.h"
#include "app/sources/provider.h"
#include "app/base/refdata.h"
#include "app/rules/safety.h"
#include "app/api/requests.h"
#include "app/companies/search_job.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

using models::Company;
using sqlite::Value;

// ---- query parameters ------------------------------------------------------------------------

// ---- search request -> query -------------------------------------------------------------------

std::vector<std::string> strings(const Json& v) {
  // Keeps only the string elements of an array; e.g. ["a", 1, "b"] gives a and b, and a non-array
  // gives an empty list.
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// Only a JSON integer gives a value; floats, strings and null give none.
std::optional<long long> opt_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

// Builds the provider query from the request; prefectures come from requests::resolved_prefectures
// rather than the raw member, and enrich stays outside the query.
providers::SearchQuery query_from(const Json& b) {
  providers::SearchQuery q;
  q.industries = strings(b["industries"]);
  q.region = b["region"].get<std::string>();
  q.prefectures = requests::resolved_prefectures(b);
  q.cities = strings(b["cities"]);
  q.keyword = b["keyword"].get<std::string>();
  q.exclude_keywords = strings(b["exclude_keywords"]);
  q.size_buckets = strings(b["size_buckets"]);
  q.employees_min = opt_int(b["employees_min"]);
  q.employees_max = opt_int(b["employees_max"]);
  q.capital_min = opt_int(b["capital_min"]);
  q.capital_max = opt_int(b["capital_max"]);
  q.founded_from = opt_int(b["founded_from"]);
  q.founded_to = opt_int(b["founded_to"]);
  q.listed = b["listed"].get<std::string>();
  q.corp_types = strings(b["corp_types"]);
  q.require_website = b["require_website"].get<bool>();
  q.require_email = b["require_email"].get<bool>();
  q.require_form = b["require_form"].get<bool>();
  q.require_contact = b["require_contact"].get<bool>();
  q.exclude_sent = b["exclude_sent"].get<bool>();
  q.exclude_duplicates = b["exclude_duplicates"].get<bool>();
  q.include_unknown_info = b["include_unknown_info"].get<bool>();
  q.limit = b["limit"].get<long long>();
  return q;
}

// The members recorded with a search, in this order; search_params_json writes any member the
// request lacks as null.
const char* const SEARCH_PARAM_ORDER[] = {
    "provider",       "industries",      "region",          "prefectures",     "cities",
    "keyword",        "exclude_keywords", "size_buckets",   "employees_min",   "employees_max",
    "capital_min",    "capital_max",     "founded_from",    "founded_to",      "listed",
    "corp_types",     "require_website", "require_email",   "require_form",    "require_contact",
    "exclude_sent",   "exclude_duplicates", "include_unknown_info", "enrich", "limit",
};

// ---- evaluation shared by the import ---------------------------------------------------------

std::optional<long long> to_id(const Json& v) {
  // Accepts integers, floats within range truncated toward zero (3.9 gives 3), and strings
  // text::parse_int reads; anything else, NaN included, gives no id.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Beyond this range the conversion is undefined; no stored id is that large anyway.
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<long long>(d);
  }
  long long n = 0;
  if (v.is_string() && text::parse_int(v.get_ref<const std::string&>(), n)) return n;
  return std::nullopt;
}

// A member the handler reads itself: a fault gets the same 422 answer as a declared body.
[[noreturn]] void body_fault(const char* member, const std::string& message, const char* type) {
  // The fault's location is body followed by the member, as a declared body would report it.
  validation::Faults f;
  f.add(Json::array({"body", member}), message, type);
  throw ValidationError(f.entries());
}

}  // namespace

// Stores the request's search members in a fixed order so the recorded parameters of every run
// have the same keys.
std::string search_params_json(const Json& request) {
  Json ordered = Json::object();
  for (const char* name : SEARCH_PARAM_ORDER) ordered[name] = request.contains(name) ? request[name] : Json(nullptr);
  return json::dumps_spaced(ordered);
}

// Gathers the fixed reference lists and the provider listing with its availability, plus the text
// that auto sending must be confirmed with.
Reply get_refdata(Request&) {
  Json out = Json::object();
  out["regions"] = refdata::regions_json();
  out["prefectures"] = refdata::PREFECTURES;
  out["industries"] = refdata::INDUSTRIES;
  out["size_buckets"] = refdata::size_buckets_json();
  out["corp_types"] = refdata::corp_types_json();
  out["business_corp_types"] = refdata::BUSINESS_CORP_TYPES;
  out["tones"] = refdata::TONES;
  out["priorities"] = refdata::priorities_json();
  out["result_counts"] = refdata::RESULT_COUNTS;
  out["max_results"] = refdata::MAX_RESULTS;
  out["providers"] = providers::list_providers();
  out["auto_confirm_text"] = app_settings::AUTO_CONFIRM_TEXT;
  return Reply::json(out);
}

Reply start_search(Request& r) {
  const Json& b = r.body;
  const std::string provider = b["provider"].get<std::string>();
  const Json listing = providers::list_providers();
  const Json* entry = nullptr;
  // The listing is scanned to the end, so if two entries share a key the last one decides.
  for (const auto& p : listing)
    if (p.value("key", "") == provider) entry = &p;
  if (!entry) _err(400, "未知のデータ提供元: " + provider);
  if (!entry->value("available", false)) {
    const std::string reason = entry->value("unavailable_reason", "");
    _err(400, reason.empty() ? "データ提供元が利用できません" : reason);
  }

  // The query is built before the session opens; the row and its audit entry are committed and the
  // session closed before the job is registered and started.
  providers::SearchQuery query = query_from(b);
  auto s = models::session_scope();
  models::SearchRun run;
  run.params_json = search_params_json(b);
  run.provider = provider;
  run.status = "running";
  run.phase = "開始しました";
  models::insert(s, run);
  Json detail = Json::object();
  detail["provider"] = provider;
  detail["limit"] = query.limit;
  detail["prefectures"] = query.prefectures;
  detail["keyword"] = query.keyword;
  models::audit(s, "search.start", detail);
  // The number of enrichment workers comes from the app settings.
  const int workers = app_settings::load(s).enrich_concurrency;
  s.commit();
  s.close();

  auto job = std::make_shared<search::SearchJob>(*run.id, provider, std::move(query), b["enrich"].get<bool>(),
                                                 workers);
  search::register_job(job);
  job->start();

  Json out = Json::object();
  out["search_run_id"] = *run.id;
  out["status"] = "running";
  out["message"] = "バックグラウンドで検索を開始しました";
  return Reply::json(out);
}

// Answers one search run's progress and a page of its results; an unknown run id is 404.
Reply search_state(Request& r) {
  const long long id = r.path_int("run_id");
  const long long offset = query::integer(r, "offset", 0, 0, std::nullopt);
  // limit defaults to 100 and is never more than MAX_RESULTS.
  const long long limit = std::min<long long>(query::integer(r, "limit", 100, 0, std::nullopt), refdata::MAX_RESULTS);
  auto s = models::session_scope();
  const auto run = models::get<models::SearchRun>(s, id);
  if (!run) _err(404, "検索ジョブが見つかりません");

  const auto page = directory::search_results(s, id, offset, limit);
  std::vector<Company> listed;
  for (const auto& [c, reason] : page.results) listed.push_back(c);
  // The known mail domains are looked up once for the whole page and reused for each result's
  // delivery information.
  const auto known = mail_domains_known(s, listed);
  Json results = Json::array();
  for (const auto& [c, reason] : page.results)
    results.push_back(company_dict(c, reason, recipient_check::delivery_json(c.email, known)));

  Json out = Json::object();
  out["id"] = *run->id;
  out["status"] = run->status ? Json(*run->status) : Json(nullptr);
  out["phase"] = run->phase ? Json(*run->phase) : Json(nullptr);
  out["phase_code"] = std::string(search::phase_code(search::phase_of(*run)));
  out["scanned"] = run->scanned.value_or(0);
  out["fetched"] = run->fetched.value_or(0);
  out["excluded"] = run->excluded.value_or(0);
  // Until a run fails, its error column holds the warnings of the sources it went past.
  const bool failed = run->status == std::string("failed");
  out["error"] = failed && run->error ? Json(*run->error) : Json(nullptr);
  out["provider"] = run->provider ? Json(*run->provider) : Json(nullptr);
  out["total"] = page.total;
  out["offset"] = offset;
  out["results"] = std::move(results);
  Json warnings = Json::array();
  // Each non-empty line of a non-failed run's error column becomes one warning.
  if (!failed && run->error)
    for (const auto& line : text::split(*run->error, "\n"))
      if (!line.empty()) warnings.push_back(line);
  out["warnings"] = std::move(warnings);
  // The request as started, so the screen can explain an empty result by the right cause.
  out["params"] = json::loads(run->params_json.value_or(""), Json::object());
  return Reply::json(out);
}

Reply stop_search(Request& r) {
  const long long id = r.path_int("run_id");
  // The job is stopped if it is live in this process, and the stop request is recorded in the
  // database either way.
  if (auto job = search::get_job(id)) job->stop();
  auto s = models::session_scope();
  directory::request_search_stop(s, id);
  s.commit();
  return Reply::json(Json{{"stopped", true}});
}

Reply list_companies(Request& r) {
  directory::ListFilter f;
  f.q = query::textual(r, "q");
  f.prefecture = query::textual(r, "prefecture");
  f.safety_status = query::textual(r, "safety");
  f.has_email = query::boolean(r, "has_email");
  f.offset = query::integer(r, "offset", 0, 0, std::nullopt);
  // offset has no upper bound; limit defaults to 100 and is bounded to 0 through MAX_RESULTS.
  f.limit = query::integer(r, "limit", 100, 0, refdata::MAX_RESULTS);
  auto s = models::session_scope();
  const auto page = directory::list(s, f);
  const auto known = mail_domains_known(s, page.companies);
  Json companies = Json::array();
  for (const auto& c : page.companies) companies.push_back(company_dict(c, std::nullopt, recipient_check::delivery_json(c.email, known)));
  Json out = Json::object();
  out["total"] = page.total;
  out["offset"] = f.offset;
  out["companies"] = std::move(companies);
  return Reply::json(out);
}

Reply import_companies(Request& r) {
  auto [records, messages] = providers::parse_csv(r.body["csv_text"].get<std::string>());
  // With no usable record the request is refused with the parse messages, or with a generic hint
  // when there are none.
  if (records.empty())
    _err(400, "取り込める行がありません: " + (messages.empty() ? std::string("内容を確認してください") : text::join(messages, "; ")));

  auto s = models::session_scope();
  // The answer's errors are the parse messages as they stand after the import.
  const auto outcome = directory::import_records(s, records, messages);
  s.commit();

  Json out = Json::object();
  out["imported"] = outcome.imported;
  out["updated"] = outcome.updated;
  out["errors"] = messages;
  out["expected_columns"] = providers::EXPORT_COLUMNS;
  return Reply::json(out);
}

Reply delete_companies(Request& r) {
  // The body is parsed here from the raw text; anything but an object is a 422 on body itself.
  const Json body = validation::parse_body(r.raw_body(), true);
  if (!body.is_object()) {
    validation::Faults f;
    f.add(Json::array({"body"}), "JSON オブジェクトで指定してください", "dict_type");
    throw ValidationError(f.entries());
  }
  std::vector<long long> ids;
  // An absent or null ids gives no ids; each element must convert with to_id, and the first that
  // fails ends the request with 422.
  if (auto it = body.find("ids"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) body_fault("ids", "ids はリストで指定してください", "list_type");
    for (const auto& v : *it) {
      const auto id = to_id(v);
      if (!id) body_fault("ids", "ids の要素を整数に変換できません: " + json::dumps(v), "int_parsing");
      ids.push_back(*id);
    }
  }
  std::string keyword;
  if (auto it = body.find("keyword"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) body_fault("keyword", "keyword は文字列で指定してください", "string_type");
    keyword = text::trim(it->get<std::string>());
  }
  // At least one of ids or a non-blank keyword is required.
  if (ids.empty() && keyword.empty()) _err(400, "削除対象を ids または keyword で指定してください");
  // A preview counts what the deletion would remove, so the user confirms a number.
  bool preview = false;
  if (auto it = body.find("preview"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) body_fault("preview", "preview は true または false で指定してください", "bool_type");
    preview = it->get<bool>();
  }

  auto s = models::session_scope();
  const auto removal = directory::remove(s, ids, keyword, preview);
  // A preview is never committed, so it only counts what would be deleted and which companies
  // would be kept.
  if (!preview) s.commit();
  Json kept = Json::array();
  for (const auto& k : removal.kept) {
    Json e = Json::object();
    e["id"] = k.id;
    e["name"] = k.name;
    e["reason"] = k.reason;
    kept.push_back(std::move(e));
  }
  Json out = Json::object();
  out["deleted"] = removal.deleted;
  out["kept"] = std::move(kept);
  out["preview"] = preview;
  return Reply::json(out);
}

Reply export_companies(Request& r) {
  const std::string raw = query::textual(r, "ids");
  std::vector<long long> ids;
  // Blank parts are skipped, so 1,,2 gives 1 and 2; any other part that is not an integer answers
  // 400.
  for (const auto& part : text::split(raw, ",")) {
    const std::string p = text::trim(part);
    if (p.empty()) continue;
    long long v = 0;
    if (!text::parse_int(p, v)) _err(400, "ids はカンマ区切りの数値で指定してください");
    ids.push_back(v);
  }
  auto s = models::session_scope();
  // An "ids" of separators only names no company (an empty file), while no "ids" at all is every one.
  std::vector<Company> companies;
  if (raw.empty() || !ids.empty()) companies = directory::by_ids(s, ids);
  Reply reply = Reply::bytes(providers::to_csv(companies), "text/csv; charset=utf-8");
  // The CSV is sent as a download named companies.csv.
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"companies.csv\"");
  return reply;
}

}  // namespace voramo::api
