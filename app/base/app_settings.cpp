/*
 * Manages the application settings document. It provides defaults, reads the stored setting into a
 * typed AppSettings, saves it back, and checks and merges a change. load lays the stored top-level
 * keys over defaults(), and from_document reads each field with a fallback, so a damaged stored
 * value turns into a default instead of failing; a bad limits section is kept as text in
 * rate_fault. apply_change is the strict path. It drops secret keys, refuses bad modes, ranges,
 * limits, URLs, calendar and profile values, rewrites some values in place, and guards automatic
 * sending before it replaces the top-level keys of the current document.
 */
#include "app/base/app_settings.h"

#include <algorithm>

#include "app/base/mail_address.h"

#include <cmath>
#include <cstdint>
#include <set>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "app/base/validation.h"
#include "platform/dns.h"
#include "platform/text.h"
#include "platform/timezone.h"

namespace voramo::app_settings {

namespace {

// Upper length, in bytes, of an unsubscribe URL, checked in valid_unsubscribe_url.
constexpr size_t MAX_URL = 500;

// ---- reading the limits section ----

const char* const kSectionMessage = "送信制限（rate）の設定はオブジェクトで指定してください";
const char* const kDaysMessage = "稼働曜日（working_days）は 0（月曜）～6（日曜）の整数のリストで指定してください";
const char* const kHoursMessage = "稼働時間帯（working_hours）は [開始時, 終了時] の2つの整数で指定してください";

// Shows an offending value in a message as its JSON text, cut to 50 UTF-8 characters.
std::string shown(const Json& v) { return text::utf8_prefix(json::dumps(v), 50); }

// A whole number from a JSON number (fraction dropped) or a text holding one.
std::optional<long long> as_count(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    // An unsigned value above INT64_MAX is refused rather than wrapped to a negative number.
    if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 9.2e18 bound keeps the cast inside long long. trunc drops the fraction toward zero, so
    // 7.9 gives 7 and -2.5 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    long long n = 0;
    // Text that does not parse as an integer falls through to nullopt.
    if (text::parse_int(v.get_ref<const std::string&>(), n)) return n;
  }
  return std::nullopt;
}

// Weekdays and hours must be whole: 1.5 is refused rather than silently never matching.
std::optional<long long> as_whole(const Json& v) {
  // 3.0 passes on to as_count and gives 3, while 1.5 is refused. Integer text such as "3" is still
  // accepted through as_count.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != std::trunc(d)) return std::nullopt;
  }
  return as_count(v);
}

// A missing key keeps the fallback. A present key that cannot be read, null included, throws with
// the key name and the shown value.
long long read_count(const Json& section, const char* key, long long fallback) {
  auto it = section.find(key);
  if (it == section.end()) return fallback;
  const auto n = as_count(*it);
  if (!n)
    throw InvalidArgument(text::format("送信制限（rate）の %s は整数で指定してください（指定値: %s）", key, shown(*it)));
  return *n;
}

// ---- range checks of a change ----

struct Range {
  const char* key;
  const char* label;
  // Both bounds are inclusive.
  long long min, max;
};

// Wide enough for any real use, narrow enough to catch a typing slip.
constexpr Range RATE_RANGES[] = {
    {"daily_limit", "1日の上限（件）", 0, 1000},
    {"hourly_limit", "1時間の上限（件）", 0, 200},
    {"interval_seconds", "送信間隔（秒）", 0, 3600},
    {"random_wait_seconds", "ランダム待機の最大（秒）", 0, 3600},
    {"max_retries", "再試行回数", 0, 10},
    {"max_consecutive_failures", "連続失敗で自動停止（回）", 1, 100},
};
// Checked against top-level keys of the incoming change, not inside rate.
constexpr Range TOP_RANGES[] = {
    {"dedupe_days", "重複送信とみなす期間（日）", 0, 3650},
    {"form_max_chars", "フォーム本文の最大文字数", 50, 5000},
};

