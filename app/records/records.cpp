/*
 * Answers the screens' record queries and exports. It shapes send results and suppression entries
 * as JSON, filters and pages the send history and exports it as CSV, and counts for the dashboard
 * and per day in the calendar's zone. It also imports and exports the suppression list, keeps
 * desktop user names, pages the audit trail, backs up the SQLite file and looks up evidence files.
 * Queries run through a models::Session, whose dialect picks the SQLite or PostgreSQL form where
 * they differ. Stored times are UTC text: parse_bound turns user bounds into it, and _iso and
 * zone_time turn it back for output.
 */
#include "app/records/records.h"

#include <cstdio>

#include "app/records/replies.h"

#include <sqlite3.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/rules/business_calendar.h"
#include "app/base/desktop_user.h"
#include "app/base/errors.h"
#include "app/rules/legal_basis.h"
#include "app/rules/limits.h"
#include "app/base/reason_codes.h"
#include "platform/timezone.h"
#include "app/sources/csv_import.h"
#include "app/rules/safety.h"
#include "app/sending/bounce_guard.h"
#include "platform/csv.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace fs = std::filesystem;

namespace voramo::records {

using models::SendResult;
using sqlite::Value;

namespace {

// The UTF-8 byte order mark: written first in every CSV export and stripped from imports.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

Json opt(const models::OptText& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const models::OptInt& v) { return v ? Json(*v) : Json(nullptr); }
// Stored UTC times as the API writes them everywhere: ISO 8601 without offset, the fraction
// only when there is one.
std::string _iso(std::string_view stored) {
  // Text that does not parse as a stored time is returned unchanged.
  const auto t = clock::parse_db_time(stored);
  if (!t) return std::string(stored);
  std::string s = clock::db_time(*t);
  // Index 10 separates date and time in the db_time form, e.g. 2025-03-10 19:00:00.000000 becomes
  // 2025-03-10T19:00:00, while a real fraction such as .250000 is kept.
  s[10] = 'T';
  if (s.size() > 19 && s.substr(19) == ".000000") s.resize(19);
  return s;
}
Json opt_time(const models::OptText& v) { return v && !v->empty() ? Json(_iso(*v)) : Json(nullptr); }

// "%q%" for LIKE ... ESCAPE '\': the user's text is matched literally.
std::string _like(std::string_view q) {
  std::string out = "%";
  for (char ch : q) {
    // Escapes LIKE's wildcards and the escape character itself, e.g. 50%_off becomes %50\%\_off%.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// The text as one quoted phrase of the name index: every character literal, the whole text
// found anywhere in a name.
std::string _phrase(std::string_view q) {
  std::string out = "\"";
  for (char ch : q) {
    // A double quote is doubled to stay literal inside the phrase, e.g. a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  // Callers pass only strings already checked by all_digits, at most four digits long, so the
  // value cannot overflow.
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)}, std::chrono::day{unsigned(d)}};
  // year_month_day::ok refuses days past the month's end, such as 2025-02-29 or 2025-04-31.
  return ymd.ok();
}

}  // namespace

// ---- shapes ------------------------------------------------------------------------------------

Json send_result_dict(const SendResult& r) {
  Json out = Json::object();
  out["id"] = opt(r.id);
  out["run_id"] = opt(r.run_id);
  out["company_id"] = opt(r.company_id);
  out["company_name"] = r.company_name.value_or("");
  // A missing method reads as none, and a missing dry_run flag below reads as true.
  out["method"] = r.method.value_or("none");
  out["destination"] = r.destination.value_or("");
  out["subject"] = r.subject.value_or("");
  out["body"] = r.body.value_or("");
  out["message_id"] = opt(r.message_id);
  out["result"] = opt(r.result);
  out["error"] = opt(r.error);
  out["error_ja"] = opt(r.error_ja);
  out["retry_count"] = r.retry_count.value_or(0);
  out["account"] = opt(r.account);
  out["evidence_dir"] = opt(r.evidence_dir);
  // Evidence JSON that is missing, malformed or not an object becomes an empty object.
  Json evidence = json::loads(r.evidence_json.value_or(""), Json::object());
  out["evidence"] = evidence.is_object() ? evidence : Json::object();
  out["dry_run"] = r.dry_run.value_or(true);
  out["sent_at"] = opt_time(r.sent_at);
  out["reason_code"] = opt(r.reason_code);
  out["desktop_user"] = opt(r.desktop_user);
  return out;
}

// ---- runs and history --------------------------------------------------------------------------

std::vector<models::Run> list_runs(models::Session& s, long long limit) {
  // Newest first, at most limit runs.
  return models::select<models::Run>(s, "ORDER BY id DESC LIMIT ?", {limit});
}

std::optional<models::Run> get_run(models::Session& s, long long run_id) { return models::get<models::Run>(s, run_id); }

std::vector<SendResult> run_results(models::Session& s, long long run_id) {
  return models::select<SendResult>(s, "WHERE run_id = ? ORDER BY id", {run_id});
}

// Returns the stored UTC text for a date or date-time bound, or nullopt for any text it does not
// accept. There is no partial result.
std::optional<std::string> parse_bound(std::string_view raw, bool next_day, const calendar::CalendarConfig* zone) {
  std::string t = text::trim(raw);
  // 2025/3/31 as the screens and spreadsheets write dates: the same day as 2025-03-31.
  if (t.size() >= 8 && t.size() <= 10 && t.find('/') != std::string::npos) {
    const auto parts = text::split(t, "/");
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].empty() || parts[1].size() > 2 || parts[2].empty() ||
        parts[2].size() > 2 || !all_digits(parts[0]) || !all_digits(parts[1]) || !all_digits(parts[2]))
      return std::nullopt;
    t = parts[0] + "-" + (parts[1].size() == 1 ? "0" : "") + parts[1] + "-" + (parts[2].size() == 1 ? "0" : "") + parts[2];
  }
  // YYYY-MM-DD, then optionally [T or blank]HH:MM[:SS[.ffffff]] and an optional Z / ±HH:MM.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const std::string_view v(t);
  if (!all_digits(v.substr(0, 4)) || !all_digits(v.substr(5, 2)) || !all_digits(v.substr(8, 2))) return std::nullopt;
  const int y = to_int(v.substr(0, 4)), mo = to_int(v.substr(5, 2)), d = to_int(v.substr(8, 2));
  if (!valid_date(y, mo, d)) return std::nullopt;
  int hh = 0, mi = 0, ss = 0;
  std::string frac = "000000";
  std::optional<int> explicit_offset;  // minutes east of UTC, when the text gives one
  if (t.size() > 10) {
    std::string_view rest = v.substr(10);
    // Only T or a blank may follow the date; any other character refuses the whole text.
    if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.size() < 5 || rest[2] != ':' || !all_digits(rest.substr(0, 2)) || !all_digits(rest.substr(3, 2)))
      return std::nullopt;
    hh = to_int(rest.substr(0, 2));
    mi = to_int(rest.substr(3, 2));
    rest.remove_prefix(5);
    if (!rest.empty() && rest[0] == ':') {
      if (rest.size() < 3 || !all_digits(rest.substr(1, 2))) return std::nullopt;
      ss = to_int(rest.substr(1, 2));
      rest.remove_prefix(3);
      if (!rest.empty() && rest[0] == '.') {
        size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 1) return std::nullopt;
        // Digits past the sixth are dropped and shorter fractions are padded, e.g. .5 gives 500000
        // microseconds and .1234567 gives 123456.
        frac = std::string(rest.substr(1, std::min<size_t>(n - 1, 6)));
        frac.resize(6, '0');
        rest.remove_prefix(n);
      }
    }
    if (rest == "Z") {
      explicit_offset = 0;
    } else if (!rest.empty()) {
      if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !all_digits(rest.substr(1, 2)) ||
          !all_digits(rest.substr(4, 2)))
        return std::nullopt;
      const int minutes = to_int(rest.substr(1, 2)) * 60 + to_int(rest.substr(4, 2));
      // Offsets beyond 14 hours either way are refused.
      if (minutes > 14 * 60) return std::nullopt;
      explicit_offset = rest[0] == '-' ? -minutes : minutes;
    }
    // The ranges are checked after the whole text has parsed; a bare date keeps 00:00:00.
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  }
  auto tp = std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(hh) + std::chrono::minutes(mi) +
            std::chrono::seconds(ss) + std::chrono::microseconds(std::stoll(frac));
  // next_day adds one day to whatever time was given; with a bare date 2025-03-31 it yields
  // 2025-04-01 00:00, an exclusive end for the day.
  if (next_day) tp += std::chrono::days(1);
  auto utc = std::chrono::time_point_cast<std::chrono::microseconds>(tp);
  if (explicit_offset) {
    // An explicit offset is subtracted, e.g. 10:00+09:00 becomes 01:00 UTC and 10:00-05:00 becomes
    // 15:00 UTC.
    utc -= std::chrono::minutes(*explicit_offset);
  } else if (zone) {
    // The zone's offset at that wall-clock time: asked at the guess, then once more where the
    // guess landed (a change of offset between the two is a daylight-saving edge).
    int offset = calendar::utc_offset_minutes(*zone, utc);
    // E.g. in a +09:00 zone, 10:00 taken as UTC gives offset 540; asked again at 01:00 it is still
    // 540, so the bound is 01:00 UTC.
    offset = calendar::utc_offset_minutes(*zone, utc - std::chrono::minutes(offset));
    utc -= std::chrono::minutes(offset);
  }
  // With neither an offset nor a zone, the wall-clock time is kept as written, i.e. taken as UTC.
  return clock::db_time(utc);
}

