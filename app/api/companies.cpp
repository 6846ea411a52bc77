#include "app/api/companies.h"

#include <algorithm>
#include <unordered_set>

#include "app/base/app_settings.h"
#include "app/companies/edit.h"
#include "app/companies/merge.h"
#include "app/api/company_json.h"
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

// "%q%" for LIKE ... ESCAPE '\': the user's text is matched literally.
std::string like_pattern(std::string_view q) {
  std::string out = "%";
  for (char ch : q) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// ---- search request -> query -------------------------------------------------------------------

std::vector<std::string> strings(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

std::optional<long long> opt_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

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

const char* const SEARCH_PARAM_ORDER[] = {
    "provider",       "industries",      "region",          "prefectures",     "cities",
    "keyword",        "exclude_keywords", "size_buckets",   "employees_min",   "employees_max",
    "capital_min",    "capital_max",     "founded_from",    "founded_to",      "listed",
    "corp_types",     "require_website", "require_email",   "require_form",    "require_contact",
    "exclude_sent",   "exclude_duplicates", "include_unknown_info", "enrich", "limit",
};

// ---- evaluation shared by the import ---------------------------------------------------------

void judge(models::Session& s, Company& c, const safety::SuppressionLookup& lookup, const safety::EvaluateOptions& o) {
  safety::rejudge(s, c, lookup, o);
  models::update(s, c);
}

std::optional<long long> to_id(const Json& v) {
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
  validation::Faults f;
  f.add(Json::array({"body", member}), message, type);
  throw ValidationError(f.entries());
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

std::string search_params_json(const Json& request) {
  Json ordered = Json::object();
  for (const char* name : SEARCH_PARAM_ORDER) ordered[name] = request.contains(name) ? request[name] : Json(nullptr);
  return json::dumps_spaced(ordered);
}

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
  for (const auto& p : listing)
    if (p.value("key", "") == provider) entry = &p;
  if (!entry) _err(400, "未知のデータ提供元: " + provider);
  if (!entry->value("available", false)) {
    const std::string reason = entry->value("unavailable_reason", "");
    _err(400, reason.empty() ? "データ提供元が利用できません" : reason);
  }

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

Reply search_state(Request& r) {
  const long long id = r.path_int("run_id");
  const long long offset = query::integer(r, "offset", 0, 0, std::nullopt);
  const long long limit = std::min<long long>(query::integer(r, "limit", 100, 0, std::nullopt), refdata::MAX_RESULTS);
  auto s = models::session_scope();
  const auto run = models::get<models::SearchRun>(s, id);
  if (!run) _err(404, "検索ジョブが見つかりません");

  const long long total = s.count("SELECT COUNT(*) FROM search_results WHERE search_run_id = ?", {id});
  Json results = Json::array();
  auto stmt = s.prepare(
      "SELECT r.company_id, r.match_reason FROM search_results r JOIN companies c ON c.id = r.company_id "
      "WHERE r.search_run_id = ? ORDER BY r.rank, r.id LIMIT ? OFFSET ?");
  stmt.bind_all({id, limit, offset});
  std::vector<std::pair<long long, models::OptText>> page;
  while (stmt.step()) {
    const Value cid = stmt.get(0), reason = stmt.get(1);
    models::OptText mr;
    if (auto* t = std::get_if<std::string>(&reason)) mr = *t;
    page.emplace_back(std::get<long long>(cid), mr);
  }
  for (const auto& [cid, reason] : page) {
    if (auto c = models::get<Company>(s, cid)) results.push_back(company_dict(*c, reason));
  }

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
  out["total"] = total;
  out["offset"] = offset;
  out["results"] = std::move(results);
  Json warnings = Json::array();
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
  if (auto job = search::get_job(id)) job->stop();
  auto s = models::session_scope();
  if (auto run = models::get<models::SearchRun>(s, id); run && run->status == std::string("running"))
    s.exec("UPDATE search_runs SET status = 'stopped', phase = ? WHERE id = ?", {std::string("停止要求を受け付けました"), id});
  Json detail = Json::object();
  detail["search_run_id"] = id;
  models::audit(s, "search.stop", detail);
  s.commit();
  return Reply::json(Json{{"stopped", true}});
}

Reply list_companies(Request& r) {
  const std::string q = query::textual(r, "q");
  const std::string prefecture = query::textual(r, "prefecture");
  const std::string safety_status = query::textual(r, "safety");
  const std::optional<bool> has_email = query::boolean(r, "has_email");
  const long long offset = query::integer(r, "offset", 0, 0, std::nullopt);
  const long long limit = query::integer(r, "limit", 100, 0, refdata::MAX_RESULTS);

  std::vector<std::string> where;
  std::vector<Value> params;
  if (!prefecture.empty()) {
    where.push_back("prefecture = ?");
    params.push_back(prefecture);
  }
  if (!safety_status.empty()) {
    where.push_back("safety_status = ?");
    params.push_back(safety_status);
  }
  // The count reads the mail index; the page must not (a sort of every matching row), it walks
  // the ids from the newest and stops after one page.
  std::vector<std::string> count_where = where, page_where = where;
  if (has_email) {
    count_where.push_back(*has_email ? "email > ''" : "(email IS NULL OR email = '')");
    page_where.push_back(*has_email ? "IFNULL(email, '') != ''" : "IFNULL(email, '') = ''");
  }
  const auto clause = [](const std::vector<std::string>& w) { return w.empty() ? std::string() : "WHERE " + text::join(w, " AND "); };
  const auto id_list = [](auto first, auto last) {
    std::string json = "[";
    for (auto it = first; it != last; ++it) {
      if (json.size() > 1) json += ',';
      json += std::to_string(*it);
    }
    return json + "]";
  };
  const std::string in_list = "id IN (SELECT value FROM json_each(?))";

  auto s = models::session_scope();
  long long total = 0;
  std::vector<Value> page_params;
  const auto answer = [&](const std::string& page_sql, const std::vector<Value>& values) {
    Json companies = Json::array();
    for (const auto& c : models::select<Company>(s, page_sql, values)) companies.push_back(company_dict(c));
    Json out = Json::object();
    out["total"] = total;
    out["offset"] = offset;
    out["companies"] = std::move(companies);
    return Reply::json(out);
  };
  if (q.empty()) {
    total = s.count("SELECT COUNT(*) FROM companies " + clause(count_where), params);
    page_params = params;
  } else {
    // The text is looked for in the name and the corporate number, each column through its own
    // index (a covering scan reads a few megabytes, where the table holds every column of every
    // company), once: the matching ids then serve the count and the page. LIKE ignores case for
    // ASCII letters only; a text without them matches as a plain substring, which instr() finds
    // faster.
    const bool letters =
        std::any_of(q.begin(), q.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    const auto contains = [&](const std::string& column) {
      return letters ? column + " LIKE ? ESCAPE '\\'" : "instr(" + column + ", ?) > 0";
    };
    const std::string value = letters ? like_pattern(q) : q;
    std::vector<long long> ids;
    {
      auto stmt = s.prepare("SELECT id FROM companies WHERE " + contains("name") +
                            " UNION SELECT id FROM companies WHERE " + contains("corporate_number"));
      stmt.bind_all({value, value});
      while (stmt.step()) ids.push_back(stmt.get_int(0));
    }
    std::sort(ids.begin(), ids.end(), std::greater<>());
    if (count_where.empty()) {
      // Nothing else to test: the page is a slice of the ids.
      total = static_cast<long long>(ids.size());
      const size_t from = std::min(ids.size(), static_cast<size_t>(offset));
      const size_t to = std::min(ids.size(), from + static_cast<size_t>(limit));
      return answer(clause({in_list}) + " ORDER BY id DESC",
                    {id_list(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(to))});
    }
    std::vector<Value> with_ids = {id_list(ids.begin(), ids.end())};
    with_ids.insert(with_ids.end(), params.begin(), params.end());
    count_where.insert(count_where.begin(), in_list);
    total = s.count("SELECT COUNT(*) FROM companies " + clause(count_where), with_ids);
    // Walking from the newest pays when matches are dense enough to fill the page early.
    if (total > 4 * (offset + limit)) {
      page_where.insert(page_where.begin(), "(" + contains("name") + " OR " + contains("corporate_number") + ")");
      page_params = {value, value};
      page_params.insert(page_params.end(), params.begin(), params.end());
    } else {
      page_where.insert(page_where.begin(), in_list);
      page_params = with_ids;
    }
  }
  page_params.push_back(limit);
  page_params.push_back(offset);
  return answer(clause(page_where) + " ORDER BY id DESC LIMIT ? OFFSET ?", page_params);
}

Reply import_companies(Request& r) {
  auto [records, messages] = providers::parse_csv(r.body["csv_text"].get<std::string>());
  if (records.empty())
    _err(400, "取り込める行がありません: " + (messages.empty() ? std::string("内容を確認してください") : text::join(messages, "; ")));

  auto s = models::session_scope();
  const auto lookup = safety::load_suppression(s);
  const safety::EvaluateOptions defaults;  // email first, 90 days, unknown information allowed
  long long imported = 0, updated = 0;
  // A row is new when it made a company that did not exist before it: ids only grow, so a
  // company is new when its id lies past the largest one stored before the import and no
  // earlier row of this file made it. (Counting the table around every row costs a full
  // scan per row on a large list.)
  const long long last_id_before = s.count("SELECT IFNULL(MAX(id), 0) FROM companies");
  std::unordered_set<long long> made;
  for (const auto& rec : records) {
    Company c = search::upsert_company(s, rec);
    (*c.id > last_id_before && made.insert(*c.id).second ? imported : updated) += 1;
    judge(s, c, lookup, defaults);
  }
  Json detail = Json::object();
  detail["imported"] = imported;
  detail["updated"] = updated;
  detail["errors"] = std::vector<std::string>(messages.begin(), messages.begin() + std::min<size_t>(messages.size(), 20));
  models::audit(s, "companies.import", detail);
  s.commit();

  Json out = Json::object();
  out["imported"] = imported;
  out["updated"] = updated;
  out["errors"] = messages;
  out["expected_columns"] = providers::EXPORT_COLUMNS;
  return Reply::json(out);
}

Reply delete_companies(Request& r) {
  const Json body = validation::parse_body(r.raw_body(), true);
  if (!body.is_object()) {
    validation::Faults f;
    f.add(Json::array({"body"}), "JSON オブジェクトで指定してください", "dict_type");
    throw ValidationError(f.entries());
  }
  std::vector<long long> ids;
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
  if (ids.empty() && keyword.empty()) _err(400, "削除対象を ids または keyword で指定してください");

  std::vector<std::string> where;
  std::vector<Value> params;
  if (!ids.empty()) {
    where.push_back("id IN (" + placeholders(ids.size()) + ")");
    for (long long id : ids) params.push_back(id);
  }
  if (!keyword.empty()) {
    where.push_back(
        "(name LIKE ? ESCAPE '\\' OR email LIKE ? ESCAPE '\\' OR website LIKE ? ESCAPE '\\' OR memo LIKE ? ESCAPE '\\')");
    for (int i = 0; i < 4; ++i) params.push_back(like_pattern(keyword));
  }

  auto s = models::session_scope();
  long long deleted = 0;
  Json kept = Json::array();
  for (const auto& c : models::select<Company>(s, "WHERE " + text::join(where, " AND ") + " ORDER BY id", params)) {
    const long long sends = s.count("SELECT COUNT(*) FROM send_results WHERE company_id = ?", {*c.id});
    if (sends > 0) {
      Json k = Json::object();
      k["id"] = *c.id;
      k["name"] = c.name;
      k["reason"] = "送信履歴が" + std::to_string(sends) + "件あるため残しました";
      kept.push_back(std::move(k));
      continue;
    }
    s.exec("DELETE FROM campaign_targets WHERE company_id = ?", {*c.id});
    s.exec("DELETE FROM search_results WHERE company_id = ?", {*c.id});
    models::remove(s, c);
    ++deleted;
  }
  Json detail = Json::object();
  detail["deleted"] = deleted;
  detail["kept"] = kept.size();
  detail["keyword"] = keyword;
  models::audit(s, "companies.delete", detail);
  s.commit();

  Json out = Json::object();
  out["deleted"] = deleted;
  out["kept"] = std::move(kept);
  return Reply::json(out);
}

Reply export_companies(Request& r) {
  const std::string raw = query::textual(r, "ids");
  std::vector<long long> ids;
  for (const auto& part : text::split(raw, ",")) {
    const std::string p = text::trim(part);
    if (p.empty()) continue;
    long long v = 0;
    if (!text::parse_int(p, v)) _err(400, "ids はカンマ区切りの数値で指定してください");
    ids.push_back(v);
  }
  auto s = models::session_scope();
  std::vector<Company> companies;
  if (raw.empty() || !ids.empty()) {
    std::vector<Value> params(ids.begin(), ids.end());
    companies = ids.empty() ? models::select<Company>(s, "ORDER BY id")
                            : models::select<Company>(s, "WHERE id IN (" + placeholders(ids.size()) + ") ORDER BY id", params);
  }
  Reply reply = Reply::bytes(providers::to_csv(companies), "text/csv; charset=utf-8");
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"companies.csv\"");
  return reply;
}

}  // namespace voramo::api