// Whole numbers only: 5.0 passes, 5.5 and "5" do not (the form always sends numbers).
std::optional<long long> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 1e15 bound keeps the round trip through long long exact. Text is never accepted here,
    // unlike as_count.
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::string range_text(const Range& r) {
  return std::string(r.label) + "は " + std::to_string(r.min) + "〜" + std::to_string(r.max) + " の整数で入力してください";
}

// For example, loc({"rate", "daily_limit"}) gives ["body", "settings", "rate", "daily_limit"], the
// location the form uses to place the message.
Json loc(std::initializer_list<const char*> path) {
  Json l = Json::array({"body", "settings"});
  for (const char* p : path) l.push_back(p);
  return l;
}

void check_range(validation::Faults& f, const Json& section, const Range& r, Json where) {
  auto it = section.find(r.key);
  // Text is left to the limits reader, which reads "30" as 30 and words anything else.
  if (it == section.end() || !it->is_number()) return;
  const auto n = whole(*it);
  // For example, daily_limit 1500 is above 1000 and 12.5 is not whole, so each adds a fault under
  // its own key.
  if (!n || *n < r.min || *n > r.max) f.add(std::move(where), range_text(r), "value_error");
}

void check_rate_ranges(validation::Faults& f, const Json& rate) {
  if (!rate.is_object()) return;  // the shape check of the limits reader words this one
  for (const auto& r : RATE_RANGES) check_range(f, rate, r, loc({"rate", r.key}));
  // A list that is not an array is left to RateConfig::from_dict. Duplicate days collapse in the
  // set, so [1, 1] counts as one day. For example, [0, 7] is bad because 7 is above 6.
  if (auto it = rate.find("working_days"); it != rate.end() && it->is_array()) {
    std::set<long long> days;
    bool bad = false;
    for (const auto& d : *it) {
      const auto n = whole(d);
      if (!n || *n < 0 || *n > 6) bad = true;
      else days.insert(*n);
    }
    if (bad) f.add(loc({"rate", "working_days"}), "稼働日は 0（月曜）〜6（日曜）から選んでください", "value_error");
    else if (days.empty()) f.add(loc({"rate", "working_days"}), "稼働日を1日以上選んでください", "value_error");
  }
  // Only a two-element array is checked here; other shapes are worded by RateConfig::from_dict.
  // For example, [9, 9] is refused, and [22, 6] passes as a window across midnight.
  if (auto it = rate.find("working_hours"); it != rate.end() && it->is_array() && it->size() == 2) {
    const auto start = whole((*it)[0]), end = whole((*it)[1]);
    // A start after the end is a window across midnight (22〜6); only equal ends say nothing.
    if (!start || !end || *start < 0 || *start > 23 || *end < 0 || *end > 24 || *start == *end)
      f.add(loc({"rate", "working_hours"}),
            "稼働時間は開始 0〜23 時、終了 0〜24 時で、開始と終了を別の時刻にしてください（22〜6 のように日をまたぐ指定もできます）",
            "value_error");
  }
}

const char* const DNS_SERVER_TEXT =
    "DNS サーバは 192.0.2.53:53 のように IP アドレスとポート番号で入力してください（空欄ならこのパソコンの設定を使います）";

// Values out of their range or form, named field by field so the form can show each beside its
// input. A checked DNS server is stored in its normal form.
void check_ranges(Json& incoming) {
  // Every range fault is collected first and all are thrown together in one ValidationError, so
  // the form can mark each field at once.
  validation::Faults f;
  for (const auto& r : TOP_RANGES) check_range(f, incoming, r, loc({r.key}));
  if (auto it = incoming.find("rate"); it != incoming.end()) check_rate_ranges(f, *it);
  if (auto it = incoming.find("dns_server"); it != incoming.end()) {
    // Null is stored as empty text. A string is parsed and written back in its normal form. Any
    // other type is a fault.
    const auto server = it->is_null() ? std::optional<std::string>("")
                        : it->is_string() ? parse_dns_server(it->get<std::string>())
                                          : std::nullopt;
    if (server) *it = *server;
    else f.add(loc({"dns_server"}), DNS_SERVER_TEXT, "value_error");
  }
  if (!f.empty()) throw ValidationError(f.entries());
}