namespace {

// The WHERE clause of a history filter, its values appended to `params`.
std::string history_where(const HistoryFilter& f, std::vector<Value>& params, models::Dialect dialect) {
  std::string where;
  // Conditions are joined with AND in a fixed order, and each value is pushed as its condition is
  // written, so the positional placeholders line up with params.
  const auto add = [&](const char* cond, Value v) {
    where += where.empty() ? "WHERE " : " AND ";
    where += cond;
    params.push_back(std::move(v));
  };
  if (!f.company.empty()) {
    // Three characters or more are looked up in the name index; shorter texts cannot be, and
    // are matched against each stored name. PostgreSQL's trigram index serves the LIKE itself.
    if (text::utf8_length(f.company) >= 3 && dialect == models::Dialect::kSqlite)
      add("id IN (SELECT rowid FROM send_results_names WHERE send_results_names MATCH ?)", _phrase(f.company));
    else
      add("company_name LIKE ? ESCAPE '\\'", _like(f.company));
  }
  if (!f.date_from.empty()) add("sent_at >= ?", f.date_from);
  if (!f.date_to.empty()) add("sent_at <= ?", f.date_to);
  if (!f.method.empty()) add("method = ?", f.method);
  if (!f.result.empty()) add("result = ?", f.result);
  if (f.run_id) add("run_id = ?", *f.run_id);
  // The flag is compared as the integer 0 or 1.
  if (f.dry_run) add("dry_run = ?", static_cast<long long>(*f.dry_run));
  if (!f.reason_code.empty()) add("reason_code = ?", f.reason_code);
  if (!f.desktop_user.empty()) add("desktop_user = ?", f.desktop_user);
  // reply_filter_condition appends its own values to params, after those of the conditions before
  // it.
  if (!f.reply.empty()) {
    where += where.empty() ? "WHERE " : " AND ";
    where += reply_filter_condition(f.reply, params);
  }
  return where;
}

}  // namespace

