/*
 * Searches companies through the gBizINFO API and maps its JSON items to CompanyRecords.
 * GbizinfoProvider checks that a token is set and hands each search to a GbizinfoStream. The
 * stream fetches pages lazily as next() is called and filters items by exclude keywords and the
 * website requirement. It stops at the query limit, the last page or the stop signal. Each item
 * goes through map_item, whose helpers accept only members of the expected JSON type, so
 * unexpected shapes read as absent instead of throwing.
 */
#include "app/sources/gbizinfo.h"

#include <cmath>
#include <limits>
#include <memory>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/base/refdata.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace voramo::providers {

namespace {

const logging::Logger& log() { return logging::get_logger("providers.gbizinfo"); }

// Header that carries the API token on every request.
constexpr const char* TOKEN_HEADER = "X-hojinInfo-api-token";
constexpr const char* CONFIDENCE = "高（gBizINFO 登録情報）";

// Used as the source URL for records without a corporate number, and as the link in the
// missing-token message.
std::string docs_url_for(const std::string& base_url) { return base_url + "/api/index.html"; }

ProviderInfo gbizinfo_info(const std::string& base_url) {
  ProviderInfo i;
  i.key = "gbizinfo";
  i.label = "gBizINFO（経済産業省 法人インフォ）";
  i.requires_credentials = true;
  i.credential_env = "GBIZINFO_API_TOKEN";
  i.provides = {"法人番号", "商号", "所在地", "業種", "従業員数", "資本金", "設立年", "公式サイトURL", "事業概要"};
  i.docs_url = docs_url_for(base_url);
  i.cost_note = "無料。利用登録で発行される API トークンが必要です（申請は無償）。";
  return i;
}

// Read from settings on every call rather than kept in the provider.
std::string current_token() { return config::get_settings()->gbizinfo_token(); }

// The member as text: text as it is, numbers as JSON writes them (12, 12.5). Null, booleans,
// lists and objects have no text form, so a member of an unexpected type reads as absent.
std::optional<std::string> text_form(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// Returns a pointer into item, valid only while item lives, or nullptr when the key is missing.
const Json* member(const Json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& item, const char* key) {
  const Json* v = member(item, key);
  return v ? text_form(*v) : std::nullopt;
}

// Turns an empty string into absent, so "" never reaches a record field.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Empty text is rejected, so an absent or non-text member cannot parse as zero.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only a count written with digits alone: no sign, no fraction, no separators.
std::optional<long long> employee_count(const Json* v) {
  if (!v) return std::nullopt;
  std::string digits;
  // Floats and other types leave digits empty, which the check below rejects. So 120 and "120"
  // give 120, while "1,200", "-5" and 12.0 give nothing.
  if (v->is_number_integer() || v->is_string()) digits = *text_form(*v);
  if (!all_ascii_digits(digits)) return std::nullopt;
  long long n = 0;
  if (!text::parse_int(digits, n)) return std::nullopt;  // beyond the integer range
  return n;
}

// A number only; a fractional part is cut off. Text (even of digits) is not a registered amount.
std::optional<long long> capital_amount(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    // Unsigned values above the signed maximum are dropped rather than wrapped to a negative
    // number.
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // The ±9.2e18 bounds keep the cast inside the range of long long, about ±9.22e18. For example,
    // 1500000.7 is cut to 1500000.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::optional<std::string> industry_text(const Json* v) {
  if (!v) return std::nullopt;
  std::string out;
  // A list is joined with a Japanese comma, skipping elements with no text form or empty text. An
  // empty result reads as absent.
  if (v->is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : *v) {
      auto t = text_form(e);
      if (t && !t->empty()) parts.push_back(std::move(*t));
    }
    out = text::join(parts, "、");
  } else if (auto t = text_form(*v)) {
    out = std::move(*t);
  }
  return non_empty(std::move(out));
}

// Looks only at the first four characters, so "2001-04-01" gives 2001. A shorter head, or one with
// a non-digit, gives nothing.
std::optional<long long> year_of(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::string head = text::utf8_prefix(*date, 4);
  if (head.size() != 4 || !all_ascii_digits(head)) return std::nullopt;
  return std::stoll(head);
}

// Items that are not objects, or whose name is blank, are dropped. The location is matched against
// the prefecture list by prefix: a match sets the prefecture and the rest becomes the city. The
// full location is kept as the address in either case.
std::optional<CompanyRecord> map_item(const Json& item, const std::string& base_url, const std::string& fetched_at) {
  if (!item.is_object()) return std::nullopt;
  CompanyRecord r;
  r.name = text::trim(text_member(item, "name").value_or(""));
  if (r.name.empty()) return std::nullopt;

  const std::string location = text::trim(text_member(item, "location").value_or(""));
  // The first prefix match wins, so the order of refdata::PREFECTURES decides between overlapping
  // names.
  for (const auto& pref : refdata::PREFECTURES) {
    if (text::starts_with(location, pref)) {
      r.prefecture = pref;
      r.city = non_empty(text::trim(std::string_view(location).substr(pref.size())));
      break;
    }
  }
  r.address = non_empty(location);

  r.employees = employee_count(member(item, "employee_number"));
  r.capital = capital_amount(member(item, "capital_stock"));
  r.industry = industry_text(member(item, "business_items"));
  r.founded_year = year_of(text_member(item, "date_of_establishment"));
  r.corporate_number = non_empty(text_member(item, "corporate_number"));
  r.industry_certainty = r.industry ? CERTAIN : UNKNOWN;
  r.employees_certainty = r.employees ? CERTAIN : UNKNOWN;
  r.postal_code = non_empty(text_member(item, "postal_code"));
  r.website = non_empty(text_member(item, "company_url"));
  r.description = non_empty(text_member(item, "business_summary"));

  r.source = "gbizinfo";
  // Links to the company's detail page when it has a corporate number, and to the API docs
  // otherwise.
  r.source_url = r.corporate_number ? base_url + GbizinfoProvider::DETAIL_PATH +
                                          "?hojinBangou=" + http::url_encode(*r.corporate_number)
                                    : docs_url_for(base_url);
  r.fetched_at = fetched_at;
  r.confidence = CONFIDENCE;

  // match_reason always lists the location ("不明" when empty), then industry and employee count
  // when present, joined with " / ".
  std::vector<std::string> reasons{"gBizINFO 登録情報（所在地: " + (location.empty() ? std::string("不明") : location) +
                                   "）"};
  if (r.industry) reasons.push_back("業種: " + *r.industry + "（gBizINFO 登録値）");
  if (r.employees) reasons.push_back("従業員数: " + std::to_string(*r.employees) + "人（gBizINFO 登録値）");
  r.match_reason = text::join(reasons, " / ");
  return r;
}

// One search: its own client, page and counters. Pages are fetched only when the consumer asks
// for a record beyond the current page.
class GbizinfoStream : public RecordSource {
 public:
  // Empty exclude keywords are dropped, because an empty substring would match every name. The
  // client sends the token and an Accept header and follows redirects. It waits up to 15 s to
  // connect and 30 s for each request.
  GbizinfoStream(std::string base_url, const std::string& token, const SearchQuery& query, ProgressFn progress,
                 const StopSignal* stop)
      : base_url_(std::move(base_url)), query_(query), progress_(std::move(progress)), stop_(stop),
        fetched_at_(clock::utcnow_text()) {
    for (const auto& k : query_.exclude_keywords)
      if (!k.empty()) excludes_.push_back(k);
    http::Options o;
    o.user_agent = config::get_settings()->http_user_agent;
    o.connect_timeout_ms = 15'000;
    o.timeout_ms = 30'000;
    o.follow_redirects = true;
    o.headers = {{TOKEN_HEADER, token}, {"Accept", "application/json"}};
    client_ = std::make_unique<http::Client>(std::move(o));
  }