// Refuses a `timezone` that is not a zone name the zone database knows, and a `calendar` that
// is not an object of true/false flags.
void check_calendar(const Json& incoming) {
  if (auto it = incoming.find("timezone"); it != incoming.end()) {
    // A non-string value is checked as empty text. The message shows the trimmed text cut to 50
    // characters, or the JSON of a value that is not a string.
    const std::string zone = it->is_string() ? text::trim(it->get<std::string>()) : std::string();
    if (!timezone::known_zone(zone))
      throw InvalidArgument("タイムゾーン（timezone）「" + (it->is_string() ? text::utf8_prefix(zone, 50) : json::dumps(*it)) +
                            "」は使えません。Asia/Tokyo のような IANA のタイムゾーン名で指定してください");
  }
  if (auto it = incoming.find("calendar"); it != incoming.end()) {
    // Only the three named flags are checked, and only when present. Other keys inside calendar
    // pass unchecked.
    bool ok = it->is_object();
    if (ok)
      for (const char* key : {"holidays", "year_end_break", "obon_break"})
        if (auto f = it->find(key); f != it->end() && !f->is_boolean()) ok = false;
    if (!ok)
      throw InvalidArgument("休業日の設定（calendar）は holidays・year_end_break・obon_break を true または false で指定してください");
  }
}

// The profile's own address is written into every signature and contact form: it must be one.
// The display name (how the records name this desktop's user) is one short line.
void check_sender_profile(Json& incoming) {
  const auto it = incoming.find("sender_profile");
  if (it == incoming.end() || !it->is_object()) return;
  if (const auto name = it->find("display_name"); name != it->end()) {
    const std::string v = name->is_string() ? text::trim(name->get<std::string>()) : "";
    const bool control = std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    // A non-string, non-null value is refused. Otherwise the value must be at most 64 UTF-8
    // characters after trimming, with no control bytes, so a newline is refused. The trimmed text
    // is written back, so null becomes empty text.
    if (!(name->is_null() || name->is_string()) || text::utf8_length(v) > 64 || control) {
      validation::Faults f;
      f.add(loc({"sender_profile", "display_name"}), "表示名は改行を含まない64文字以内で入力してください", "value_error");
      throw ValidationError(f.entries());
    }
    *name = v;
  }
  const auto email = it->find("sender_email");
  // Only a string address is checked. Blank text passes, and the address is not written back
  // trimmed.
  if (email == it->end() || !email->is_string()) return;
  const std::string v = text::trim(email->get<std::string>());
  if (v.empty() || mail_address::is_valid(v)) return;
  validation::Faults f;
  f.add(loc({"sender_profile", "sender_email"}), "メールアドレスの形ではありません（例: yamada@example.co.jp）", "value_error");
  throw ValidationError(f.entries());
}

const char* const AUTO_NOT_CONFIRMED = "完全自動送信は先に『完全自動送信を有効化』の確認が必要です";

// Integers and integer text are read; floats and other types give the fallback, so 5.0 reads as
// the fallback.
long long int_member(const Json& doc, const char* key, long long fallback) {
  const auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  long long n = 0;
  if (it->is_string() && text::parse_int(it->get<std::string>(), n)) return n;
  return fallback;
}

// Text is trimmed. A value that is missing, not a string or blank gives the fallback.
std::string text_member(const Json& doc, const char* key, const std::string& fallback) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return fallback;
  const std::string v = text::trim(it->get<std::string>());
  return v.empty() ? fallback : v;
}

}  // namespace

// ---- mode ------------------------------------------------------------------------------------