HistoryPage history(models::Session& s, const HistoryFilter& f) {
  std::vector<Value> params;
  const std::string where = history_where(f, params, s.dialect());

  HistoryPage page;
  // total counts every matching row, regardless of limit and offset.
  page.total = s.count("SELECT count(*) FROM send_results " + where, params);
  // An offset at or past the total skips both queries and returns an empty page that still carries
  // the total.
  if (f.offset < page.total) {
    // The page's ids first: skipping and sorting then touch index entries, not whole rows with
    // their bodies; only the rows of the page are read in full.
    auto page_params = params;
    // limit and offset follow the filter values to match the trailing LIMIT ? OFFSET ?.
    page_params.push_back(f.limit);
    page_params.push_back(f.offset);
    std::vector<Value> ids;
    auto st = s.prepare("SELECT id FROM send_results " + where + " ORDER BY id DESC LIMIT ? OFFSET ?");
    st.bind_all(page_params);
    while (st.step()) ids.push_back(st.get_int(0));
    if (!ids.empty()) {
      std::string in = "?";
      for (size_t i = 1; i < ids.size(); ++i) in += ",?";
      // Sorted again by id descending, since the IN query's row order is only what its own ORDER
      // BY gives.
      page.results = models::select<SendResult>(s, "WHERE id IN (" + in + ") ORDER BY id DESC", ids);
    }
  }
  return page;
}