  // Stops at the limit. Otherwise it serves the next item from the current page, skipping items
  // that fail to map, are excluded, or lack a required website. When the page runs out, it fetches
  // another unless this was the last page or a stop was requested. Every exit calls finish, so
  // later calls return nullopt at once.
  std::optional<CompanyRecord> next() override {
    while (!done_) {
      if (found_ >= query_.limit) break;
      if (pos_ < items_.size()) {
        // The stop signal is checked before each item, so a stop takes effect between records
        // without draining the page.
        if (stopped()) break;
        const Json& item = items_[pos_++];
        auto rec = map_item(item, base_url_, fetched_at_);
        // Skipped items do not increase found_, so the limit counts only the records returned.
        if (!rec || excluded(rec->name)) continue;
        if (query_.require_website && !rec->website) continue;
        ++found_;
        return rec;
      }
      if (last_page_ || stopped()) break;
      try {
        fetch_next_page();
      } catch (...) {
        // Releases the client and marks the stream done before rethrowing, so later calls on a
        // failed stream return nothing.
        finish();
        throw;
      }
    }
    finish();
    return std::nullopt;
  }

 private:
  bool stopped() const { return stop_ && stop_->load(); }

  bool excluded(const std::string& name) const {
    for (const auto& k : excludes_)
      if (text::contains(name, k)) return true;
    return false;
  }