std::string_view code(Mode mode) {
  switch (mode) {
    case Mode::DryRun: return "dry_run";
    case Mode::Approval: return "approval";
    case Mode::Auto: return "auto";
  }
  // Reached only by a value outside the three enumerators, which reads as the safe mode.
  return "dry_run";
}

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "dry_run") return Mode::DryRun;
  if (text == "approval") return Mode::Approval;
  if (text == "auto") return Mode::Auto;
  return std::nullopt;
}

// ---- calendar and limits ---------------------------------------------------------------------

CalendarConfig CalendarConfig::from_settings(const Json& app) {
  // Each field is replaced only when it is well-formed. An unknown zone name keeps the default
  // zone.
  CalendarConfig c;
  if (!app.is_object()) return c;
  if (auto it = app.find("timezone"); it != app.end() && it->is_string()) {
    const std::string zone = text::trim(it->get<std::string>());
    if (timezone::known_zone(zone)) c.timezone = zone;
  }
  if (auto it = app.find("calendar"); it != app.end() && it->is_object()) {
    if (auto f = it->find("holidays"); f != it->end() && f->is_boolean()) c.holidays = f->get<bool>();
    if (auto f = it->find("year_end_break"); f != it->end() && f->is_boolean()) c.year_end_break = f->get<bool>();
    if (auto f = it->find("obon_break"); f != it->end() && f->is_boolean()) c.obon_break = f->get<bool>();
  }
  return c;
}

RateConfig RateConfig::from_dict(const Json& section) {
  RateConfig c;
  // A missing section arrives as null from from_document and yields the built-in limits.
  if (section.is_null()) return c;
  if (!section.is_object()) throw InvalidArgument(kSectionMessage);
  c.daily_limit = read_count(section, "daily_limit", c.daily_limit);
  c.hourly_limit = read_count(section, "hourly_limit", c.hourly_limit);
  c.interval_seconds = read_count(section, "interval_seconds", c.interval_seconds);
  c.random_wait_seconds = read_count(section, "random_wait_seconds", c.random_wait_seconds);
  c.max_retries = read_count(section, "max_retries", c.max_retries);
  c.max_consecutive_failures = read_count(section, "max_consecutive_failures", c.max_consecutive_failures);
  c.per_domain_daily = read_count(section, "per_domain_daily", c.per_domain_daily);
  if (auto it = section.find("working_days"); it != section.end()) {
    if (!it->is_array()) throw InvalidArgument(kDaysMessage);
    // A present list replaces the default days whole. Values here are only required to be whole;
    // their range is checked on changes by check_rate_ranges.
    c.working_days.clear();
    for (const auto& d : *it) {
      const auto n = as_whole(d);
      if (!n) throw InvalidArgument(kDaysMessage);
      c.working_days.push_back(*n);
    }
  }
  if (auto it = section.find("working_hours"); it != section.end()) {
    if (!it->is_array() || it->size() != 2) throw InvalidArgument(kHoursMessage);
    const auto start = as_whole((*it)[0]);
    const auto end = as_whole((*it)[1]);
    if (!start || !end) throw InvalidArgument(kHoursMessage);
    // Stored as read; a start after the end is kept as it is.
    c.working_hours = {*start, *end};
  }
  return c;
}

Json RateConfig::to_dict() const {
  Json out = Json::object();
  out["daily_limit"] = daily_limit;
  out["hourly_limit"] = hourly_limit;
  out["interval_seconds"] = interval_seconds;
  out["random_wait_seconds"] = random_wait_seconds;
  out["working_days"] = working_days;
  out["working_hours"] = Json::array({working_hours.first, working_hours.second});
  out["max_retries"] = max_retries;
  out["max_consecutive_failures"] = max_consecutive_failures;
  out["per_domain_daily"] = per_domain_daily;
  return out;
}

bool valid_unsubscribe_url(const std::string& url) {
  if (!text::starts_with(text::lower_ascii(url), "https://") || url.size() <= 8 || url.size() > MAX_URL) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '"') return false;
  return true;
}