namespace {

// The Japanese names the screens show for the codes of a send result.
std::string method_label(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> L = {
      {"email", "メール"}, {"form", "フォーム"}, {"none", "なし"}, {"undecided", "未定"}};
  const auto it = L.find(code);
  // Codes without a label are shown as they are.
  return it == L.end() ? code : it->second;
}

std::string result_label(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> L = {
      {"success", "送信成功"}, {"dry_run", "テスト（dry_run）"}, {"review", "要確認"},
      {"unknown", "結果不明"}, {"failed", "失敗"},               {"skipped", "対象外"}};
  const auto it = L.find(code);
  return it == L.end() ? code : it->second;
}

// "2025/03/10 19:00:00" in the zone, as the screens show times.
std::string zone_time(std::string_view stored, const calendar::CalendarConfig& zone) {
  const auto t = clock::parse_db_time(stored);
  if (!t) return std::string(stored);
  const clock::LocalTime lt = calendar::work_time(*t, zone);
  char out[32];
  std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d", static_cast<int>(lt.year), static_cast<int>(lt.month),
                static_cast<int>(lt.day), static_cast<int>(lt.hour), static_cast<int>(lt.minute), static_cast<int>(lt.second));
  return out;
}

}  // namespace

std::string history_csv(models::Session& s, const HistoryFilter& filter, const calendar::CalendarConfig& zone) {
  std::string out(BOM);
  std::vector<std::string> header = {"ID",        "実行ID",       "企業名",   "送信方法", "送信方法コード", "宛先",
                                     "件名",      "結果",         "結果コード", "テスト送信", "失敗理由",     "理由",
                                     "理由コード", "再試行回数",   "送信アカウント", "Message-ID", "証跡",
                                     "送信日時（" + zone.timezone + "）", "送信日時（UTC）"};
  // The legal basis columns follow the send columns and are filled for each row by csv_cells.
  for (const auto& c : legal_basis::CSV_COLUMNS) header.push_back(c);
  csv::append_row(out, header);
  // The rows the screen shows with the same filters, all of them, oldest first; read in chunks
  // so a long history is never held whole.
  std::vector<long long> ids;
  {
    std::vector<Value> params;
    auto st = s.prepare("SELECT id FROM send_results " + history_where(filter, params, s.dialect()) + " ORDER BY id");
    st.bind_all(params);
    while (st.step()) ids.push_back(st.get_int(0));
  }
  std::map<long long, std::optional<std::string>> basis_of;  // company id -> legal basis record
  // Chunks of 500 ids keep each IN list and each batch of loaded rows bounded; rows stay in
  // ascending id order across chunks.
  for (size_t from = 0; from < ids.size(); from += 500) {
    std::vector<Value> chunk(ids.begin() + static_cast<std::ptrdiff_t>(from),
                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + 500)));
    std::string in = "?";
    for (size_t i = 1; i < chunk.size(); ++i) in += ",?";
    for (const auto& r : models::select<SendResult>(s, "WHERE id IN (" + in + ") ORDER BY id", chunk)) {
      const auto v = [](const models::OptText& t) { return t.value_or(""); };
      const std::string method = r.method.value_or(""), result = r.result.value_or(""), code = r.reason_code.value_or("");
      std::vector<std::string> cells = {
          std::to_string(r.id.value_or(0)), r.run_id ? std::to_string(*r.run_id) : "", v(r.company_name),
          method_label(method), method, v(r.destination), v(r.subject), result_label(result), result,
          r.dry_run.value_or(true) ? "はい" : "いいえ", v(r.error_ja),
          code.empty() ? "" : reasons::label(code).value_or(code), code, std::to_string(r.retry_count.value_or(0)),
          v(r.account), v(r.message_id), v(r.evidence_dir), r.sent_at ? zone_time(*r.sent_at, zone) : "",
          r.sent_at ? _iso(*r.sent_at) : ""};
      // The proof belongs to the address written to, whatever the company holds today.
      models::Company to;
      // Only an email send with a non-empty destination carries that address into the proof; for
      // other methods the address stays empty.
      if (method == "email" && r.destination && !r.destination->empty()) to.email = r.destination;
      if (r.company_id) {
        auto it = basis_of.find(*r.company_id);
        // Each company is loaded at most once per export; a company that no longer exists caches
        // nullopt, so its basis cells stay empty.
        if (it == basis_of.end()) {
          const auto c = models::get<models::Company>(s, *r.company_id);
          it = basis_of.emplace(*r.company_id, c ? c->legal_basis_json : std::nullopt).first;
        }
        to.legal_basis_json = it->second;
      }
      for (auto& c : legal_basis::csv_cells(to)) cells.push_back(std::move(c));
      providers::append_safe_row(out, cells);
    }
  }
  return out;
}

// ---- dashboard ---------------------------------------------------------------------------------