  // Frees the HTTP client and the page items as soon as the stream ends.
  void finish() {
    done_ = true;
    client_.reset();
    items_ = Json::array();
  }

  void fetch_next_page() {
    // Pages are numbered from 1: page_ starts at 0 and is incremented before each request.
    ++page_;
    if (progress_)
      progress_(text::format("gBizINFO を検索中… (%s/%s件)", found_, query_.limit), ProgressCounts{});

    std::string url = base_url_ + GbizinfoProvider::ENDPOINT + "?" +
                      http::form_encode(GbizinfoProvider::_params(query_, page_));
    http::Response res;
    try {
      res = client_->get(url);
    } catch (const http::TransportError& e) {
      log().warning("gBizINFO への接続に失敗しました: %s", e.what());
      throw ProviderUnavailable(std::string("gBizINFO への接続に失敗しました: ") + e.what());
    }

    switch (res.status) {
      case 401:
        throw ProviderUnavailable("gBizINFO の API トークンが拒否されました（401）。トークンを確認してください。");
      case 403:
        throw ProviderUnavailable("gBizINFO の利用が拒否されました（403）。");
      case 404:  // the service's way of saying there are no (more) results
        items_ = Json::array();
        pos_ = 0;
        last_page_ = true;
        return;
      case 429:
        throw ProviderUnavailable("gBizINFO のレート制限に達しました。時間をおいて再実行してください。");
      default:
        break;
    }
    // Any other 4xx or 5xx status becomes a generic error. Lower statuses fall through to body
    // parsing.
    if (res.status >= 400) {
      log().warning("gBizINFO がエラーを返しました: HTTP %s (page %s)", res.status, page_);
      throw ProviderUnavailable(text::format("gBizINFO の検索でエラーが返されました（HTTP %s）。", res.status));
    }

    // Parsed without exceptions; invalid JSON comes back discarded and is reported as unavailable.
    const Json body = Json::parse(res.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded())
      throw ProviderUnavailable(text::format("gBizINFO の応答を読み取れませんでした（HTTP %s）。", res.status));
    items_ = Json::array();
    // A body without a hojin-infos array gives an empty page, which is also shorter than a full
    // page and so ends the search.
    if (body.is_object()) {
      auto it = body.find("hojin-infos");
      if (it != body.end() && it->is_array()) items_ = std::move(*it);
    }
    pos_ = 0;
    // A short page is taken as the last. If PAGE_SIZE items come back, another page is requested;
    // if fewer come back, none is.
    if (items_.size() < static_cast<size_t>(GbizinfoProvider::PAGE_SIZE)) last_page_ = true;
  }