std::optional<std::string> parse_dns_server(const std::string& text) {
  const std::string t = text::trim(text);
  // Blank text is accepted and returned as empty. Anything else gets the answer of
  // dns::normalize_server.
  if (t.empty()) return std::string();
  return dns::normalize_server(t);
}

// ---- the document ----------------------------------------------------------------------------

Json defaults() {
  // load lays stored keys over these, so a stored document that lacks a key still gets its
  // default.
  Json d = Json::object();
  d["mode"] = "dry_run";
  d["auto_send_enabled"] = false;
  d["priority"] = "email_first";
  d["dedupe_days"] = 90;
  d["form_max_chars"] = 500;
  d["provider"] = "nta_bulk";
  d["sender_profile"] = Json::object();
  d["rate"] = RateConfig{}.to_dict();
  // Website reading of searches.
  d["enrich_concurrency"] = ENRICH_CONCURRENCY_DEFAULT;
  // Sender disclosure and opt-out routes of outgoing mail.
  d["unsubscribe_url"] = "";
  // The business calendar: the zone working time is judged in, and the company breaks.
  d["timezone"] = DEFAULT_TIMEZONE;
  Json cal = Json::object();
  cal["holidays"] = true;
  cal["year_end_break"] = true;
  cal["obon_break"] = false;
  d["calendar"] = cal;
  // Deliverability checks: the computer's own resolver unless a server is named.
  d["dns_server"] = "";
  return d;
}

Json AppSettings::section(const char* key) const {
  const auto it = document.find(key);
  // Returns a copy; a missing or non-object key gives an empty object.
  return it != document.end() && it->is_object() ? *it : Json::object();
}

AppSettings AppSettings::from_document(Json doc) {
  AppSettings a;
  // A document that is not an object is replaced by the defaults.
  if (!doc.is_object()) doc = defaults();
  // An unknown or damaged mode reads as the safe one: nothing real goes out.
  a.mode = parse_mode(text_member(doc, "mode", "dry_run")).value_or(Mode::DryRun);
  // Only a literal true counts, so "true" or 1 leave automatic sending off.
  a.auto_send_enabled = doc.value("auto_send_enabled", Json(false)) == Json(true);
  a.priority = text_member(doc, "priority", a.priority);
  a.dedupe_days = int_member(doc, "dedupe_days", a.dedupe_days);
  a.form_max_chars = int_member(doc, "form_max_chars", a.form_max_chars);
  a.provider = text_member(doc, "provider", a.provider);
  a.calendar = CalendarConfig::from_settings(doc);
  try {
    a.rate = RateConfig::from_dict(doc.contains("rate") ? doc["rate"] : Json(nullptr));
  } catch (const InvalidArgument& e) {
    // The fault is kept as text instead of thrown, and rate keeps the built-in limits because
    // from_dict throws before it returns.
    a.rate_fault = e.what();
  }
  // The limits carry the calendar, so working days and hours are judged in the configured zone.
  a.rate.calendar = a.calendar;
  const long long workers = int_member(doc, "enrich_concurrency", ENRICH_CONCURRENCY_DEFAULT);
  // A value outside 1 to ENRICH_CONCURRENCY_MAX falls back to the default rather than being
  // clamped, so 0 gives the default, not 1.
  a.enrich_concurrency = static_cast<int>(workers >= 1 && workers <= ENRICH_CONCURRENCY_MAX ? workers : ENRICH_CONCURRENCY_DEFAULT);
  a.unsubscribe_url = text_member(doc, "unsubscribe_url", "");
  // A damaged value falls back to the computer's resolver rather than stopping every check.
  a.dns_server = parse_dns_server(text_member(doc, "dns_server", "")).value_or("");
  a.document = std::move(doc);
  return a;
}