Json dashboard(models::Session& s, const app_settings::AppSettings& app, bool emergency_stop) {
  // A damaged limits section shows the defaults rather than no dashboard.
  const auto& rate = app.rate;
  Json out = Json::object();
  out["companies"] = s.count("SELECT count(*) FROM companies");
  out["planned"] =
      s.count("SELECT count(*) FROM campaign_targets WHERE status IN ('pending', 'generated', 'approved') AND "
              "campaign_id IN (SELECT id FROM campaigns WHERE mode != 'dry_run')");
  // Every listed result starts at 0, so the screen gets each key even when no row has that result.
  for (const char* r : {"success", "failed", "review", "unknown", "dry_run"}) out[r] = 0;
  {
    auto st = s.prepare("SELECT result, count(*) FROM send_results GROUP BY result");
    while (st.step()) {
      if (st.is_null(0)) continue;
      const std::string r = st.get_text(0);
      // Only the preset result keys are filled, and other results are ignored; the two name checks
      // keep a result spelled companies or planned from overwriting those counts.
      if (out.contains(r) && r != "companies" && r != "planned") out[r] = st.get_int(1);
    }
  }
  out["email"] = s.count("SELECT count(*) FROM send_results WHERE method = 'email'");
  out["form"] = s.count("SELECT count(*) FROM send_results WHERE method = 'form'");
  out["suppression"] = s.count("SELECT count(*) FROM suppression");
  out["remaining_today"] = safety::remaining_today(s, rate);
  // Outside working time the remaining count is not what the user can send now: say when.
  if (const auto pause = safety::calendar_pause(rate, app.calendar)) {
    Json p = Json::object();
    p["code"] = pause->refusal.code;
    p["text"] = pause->refusal.text;
    // resumes_at is null when the pause reports no resume time.
    p["resumes_at"] = pause->resumes_at ? Json(_iso(clock::db_time(*pause->resumes_at))) : Json(nullptr);
    out["sending_pause"] = std::move(p);
  } else {
    out["sending_pause"] = nullptr;
  }
  out["sent_counts"] = safety::sent_counts(s).as_dict();
  out["mode"] = app_settings::code(app.mode);
  out["auto_send_enabled"] = app.auto_send_allowed();
  out["emergency_stop"] = emergency_stop;
  out["reasons_today"] = reasons_today(s, app);
  out["bounces"] = bounce_guard::state(s).as_dict();
  return out;
}

Json reasons_today(models::Session& s, const app_settings::AppSettings& app, clock::TimePoint now) {
  using namespace std::chrono;
  // Today's local midnight, back in UTC: with offset +540 and now 2025-03-10 20:00 UTC, local is
  // 03-11 05:00, midnight is 03-11 00:00, and since is 03-10 15:00 UTC.
  const int offset = calendar::utc_offset_minutes(app.calendar, now);
  const auto local_midnight = floor<days>(now + minutes(offset));
  const std::string since = clock::db_time(time_point_cast<microseconds>(sys_time<microseconds>(local_midnight) - minutes(offset)));
  std::map<std::string, long long> counts;
  auto st = s.prepare(
      "SELECT reason_code, count(*) FROM send_results WHERE reason_code IS NOT NULL AND sent_at >= ? GROUP BY 1 "
      "UNION ALL SELECT reason_code, count(*) FROM runs WHERE reason_code IS NOT NULL AND started_at >= ? GROUP BY 1");
  st.bind(1, since);
  st.bind(2, since);
  while (st.step()) counts[st.get_text(0)] += st.get_int(1);
  std::vector<std::pair<std::string, long long>> sorted(counts.begin(), counts.end());
  // stable_sort keeps codes with equal counts in the map's alphabetical order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::array();
  for (const auto& [code, n] : sorted) {
    Json e = Json::object();
    e["code"] = code;
    e["label"] = reasons::label(code).value_or(code);
    e["count"] = n;
    out.push_back(std::move(e));
  }
  return out;
}

