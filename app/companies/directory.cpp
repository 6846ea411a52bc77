#include "app/companies/directory.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "app/companies/merge.h"
#include "app/rules/safety.h"
#include "platform/text.h"

namespace voramo::directory {

namespace {

using models::Company;
using sqlite::Value;

// "%q%" for LIKE ... ESCAPE '\': the user's text is matched literally.
std::string like_pattern(std::string_view q) {
  std::string out = "%";
  for (char ch : q) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

Page list(models::Session& s, const ListFilter& f) {
  const std::string& q = f.q;
  const long long offset = f.offset, limit = f.limit;
  std::vector<std::string> where;
  std::vector<Value> params;
  if (!f.prefecture.empty()) {
    where.push_back("prefecture = ?");
    params.push_back(f.prefecture);
  }
  if (!f.safety_status.empty()) {
    where.push_back("safety_status = ?");
    params.push_back(f.safety_status);
  }
  // The count reads the mail index; the page must not (a sort of every matching row), it walks
  // the ids from the newest and stops after one page.
  std::vector<std::string> count_where = where, page_where = where;
  if (f.has_email) {
    count_where.push_back(*f.has_email ? "email > ''" : "(email IS NULL OR email = '')");
    page_where.push_back(*f.has_email ? "IFNULL(email, '') != ''" : "IFNULL(email, '') = ''");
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
  const std::string in_list = s.dialect() == models::Dialect::kPostgresql
                                  ? "id IN (SELECT value::bigint FROM json_array_elements_text(?::json))"
                                  : "id IN (SELECT value FROM json_each(?))";

  long long total = 0;
  std::vector<Value> page_params;
  const auto answer = [&](const std::string& page_sql, const std::vector<Value>& values) {
    return Page{total, models::select<Company>(s, page_sql, values)};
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

SearchPage search_results(models::Session& s, long long id, long long offset, long long limit) {
  SearchPage out;
  out.total = s.count("SELECT COUNT(*) FROM search_results WHERE search_run_id = ?", {id});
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
  for (const auto& [cid, reason] : page)
    if (auto c = models::get<Company>(s, cid)) out.results.emplace_back(std::move(*c), reason);
  return out;
}

void request_search_stop(models::Session& s, long long id) {
  if (auto run = models::get<models::SearchRun>(s, id); run && run->status == std::string("running"))
    s.exec("UPDATE search_runs SET status = 'stopped', phase = ? WHERE id = ?", {std::string("停止要求を受け付けました"), id});
  Json detail = Json::object();
  detail["search_run_id"] = id;
  models::audit(s, "search.stop", detail);
}

ImportOutcome import_records(models::Session& s, const std::vector<providers::CompanyRecord>& records,
                             const std::vector<std::string>& messages) {
  const auto lookup = safety::load_suppression(s);
  const safety::EvaluateOptions defaults;  // email first, 90 days, unknown information allowed
  ImportOutcome out;
  // A row is new when it made a company that did not exist before it: ids only grow, so a
  // company is new when its id lies past the largest one stored before the import and no
  // earlier row of this file made it. (Counting the table around every row costs a full
  // scan per row on a large list.)
  const long long last_id_before = s.count("SELECT IFNULL(MAX(id), 0) FROM companies");
  std::unordered_set<long long> made;
  for (const auto& rec : records) {
    Company c = search::upsert_company(s, rec);
    (*c.id > last_id_before && made.insert(*c.id).second ? out.imported : out.updated) += 1;
    safety::rejudge(s, c, lookup, defaults);
    models::update(s, c);
  }
  Json detail = Json::object();
  detail["imported"] = out.imported;
  detail["updated"] = out.updated;
  detail["errors"] = std::vector<std::string>(messages.begin(), messages.begin() + std::min<size_t>(messages.size(), 20));
  models::audit(s, "companies.import", detail);
  return out;
}

Removal remove(models::Session& s, const std::vector<long long>& ids, const std::string& keyword, bool preview) {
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

  Removal out;
  for (const auto& c : models::select<Company>(s, "WHERE " + text::join(where, " AND ") + " ORDER BY id", params)) {
    const long long sends = s.count("SELECT COUNT(*) FROM send_results WHERE company_id = ?", {*c.id});
    if (sends > 0) {
      out.kept.push_back(Kept{*c.id, c.name, "送信履歴が" + std::to_string(sends) + "件あるため残しました"});
      continue;
    }
    if (preview) {
      ++out.deleted;
      continue;
    }
    s.exec("DELETE FROM campaign_targets WHERE company_id = ?", {*c.id});
    s.exec("DELETE FROM search_results WHERE company_id = ?", {*c.id});
    models::remove(s, c);
    ++out.deleted;
  }
  if (preview) return out;
  Json detail = Json::object();
  detail["deleted"] = out.deleted;
  detail["kept"] = out.kept.size();
  detail["keyword"] = keyword;
  models::audit(s, "companies.delete", detail);
  return out;
}


std::vector<Company> by_ids(models::Session& s, const std::vector<long long>& ids) {
  if (ids.empty()) return models::select<Company>(s, "ORDER BY id");
  std::vector<Value> params(ids.begin(), ids.end());
  return models::select<Company>(s, "WHERE id IN (" + placeholders(ids.size()) + ") ORDER BY id", params);
}

Counts counts_of(models::Session& s, long long id) {
  Counts c;
  c.history = s.count("SELECT COUNT(*) FROM send_results WHERE company_id = ?", {id});
  c.real_sends = s.count(
      "SELECT COUNT(*) FROM send_results WHERE company_id = ? AND IFNULL(dry_run, 0) = 0 AND result IN ('success', 'unknown')",
      {id});
  c.searches = s.count("SELECT COUNT(DISTINCT search_run_id) FROM search_results WHERE company_id = ?", {id});
  return c;
}

Readiness readiness(models::Session& s) {
  Readiness r;
  const auto any = [&](const std::string& where) {
    return s.count("SELECT CASE WHEN EXISTS (SELECT 1 FROM " + where + ") THEN 1 ELSE 0 END") > 0;
  };
  r.reachable = any("companies WHERE IFNULL(website, '') != '' OR IFNULL(email, '') != '' OR IFNULL(contact_form_url, '') != ''");
  r.companies = any("companies");
  r.reviewed = any("audit_logs WHERE action = 'message.generate'") || any("send_results WHERE dry_run = 1");
  return r;
}

}  // namespace voramo::directory