AppSettings load(models::Session& s) {
  Json doc = defaults();
  const auto stored = models::read_setting(s, "app");
  // Missing or empty stored text keeps the defaults, and unparseable or non-object JSON is
  // ignored. Keys merge at the top level only, so a stored rate section replaces the default one
  // whole.
  if (stored && !stored->empty()) {
    const Json parsed = json::loads(*stored, Json());
    if (parsed.is_object())
      for (const auto& [k, v] : parsed.items()) doc[k] = v;
  }
  return AppSettings::from_document(std::move(doc));
}

// Writes the whole document as JSON text under the key "app". The caller commits.
void save(models::Session& s, const Json& document) { models::write_setting(s, "app", json::dumps(document)); }

Change apply_change(const Json& current, Json incoming) {
  // An incoming value that is not an object is treated as an empty change.
  if (!incoming.is_object()) incoming = Json::object();
  // Secret keys are removed before the merge, so they never reach the stored document.
  for (const char* secret : {"smtp_password", "openai_api_key", "gbizinfo_token", "password"}) incoming.erase(secret);

  if (incoming.contains("mode")) {
    const Json& m = incoming["mode"];
    // An empty or null mode would be stored and break every reader: refused like an unknown one.
    if (!m.is_string() || !parse_mode(m.get<std::string>())) throw InvalidArgument("mode は dry_run / approval / auto のいずれかです");
  }
  // Runs before the limits reader, so out-of-range numbers come back field by field. It may also
  // rewrite dns_server in place.
  check_ranges(incoming);
  // A malformed limits section would break every later reader of the document: refused here
  // with the reason instead of being stored.
  if (incoming.contains("rate")) RateConfig::from_dict(incoming["rate"]);
  if (incoming.contains("enrich_concurrency")) {
    const Json& n = incoming["enrich_concurrency"];
    // Stricter than int_member at read time: 2.0 and "2" are refused here.
    if (!n.is_number_integer() || n.get<long long>() < 1 || n.get<long long>() > ENRICH_CONCURRENCY_MAX)
      throw InvalidArgument("enrich_concurrency は 1〜" + std::to_string(ENRICH_CONCURRENCY_MAX) + " の整数です");
  }
  if (incoming.contains("unsubscribe_url")) {
    const Json& u = incoming["unsubscribe_url"];
    const std::string url = u.is_string() ? text::trim(u.get<std::string>()) : "";
    if (!u.is_null() && !(u.is_string() && (url.empty() || valid_unsubscribe_url(url))))
      throw InvalidArgument("配信停止URLは https:// で始まる500文字以内のURLを指定してください（空欄なら使いません）");
    // Stored trimmed; null becomes empty text.
    incoming["unsubscribe_url"] = url;
  }
  check_calendar(incoming);
  check_sender_profile(incoming);
  // check_calendar has already refused a value the zone database does not know.
  if (incoming.contains("timezone")) incoming["timezone"] = text::trim(incoming["timezone"].get<std::string>());

  // For example, with the current document not confirmed, {"mode": "auto"} compares false with
  // true and is refused, as is {"mode": "auto", "auto_send_enabled": false}. Once confirmed,
  // {"mode": "auto"} alone passes.
  const bool confirmed = current.value("auto_send_enabled", Json(false)) == Json(true);
  // Fully automatic sending is switched on only through the typed confirmation, never by a plain
  // settings change; switching it off here is fine.
  if (incoming.contains("auto_send_enabled") && json::is_truthy(incoming["auto_send_enabled"]) && !confirmed)
    throw InvalidArgument(AUTO_NOT_CONFIRMED);
  if (incoming.contains("mode") && incoming["mode"] == "auto") {
    const Json enabled = incoming.contains("auto_send_enabled") ? incoming["auto_send_enabled"] : Json(confirmed);
    if (enabled != Json(true)) throw InvalidArgument(AUTO_NOT_CONFIRMED);
  }
  Change c{current, incoming};
  // Each top-level key replaces the current one whole. A rate holding only daily_limit drops the
  // other stored limits, and from_document later reads them as built-in defaults.
  for (const auto& [k, v] : incoming.items()) c.document[k] = v;
  return c;
}

}  // namespace voramo::app_settings