Json daily(models::Session& s, int days, const calendar::CalendarConfig& cal, clock::TimePoint now) {
  using namespace std::chrono;
  const int offset_minutes = calendar::utc_offset_minutes(cal, now);
  const auto offset = minutes(offset_minutes);
  const std::string& zone_name = cal.timezone;
  const auto today_local = floor<std::chrono::days>(now + offset);
  // The window includes today, e.g. days = 7 covers today and the six local days before it.
  const auto first_local = today_local - std::chrono::days(days - 1);
  const auto from_utc = time_point_cast<microseconds>(sys_time<microseconds>(first_local) - offset);

  const char* RESULTS[] = {"success", "failed", "review", "unknown", "dry_run", "skipped"};
  std::map<std::string, Json> by_date;
  Json list = Json::array();
  // Every day in the window gets a zeroed entry keyed YYYY-MM-DD, so days without sends still
  // appear.
  for (int i = 0; i < days; ++i) {
    const year_month_day ymd{first_local + std::chrono::days(i)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    Json day = Json::object();
    day["date"] = buf;
    for (const char* r : RESULTS) day[r] = 0;
    day["email"] = 0;
    day["form"] = 0;
    day["total"] = 0;
    by_date[buf] = day;
  }
  // The stored text is UTC; moved by the zone's offset, its date is the zone's calendar day.
  const bool team = s.dialect() == models::Dialect::kPostgresql;
  auto st = s.prepare(
      std::string("SELECT ") +
      (team ? "to_char(sent_at::timestamp + make_interval(mins => ?::int), 'YYYY-MM-DD')" : "date(sent_at, ?)") +
      ", result, method, count(*) FROM send_results WHERE sent_at >= ? GROUP BY 1, 2, 3");
  // PostgreSQL takes the offset as integer minutes; SQLite's date() takes a modifier such as +540
  // minutes or -300 minutes, since %d writes its own minus sign.
  if (team) st.bind(1, static_cast<long long>(offset_minutes));
  else st.bind(1, text::format("%s%d minutes", offset_minutes < 0 ? "" : "+", offset_minutes));
  st.bind(2, clock::db_time(from_utc));
  while (st.step()) {
    if (st.is_null(0)) continue;
    const auto it = by_date.find(st.get_text(0));
    if (it == by_date.end()) continue;  // stored in the future of "now"
    Json& day = it->second;
    const long long n = st.get_int(3);
    const std::string result = st.is_null(1) ? "" : st.get_text(1);
    const std::string method = st.is_null(2) ? "" : st.get_text(2);
    // A result without a zeroed key counts only toward total; date is excluded so that a result of
    // that text cannot overwrite the day's label.
    if (day.contains(result) && result != "date") day[result] = day[result].get<long long>() + n;
    if (method == "email" || method == "form") day[method] = day[method].get<long long>() + n;
    day["total"] = day["total"].get<long long>() + n;
  }
  // by_date is a std::map keyed by zero-padded dates, so the list comes out oldest first.
  for (auto& [_, day] : by_date) list.push_back(std::move(day));
  Json out = Json::object();
  out["timezone"] = zone_name;
  out["days"] = std::move(list);
  return out;
}

// ---- suppression list --------------------------------------------------------------------------

Json suppression_entry_dict(const models::SuppressionEntry& e) {
  Json out = Json::object();
  out["id"] = opt(e.id);
  out["kind"] = e.kind;
  out["value"] = e.value;
  out["reason"] = e.reason.value_or("");
  out["source"] = opt(e.source);
  out["created_at"] = opt_time(e.created_at);
  out["desktop_user"] = opt(e.desktop_user);
  return out;
}

std::vector<models::SuppressionEntry> list_suppression(models::Session& s) {
  return models::select<models::SuppressionEntry>(s, "ORDER BY id DESC");
}

bool delete_suppression(models::Session& s, long long id) {
  const auto entry = models::get<models::SuppressionEntry>(s, id);
  // An unknown id changes nothing and reports false; otherwise the entry is removed, audited with
  // its id and kind, and its companies are judged again.
  if (!entry) return false;
  models::remove(s, *entry);
  Json detail = Json::object();
  detail["id"] = id;
  detail["kind"] = entry->kind;
  models::audit(s, "suppression.delete", detail);
  // The companies it refused are judged again without it.
  safety::rejudge_covered(s, *entry);
  return true;
}

namespace {

// Kinds as written in a file: the stored code, or its Japanese label.
std::string kind_code(const std::string& raw) {
  static const std::map<std::string, std::string, std::less<>> LABELS = {
      {"メールアドレス", "email"}, {"メール", "email"}, {"ドメイン", "domain"}, {"企業名", "company"},
      {"会社名", "company"},      {"法人番号", "corporate_number"},        {"キーワード", "keyword"},
  };
  const std::string t = text::trim(raw);
  const auto it = LABELS.find(t);
  // A label must match exactly after trimming; any other text is lowercased and passed on, e.g.
  // EMAIL becomes email.
  return it != LABELS.end() ? it->second : text::lower_ascii(t);
}

}  // namespace

SuppressionImport import_suppression(models::Session& s, std::string_view input) {
  // Every leading byte order mark is stripped before parsing, however many there are.
  SuppressionImport out;
  while (input.substr(0, BOM.size()) == BOM) input.remove_prefix(BOM.size());
  const auto rows = csv::parse_all(input);
  // Ids above this highest pre-import id mark entries the import created; an id at or below it
  // means add_suppression_entry handed back an entry that already existed.
  const long long last_id = s.count("SELECT coalesce(max(id), 0) FROM suppression");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Row numbers in messages start at 1 and count blank and header rows too, so they match the
    // file as the user sees it.
    const std::string n = std::to_string(i + 1) + " 行目: ";
    bool blank = true;
    for (const auto& c : row) blank = blank && text::trim(c).empty();
    // Rows of only blank cells, including rows with no cells, are skipped without being counted,
    // so row[0] exists below.
    if (blank) continue;
    const std::string first = text::trim(row[0]);
    // A header is recognised only on the first row; later rows reading 種別 or kind go on as data.
    if (i == 0 && (first == "種別" || text::lower_ascii(first) == "kind")) continue;
    // A list of bare mail addresses (one column) is read as such.
    const bool bare_mail = row.size() == 1 && mail_address::is_valid(first);
    // Any other one-column row is refused with a hint showing the two-column form.
    if (row.size() < 2 && !bare_mail) {
      ++out.refused;
      out.errors.push_back(n + "種別と値の 2 列が必要です（例: email,info@example.co.jp）");
      continue;
    }
    try {
      const auto added = bare_mail ? safety::add_suppression_entry(s, "email", first, "", "csv_import")
                                   : safety::add_suppression_entry(s, kind_code(row[0]), row[1],
                                                                   row.size() > 2 ? text::trim(row[2]) : "", "csv_import");
      if (added.entry.id.value_or(0) > last_id) ++out.added;
      else ++out.existing;
      if (!added.note.empty()) out.notes.push_back(n + added.note);
      out.rejudged += added.rejudged;
    } catch (const InvalidArgument& e) {
      // A refused row is counted and its message kept with its row number; later rows still run.
      ++out.refused;
      out.errors.push_back(n + e.what());
    }
  }
  return out;
}