  const std::string base_url_;
  const SearchQuery query_;
  const ProgressFn progress_;
  const StopSignal* const stop_;
  const std::string fetched_at_;
  std::vector<std::string> excludes_;
  std::unique_ptr<http::Client> client_;
  Json items_ = Json::array();
  size_t pos_ = 0;
  int page_ = 0;
  long long found_ = 0;
  bool last_page_ = false;
  bool done_ = false;
};

}  // namespace

GbizinfoProvider::GbizinfoProvider() : GbizinfoProvider(Options{}) {}

// resolve_base_url gets the option, the variable name and the default. It is called twice: once
// for the info's docs link and once for the stored URL.
GbizinfoProvider::GbizinfoProvider(Options options)
    : Provider(gbizinfo_info(resolve_base_url(options.base_url, "GBIZINFO_BASE_URL", GBIZINFO_DEFAULT_BASE_URL))),
      base_url_(resolve_base_url(options.base_url, "GBIZINFO_BASE_URL", GBIZINFO_DEFAULT_BASE_URL)) {}

// Available exactly when a token is configured; unavailable_reason returns empty text in that
// case.
bool GbizinfoProvider::available() const { return !current_token().empty(); }

std::string GbizinfoProvider::unavailable_reason() const {
  if (available()) return {};
  return "gBizINFO の API トークンが未設定です。" + info().docs_url +
         " で無料のトークンを取得し、.env の GBIZINFO_API_TOKEN に設定してください。";
}

// The token is read once when the search starts, and the stream keeps using it for every page.
RecordStream GbizinfoProvider::search(const SearchQuery& query, ProgressFn progress, const StopSignal* stop) const {
  const std::string token = current_token();
  if (token.empty()) throw ProviderUnavailable(unavailable_reason());
  return RecordStream(std::make_unique<GbizinfoStream>(base_url_, token, query, std::move(progress), stop));
}

// Builds the query parameters for one page. Prefectures are sent as two-digit codes joined by
// commas, so code 1 becomes "01". Names without a code are skipped, and the parameter is left out
// if none remain. An empty keyword, an empty industry list or an unset bound adds nothing, and a
// founded_from of 0 also counts as unset.
std::vector<std::pair<std::string, std::string>> GbizinfoProvider::_params(const SearchQuery& q, int page) {
  std::vector<std::pair<std::string, std::string>> p;
  p.emplace_back("page", std::to_string(page));
  p.emplace_back("limit", std::to_string(PAGE_SIZE));
  if (!q.keyword.empty()) p.emplace_back("name", q.keyword);
  if (!q.prefectures.empty()) {
    std::vector<std::string> codes;
    for (const auto& name : q.prefectures)
      if (auto code = refdata::pref_code(name)) codes.push_back((*code < 10 ? "0" : "") + std::to_string(*code));
    if (!codes.empty()) p.emplace_back("prefecture", text::join(codes, ","));
  }
  if (q.employees_min) p.emplace_back("employee_number_from", std::to_string(*q.employees_min));
  if (q.employees_max) p.emplace_back("employee_number_to", std::to_string(*q.employees_max));
  if (q.capital_min) p.emplace_back("capital_stock_from", std::to_string(*q.capital_min));
  if (q.capital_max) p.emplace_back("capital_stock_to", std::to_string(*q.capital_max));
  if (q.founded_from && *q.founded_from != 0) p.emplace_back("founded_year", std::to_string(*q.founded_from));
  if (!q.industries.empty()) p.emplace_back("business_item", text::join(q.industries, ","));
  return p;
}

// Uses the same mapping as the stream, with this provider's base URL.
std::optional<CompanyRecord> GbizinfoProvider::_to_record(const Json& item, const std::string& fetched_at) const {
  return map_item(item, base_url_, fetched_at);
}

}  // namespace voramo::providers