std::string suppression_csv(models::Session& s) {
  std::string out(BOM);
  csv::append_row(out, {"種別", "値", "理由", "登録元", "登録日時"});
  // Oldest first in id order, with stored times in ISO form.
  for (const auto& e : models::select<models::SuppressionEntry>(s, "ORDER BY id")) {
    providers::append_safe_row(out, {e.kind, e.value, e.reason.value_or(""), e.source.value_or(""),
                                     e.created_at ? _iso(*e.created_at) : ""});
  }
  return out;
}

// ---- audit trail -------------------------------------------------------------------------------

std::vector<std::string> desktop_users(models::Session& s) {
  // The current desktop user is always listed, even before any record; the set removes duplicates
  // across the tables and sorts the result.
  std::set<std::string> users{desktop::user()};
  // Grouped on their indexes, each table gives one row per user rather than one per record.
  auto st = s.prepare(
      "SELECT desktop_user FROM send_results WHERE desktop_user IS NOT NULL GROUP BY desktop_user "
      "UNION SELECT desktop_user FROM suppression WHERE desktop_user IS NOT NULL "
      "UNION SELECT actor FROM audit_logs WHERE actor IS NOT NULL GROUP BY actor");
  while (st.step()) users.insert(st.get_text(0));
  return {users.begin(), users.end()};
}

std::map<std::string, std::string> desktop_user_names(models::Session& s) {
  std::map<std::string, std::string> names;
  for (const auto& n : models::select<models::DesktopUserName>(s, "WHERE display_name IS NOT NULL AND display_name <> ''"))
    names.emplace(n.desktop_user, *n.display_name);
  return names;
}

void name_desktop_user(models::Session& s, const std::string& display_name) {
  const std::string name = text::trim(display_name);
  // A blank name removes the current user's display name rather than storing an empty one.
  if (name.empty()) {
    s.exec("DELETE FROM desktop_user_names WHERE desktop_user = ?", {desktop::user()});
    return;
  }
  // Upsert keyed on desktop_user: a second call replaces the name and updated_at.
  s.exec("INSERT INTO desktop_user_names (desktop_user, display_name, updated_at) VALUES (?, ?, ?) "
         "ON CONFLICT(desktop_user) DO UPDATE SET display_name = excluded.display_name, updated_at = excluded.updated_at",
         {desktop::user(), name, clock::utcnow_text()});
}

AuditPage audit_logs(models::Session& s, long long limit, long long offset, const std::string& actor) {
  AuditPage page;
  // The trailing blank lets ORDER BY follow directly in the select below.
  const std::string where = actor.empty() ? "" : "WHERE actor = ? ";
  std::vector<Value> params;
  if (!actor.empty()) params.emplace_back(actor);
  // total counts only the chosen actor's lines, before paging.
  page.total = s.count("SELECT count(*) FROM audit_logs " + where, params);
  params.emplace_back(limit);
  params.emplace_back(offset);
  for (const auto& a : models::select<models::AuditLog>(s, where + "ORDER BY id DESC LIMIT ? OFFSET ?", params)) {
    Json j = Json::object();
    j["id"] = opt(a.id);
    j["at"] = opt_time(a.at);
    j["actor"] = opt(a.actor);
    j["action"] = opt(a.action);
    j["detail"] = opt(a.detail);
    page.logs.push_back(std::move(j));
  }
  return page;
}

// ---- backup ------------------------------------------------------------------------------------

namespace {

// Closes the handle on every way out, including the throws below.
struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};

}  // namespace

Backup backup_database(const fs::path& db_path, clock::TimePoint now) {
  const auto lt = clock::to_local(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
  const fs::path target = db_path.parent_path() / ("backup_" + std::string(stamp) + "_" + db_path.filename().string());

  Db src, dst;
  // Opened read-write without create, so a missing source fails here instead of becoming an empty
  // file.
  int rc = sqlite3_open_v2(db_path.c_str(), &src.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) sqlite::throw_error(src.db, rc, "backup source");
  // Waits up to 30 seconds on a locked source before reporting busy.
  sqlite3_busy_timeout(src.db, 30000);
  rc = sqlite3_open_v2(target.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) sqlite::throw_error(dst.db, rc, "backup target");
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!b) sqlite::throw_error(dst.db, sqlite3_errcode(dst.db), "backup init");
  // All pages in one step: the source is read inside one read transaction, so a writer on
  // another connection (WAL) neither restarts the copy nor sees it waiting.
  do {
    rc = sqlite3_backup_step(b, -1);
    // Busy and locked steps are retried after 50 ms; any other code ends the loop.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  // Only SQLITE_DONE means a complete copy; the backup object is finished before this check,
  // whatever the outcome.
  if (rc != SQLITE_DONE) sqlite::throw_error(dst.db, rc, "backup step");
  std::error_code ec;
  // A size that cannot be read leaves ec set, and file_size's error value then reports -1; the
  // copy is still returned.
  return Backup{target, static_cast<long long>(fs::file_size(target, ec))};
}

// ---- evidence files ----------------------------------------------------------------------------

EvidenceFile find_evidence(const fs::path& evidence_dir, std::string_view requested) {
  EvidenceFile out;
  // An empty request, or one with an embedded NUL, returns the default result without touching the
  // file system.
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return out;
  std::error_code ec;
  // Both sides are made absolute and canonical, resolving .. and existing symlinks, before they
  // are compared.
  const fs::path base = fs::weakly_canonical(fs::absolute(evidence_dir, ec), ec);
  if (ec) return out;
  // A relative request is resolved against the current directory, not against evidence_dir.
  const fs::path target = fs::weakly_canonical(fs::absolute(fs::path(requested), ec), ec);
  if (ec) return out;
  // Whole components: ".../evidence_old" is not below ".../evidence".
  const auto [mismatch, _] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  // Every component of base must match target's leading components; a target equal to base passes
  // here and then fails the regular-file check.
  if (mismatch != base.end()) {
    out.status = EvidenceStatus::kOutside;
    return out;
  }
  if (!fs::is_regular_file(target, ec)) return out;  // absent, or a folder
  out.status = EvidenceStatus::kFound;
  out.path = target;
  return out;
}

std::string evidence_content_type(const fs::path& p) {
  // The extension is matched without regard to case, e.g. SHOT.PNG gives image/png.
  const std::string ext = text::lower_ascii(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".json") return "application/json";
  if (ext == ".txt" || ext == ".log") return "text/plain; charset=utf-8";
  // Saved pages are never rendered in the application's own origin.
  return "application/octet-stream";
}

}  // namespace voramo::records
