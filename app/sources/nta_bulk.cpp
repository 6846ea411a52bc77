#include "app/sources/nta_bulk.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/base/refdata.h"
#include "platform/clock.h"
#include "platform/csv.h"
#include "platform/encoding.h"
#include "platform/http_client.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/zip.h"

namespace fs = std::filesystem;

namespace voramo::providers {

namespace {

const logging::Logger& log() { return logging::get_logger("providers.nta"); }

constexpr const char* CONFIDENCE = "中（公的データ・商号/所在地は確定、業種等は不明）";
constexpr const char* ERR_PAGE_CHANGED = "法人番号公表サイトのダウンロードページ構造が変更されました。手動更新が必要です。";
constexpr const char* ERR_NO_FILE_LIST = "都道府県別ファイルの一覧を取得できませんでした。";
constexpr const char* ERR_NOT_ZIP = "法人番号データのダウンロードに失敗しました（zip以外の応答）。";
constexpr const char* ERR_NO_CSV = "ダウンロードした zip に CSV が含まれていません。";
// The archive goes to disk; a bound keeps a misbehaving server from filling the disk.
constexpr size_t MAX_DOWNLOAD_BYTES = size_t{1} << 30;
// Names of partial downloads in the cache directory; never matched by a prefecture's pattern.
constexpr const char* TEMP_PREFIX = ".download-";
constexpr auto TEMP_MAX_AGE = std::chrono::hours(24);

// A temporary file in the cache directory, removed when the scope ends unless kept.
class TempFile {
 public:
  TempFile(const fs::path& dir, const std::string& suffix) {
    std::string tmpl = (dir / (std::string(TEMP_PREFIX) + "XXXXXX" + suffix)).string();
    fd_ = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "mkstemps");
    path_ = tmpl;
  }
  ~TempFile() {
    close();
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void remove_stale_downloads(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!text::starts_with(it->path().filename().string(), TEMP_PREFIX)) continue;
    std::error_code e2;
    const auto mtime = fs::last_write_time(it->path(), e2);
    if (!e2 && now - mtime > TEMP_MAX_AGE) fs::remove(it->path(), e2);
  }
}

void report(const ProgressFn& progress, const std::string& message, std::optional<ProgressCounts> counts = {}) {
  if (progress) progress(message, counts.value_or(ProgressCounts{}));
}

std::string two_digits(int code) { return (code < 10 ? "0" : "") + std::to_string(code); }

// ---- download page -------------------------------------------------------------------------

const Regex& token_regex() {
  static const Regex re = [] {
    std::string lit;
    for (const char* p = TOKEN_FIELD; *p; ++p) {
      if (std::string_view(".\\+*?[^]$(){}=!<>|:-/#").find(*p) != std::string_view::npos) lit.push_back('\\');
      lit.push_back(*p);
    }
    return Regex(lit + "\"\\s+value=\"([^\"]+)\"");
  }();
  return re;
}

// Prefecture names (tried in code order) and doDownload(N) calls, left to right.
const Regex& listing_regex() {
  static const Regex re = [] {
    std::string alt;
    for (const auto& p : refdata::PREFECTURES) alt += "(?:" + p + ")|";
    return Regex("(" + alt.substr(0, alt.size() - 1) + ")|doDownload\\((\\d+)\\)");
  }();
  return re;
}

struct IndexPage {
  std::string token;
  std::map<std::string, long long> numbers;  // prefecture -> file number
};

IndexPage parse_index(const std::string& page) {
  IndexPage out;
  const auto m = token_regex().search(page);
  if (!m) throw ProviderUnavailable(ERR_PAGE_CHANGED);
  out.token = m->str(1);

  std::string_view part = page;
  const size_t a = page.find("id=\"csv-sjis\"");
  if (a != std::string::npos) {
    const size_t b = page.find("id=\"csv-unicode\"");
    if (b != std::string::npos && b > a) part = std::string_view(page).substr(a, b - a);
  }
  std::string current;
  for (const auto& t : listing_regex().find_all(part)) {
    if (t.has(1)) {
      current = t.str(1);
    } else if (!current.empty() && !out.numbers.count(current)) {
      long long n = 0;
      if (text::parse_int(t.str(2), n)) out.numbers[current] = n;
    }
  }
  if (out.numbers.empty()) throw ProviderUnavailable(ERR_NO_FILE_LIST);
  return out;
}

http::Response checked(const std::function<http::Response()>& request) {
  http::Response r;
  try {
    r = request();
  } catch (const http::TransportError& e) {
    throw ProviderUnavailable(std::string("法人番号公表サイトに接続できませんでした（") + e.kind() + ": " + e.what() +
                              "）。");
  }
  if (r.status >= 400) throw ProviderUnavailable("法人番号公表サイトがエラーを返しました（HTTP " + std::to_string(r.status) + "）。");
  return r;
}

std::string base_name(const std::string& member) {
  const size_t slash = member.find_last_of("/\\");
  return slash == std::string::npos ? member : member.substr(slash + 1);
}

// ---- raw-byte tests of the scan -------------------------------------------------------------

inline std::string_view trim_ascii_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// The number a kind code of three ASCII digits stands for; -1 for any other text.
inline int three_digits(std::string_view s) {
  if (s.size() != 3) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}
inline bool is_one(std::string_view s) {
  s = trim_ascii_view(s);
  return s.size() == 1 && s[0] == '1';
}

// Code page 932 gives some characters two byte forms (NEC and IBM extensions); every form of
// each such character, in byte order, built once from the decoder itself. Every lead and trail
// byte pair is decoded in one conversion, a line end after each: a pair that is not one
// character decodes to something else than one (a replacement and the trail byte, or two
// replacements), and the line end, never a trail byte, cannot be taken into a pair.
const std::unordered_map<char32_t, std::vector<std::string>>& cp932_forms() {
  static const auto table = [] {
    auto lead_ok = [](int b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); };
    std::string pairs;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
      if (!lead_ok(lead)) continue;
      for (int trail = 0x40; trail <= 0xFC; ++trail) {
        if (trail == 0x7F) continue;
        pairs += static_cast<char>(lead);
        pairs += static_cast<char>(trail);
        pairs += '\n';
      }
    }
    const std::string decoded = encoding::cp932_to_utf8(pairs);
    std::vector<std::pair<char32_t, size_t>> chars;  // a character and the offset of its pair
    size_t from = 0;
    for (size_t at = 0; at < pairs.size(); at += 3) {
      const size_t end = decoded.find('\n', from);
      if (end == std::string::npos) break;
      size_t i = from;
      const char32_t cp = text::utf8_next(decoded, i);
      if (i == end && cp != 0xFFFD) chars.emplace_back(cp, at);
      from = end + 1;
    }
    std::stable_sort(chars.begin(), chars.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::unordered_map<char32_t, std::vector<std::string>> dup;
    for (size_t i = 0, j = 0; i < chars.size(); i = j) {
      j = i + 1;
      while (j < chars.size() && chars[j].first == chars[i].first) ++j;
      if (j - i < 2) continue;
      auto& forms = dup[chars[i].first];
      for (size_t k = i; k < j; ++k) forms.push_back(pairs.substr(chars[k].second, 2));
    }
    return dup;
  }();
  return table;
}

// Every byte form the keyword can take in the file, so that a row whose raw name holds none of
// them is dropped without decoding. nullopt when no safe prefilter exists (then every name is
// decoded and tested).
std::optional<std::vector<std::string>> raw_needles(const std::string& keyword) {
  if (keyword.empty() || text::contains(keyword, "\xEF\xBF\xBD")) return std::nullopt;
  std::vector<std::string> needles{""};
  size_t i = 0;
  while (i < keyword.size()) {
    const size_t start = i;
    const char32_t cp = text::utf8_next(keyword, i);
    const std::string ch = keyword.substr(start, i - start);
    const std::string enc = encoding::utf8_to_cp932(ch);
    if (encoding::cp932_to_utf8(enc) != ch) return std::nullopt;  // not representable: decode and test
    std::vector<std::string> forms{enc};
    if (const auto it = cp932_forms().find(cp); it != cp932_forms().end()) forms = it->second;
    if (needles.size() * forms.size() > 16) return std::nullopt;
    std::vector<std::string> next;
    for (const auto& n : needles)
      for (const auto& f : forms) next.push_back(n + f);
    needles = std::move(next);
  }
  return needles;
}

bool holds_any(std::string_view hay, const std::vector<std::string>& needles) {
  for (const auto& n : needles)
    if (n.size() <= hay.size() && hay.find(n) != std::string_view::npos) return true;
  return false;
}

std::string decode(std::string_view raw) { return encoding::cp932_to_utf8(raw); }

// ---- the search sequence --------------------------------------------------------------------

class NtaSearch : public RecordSource {
 public:
  NtaSearch(const NtaBulkProvider& provider, const SearchQuery& query, ProgressFn progress, const StopSignal* stop)
      : provider_(provider), query_(query), progress_(std::move(progress)), stop_(stop) {
    prefectures_ = query.prefectures.empty() ? refdata::PREFECTURES : query.prefectures;
    kinds_.insert(query.corp_types.begin(), query.corp_types.end());
    for (const auto& k : kinds_)
      if (const int code = three_digits(k); code >= 0) kind_codes_[static_cast<size_t>(code)] = true;
    keyword_ = text::trim(query.keyword);
    if (!keyword_.empty()) needles_ = raw_needles(keyword_);
    // A row whose bytes hold no form of the keyword anywhere cannot hold it in its name: such
    // rows are passed over before they are split. (A quote in the keyword is doubled in the
    // file, so such a keyword is only tested on the name.)
    raw_filter_ = needles_ && std::none_of(needles_->begin(), needles_->end(),
                                           [](const std::string& n) { return text::contains(n, "\""); });
    for (const auto& k : query.exclude_keywords)
      if (!k.empty()) excludes_.push_back(k);
    for (const auto& c : query.cities)
      if (!c.empty()) cities_.push_back(c);
    wanted_industries_.insert(query.industries.begin(), query.industries.end());
    fetched_at_ = clock::utcnow_text();
  }

  std::optional<CompanyRecord> next() override {
    if (done_) return std::nullopt;
    if (limit_reached_) {
      report(progress_, std::to_string(found_) + "件を取得しました", counts());
      return finish();
    }
    for (;;) {
      if (!reader_) {
        if (next_pref_ >= prefectures_.size()) {
          // Nothing could be read at all: a search over nothing is a failure, not an empty result.
          if (opened_ == 0 && !failures_.empty()) throw ProviderUnavailable(all_failed());
          report(progress_, "検索完了: " + std::to_string(found_) + "件", counts());
          return finish();
        }
        if (stopped()) return finish();
        if (!open(prefectures_[next_pref_++])) continue;
      }
      std::optional<CompanyRecord> rec;
      try {
        rec = scan();
      } catch (const std::system_error& e) {
        fail(e.what());
        reader_.reset();
        continue;
      }
      if (done_) return std::nullopt;
      if (rec) {
        ++found_;
        if (found_ >= query_.limit) {
          limit_reached_ = true;
          reader_.reset();
        }
        return rec;
      }
      reader_.reset();  // this prefecture's file is exhausted
    }
  }

 private:
  ProgressCounts counts() const { return {scanned_, found_, excluded_}; }
  bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
  std::optional<CompanyRecord> finish() {
    done_ = true;
    reader_.reset();
    return std::nullopt;
  }
  void fail(const std::string& error) {
    log().warning("%s のデータ取得に失敗: %s", pref_, error);
    failures_.push_back(error);
    ProgressCounts c;
    c.warning = error;
    c.warning_about = pref_;
    report(progress_, pref_ + "のデータ取得に失敗: " + error, c);
  }

  // One sentence of what went wrong and what to do, then the most frequent cause.
  std::string all_failed() const {
    std::map<std::string, size_t> by_cause;
    for (const auto& f : failures_) ++by_cause[f];
    const auto top = std::max_element(by_cause.begin(), by_cause.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string scope = prefectures_.size() == 1 ? prefectures_.front() : std::to_string(failures_.size()) + "都道府県すべて";
    return "国税庁の法人番号データを取得できなかったため、検索できませんでした（" + scope +
           "）。インターネット接続を確認し、時間をおいてもう一度検索してください。\n原因: " + top->first;
  }

  bool open(const std::string& pref) {
    pref_ = pref;
    try {
      const fs::path path = provider_.ensure_prefecture_csv(pref, progress_, stop_);
      csv::ReaderOptions o;
      o.max_record_bytes = 4 << 20;
      // Small enough that the bytes just read are still in the core's cache when scanned.
      o.buffer_size = 128 << 10;
      reader_ = std::make_unique<csv::Reader>(csv::file_source(path), o);
      if (raw_filter_) reader_->keep_only_containing(*needles_);
    } catch (const std::exception& e) {
      fail(e.what());
      return false;
    }
    ++opened_;
    report(progress_, pref + "のデータを検索中…");
    return true;
  }

  void report_scan() {
    report(progress_, pref_ + ": " + text::with_commas(scanned_) + "件走査 / " + std::to_string(found_) + "件抽出",
           counts());
  }

  // Reads rows of the open file up to the next produced record; nullopt at the file's end.
  // The cheap tests on raw bytes come first; only rows that pass them are decoded.
  std::optional<CompanyRecord> scan() {
    std::vector<std::string_view>& f = fields_;
    for (;;) {
      if (stopped()) {
        finish();
        return std::nullopt;
      }
      if (raw_filter_) {
        // Rows without the keyword's bytes are counted in bulk, up to the next progress mark.
        const size_t passed = reader_->pass_over(static_cast<size_t>(PROGRESS_EVERY - scanned_ % PROGRESS_EVERY));
        if (passed > 0) {
          scanned_ += static_cast<long long>(passed);
          if (scanned_ % PROGRESS_EVERY == 0) report_scan();
          continue;
        }
      }
      if (!reader_->next(f)) break;
      ++scanned_;
      if (scanned_ % PROGRESS_EVERY == 0) report_scan();
      if (reader_->skipped()) continue;
      if (f.size() < MIN_COLUMNS) continue;
      if (is_one(f[C_EXCLUDED])) continue;
      if (!is_one(f[C_LATEST])) continue;
      if (!trim_ascii_view(f[C_CLOSED_DATE]).empty()) continue;
      const std::string_view kind = trim_ascii_view(f[C_CORP_TYPE]);
      if (!kinds_.empty()) {
        const int code = three_digits(kind);
        if (code >= 0 ? !kind_codes_[static_cast<size_t>(code)] : !kinds_.count(kind)) continue;
      }
      if (needles_ && !holds_any(f[C_NAME], *needles_)) continue;

      const std::string name = text::trim(decode(f[C_NAME]));
      if (name.empty()) continue;
      if (!keyword_.empty() && !text::contains(name, keyword_)) continue;
      if (std::any_of(excludes_.begin(), excludes_.end(), [&](const std::string& k) { return text::contains(name, k); })) {
        ++excluded_;
        continue;
      }
      const std::string city = text::trim(decode(f[C_CITY]));
      if (!cities_.empty() &&
          std::none_of(cities_.begin(), cities_.end(), [&](const std::string& c) { return text::contains(city, c); }))
        continue;
      const auto guesses = refdata::guess_industries(name);
      const std::optional<std::string> industry = guesses.empty() ? std::nullopt : std::optional(guesses.front());
      if (!wanted_industries_.empty() && !query_.include_unknown_info) {
        const bool wanted = std::any_of(guesses.begin(), guesses.end(),
                                        [&](const std::string& g) { return wanted_industries_.count(g) > 0; });
        if (!wanted) {
          ++excluded_;
          continue;
        }
      }
      return make_record(f, name, city, std::string(kind), industry);
    }
    return std::nullopt;
  }

  CompanyRecord make_record(const std::vector<std::string_view>& f, const std::string& name, const std::string& city,
                            const std::string& kind, const std::optional<std::string>& industry) const {
    CompanyRecord r;
    r.name = name;
    const std::string number = text::trim(decode(f[C_NUM]));
    if (!number.empty()) r.corporate_number = number;
    r.corp_type = UNKNOWN;
    for (const auto& t : refdata::CORP_TYPES)
      if (t.code == kind) r.corp_type = t.label;
    const std::string pref_cell = decode(f[C_PREF]);
    const std::string pref = text::trim(pref_cell);
    r.prefecture = pref.empty() ? pref_ : pref;
    r.city = city;
    r.address = text::trim(pref_cell + city + decode(f[C_STREET]));
    const std::string zip = text::trim(decode(f[C_ZIP]));
    if (!zip.empty()) r.postal_code = zip;
    const std::string kana = text::trim(decode(f[C_KANA]));
    if (!kana.empty()) r.name_kana = kana;
    r.industry = industry;
    r.industry_certainty = industry ? ESTIMATED : UNKNOWN;
    r.source = "nta_bulk";
    r.source_url = provider_.info().docs_url;
    r.fetched_at = fetched_at_;
    r.confidence = CONFIDENCE;
    std::vector<std::string> reasons{"所在地: " + pref_cell + city};
    if (!keyword_.empty()) reasons.push_back("キーワード「" + keyword_ + "」が商号に一致");
    reasons.push_back(industry ? "商号から業種を推定: " + *industry + "（推定）"
                               : "業種情報なし（公的データに業種は含まれません）");
    r.match_reason = text::join(reasons, " / ");
    return r;
  }

  const NtaBulkProvider& provider_;
  SearchQuery query_;
  ProgressFn progress_;
  const StopSignal* stop_;

  std::vector<std::string> prefectures_;
  std::set<std::string, std::less<>> kinds_;
  std::array<bool, 1000> kind_codes_{};  // the kinds of three ASCII digits, looked up by number
  std::string keyword_;
  std::optional<std::vector<std::string>> needles_;
  bool raw_filter_ = false;
  std::vector<std::string> excludes_, cities_;
  std::set<std::string> wanted_industries_;
  std::string fetched_at_;

  size_t next_pref_ = 0;
  std::string pref_;
  size_t opened_ = 0;                 // prefecture files opened
  std::vector<std::string> failures_;  // causes of the prefectures that could not be read
  std::unique_ptr<csv::Reader> reader_;
  std::vector<std::string_view> fields_;
  long long scanned_ = 0, found_ = 0, excluded_ = 0;
  bool limit_reached_ = false;
  bool done_ = false;
};

}  // namespace

namespace {

ProviderInfo nta_info(const std::string& base_url) {
  ProviderInfo i;
  i.key = "nta_bulk";
  i.label = "国税庁 法人番号公表サイト（公開ダウンロードデータ）";
  i.requires_credentials = false;
  i.provides = {"法人番号", "商号", "所在地", "法人種別", "郵便番号", "フリガナ"};
  i.docs_url = base_url + "/download/";
  i.cost_note = "無料・APIキー不要。業種／従業員数／資本金／公式サイトは含まれないため『不明』になります。";
  return i;
}

}  // namespace

NtaBulkProvider::NtaBulkProvider() : NtaBulkProvider(Options{}) {}

NtaBulkProvider::NtaBulkProvider(Options options)
    : NtaBulkProvider(options, resolve_base_url(options.base_url, "NTA_BASE_URL", NTA_DEFAULT_BASE_URL)) {}

NtaBulkProvider::NtaBulkProvider(const Options& options, std::string base_url)
    : Provider(nta_info(base_url)),
      base_url_(std::move(base_url)),
      cache_dir_(options.cache_dir.empty() ? config::dirs().cache_dir / "nta" : options.cache_dir),
      user_agent_(options.user_agent),
      stall_seconds_(std::max(1, options.stall_seconds)) {
  std::error_code ec;
  fs::create_directories(cache_dir_, ec);
  remove_stale_downloads(cache_dir_);
}

std::optional<fs::path> NtaBulkProvider::_cached_csv(const std::string& pref) const {
  const auto code = refdata::pref_code(pref);
  if (!code) return std::nullopt;
  const std::string prefix = two_digits(*code) + "_";
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Saved members end in ".csv" of any letter case, so they are found again in any case.
    if (!text::starts_with(name, prefix) || !text::ends_with(text::lower_ascii(name), ".csv")) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->file_size(e2) == 0) continue;  // an empty file would hide the data for good
    files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  const auto now = fs::file_time_type::clock::now();
  for (const auto& p : files) {
    std::error_code e2;
    const auto mtime = fs::last_write_time(p, e2);
    if (e2) continue;
    const auto days = std::chrono::duration_cast<std::chrono::hours>(now - mtime).count() / 24;
    if (days <= CACHE_TTL_DAYS) return p;
  }
  return files.back();
}

fs::path NtaBulkProvider::ensure_prefecture_csv(const std::string& pref, const ProgressFn& progress,
                                                const StopSignal*, bool force) const {
  if (!refdata::is_prefecture(pref)) throw InvalidArgument("未知の都道府県: " + pref);
  if (!force)
    if (auto cached = _cached_csv(pref)) return *cached;
  report(progress, pref + "の法人番号データをダウンロード中…");

  http::Options o;
  o.user_agent = user_agent_.empty() ? config::get_settings()->http_user_agent : user_agent_;
  o.connect_timeout_ms = 20'000;
  // A site that stops sending fails the download after a minute; a large archive on a slow
  // line may take as long as it needs while bytes keep coming.
  o.idle_timeout_ms = stall_seconds_ * 1000L;
  o.timeout_ms = 0;
  o.follow_redirects = true;
  http::Client client(o);

  const http::Response page = checked([&] { return client.get(index_url()); });
  const IndexPage index = parse_index(page.text());
  const auto number = index.numbers.find(pref);
  if (number == index.numbers.end()) throw ProviderUnavailable(pref + "のダウンロードファイルが見つかりませんでした。");

  // The archive goes straight to disk: a national-size file never sits in memory.
  TempFile archive_file(cache_dir_, ".zip");
  size_t written = 0;
  std::string head;  // the first bytes, to tell a ZIP from an error page
  bool too_large = false;
  const http::BodySink sink = [&](std::string_view chunk) {
    if (written + chunk.size() > MAX_DOWNLOAD_BYTES) {
      too_large = true;
      return false;
    }
    if (head.size() < 2) head.append(chunk.substr(0, 2 - head.size()));
    written += chunk.size();
    return write_all(archive_file.fd(), chunk);
  };
  http::Response answer;
  try {
    answer = checked([&] {
      return client.post_form_to(
          post_url(), {{TOKEN_FIELD, index.token}, {"event", "download"}, {"selDlFileNo", std::to_string(number->second)}},
          sink);
    });
  } catch (const ProviderUnavailable&) {
    if (too_large) throw ProviderUnavailable("法人番号データが大きすぎるため保存できませんでした。");
    throw;
  }
  archive_file.close();
  if (head != "PK") throw ProviderUnavailable(ERR_NOT_ZIP);

  try {
    const zip::Archive archive = zip::Archive::open_file(archive_file.path());
    const auto names = archive.names();
    size_t member = names.size();
    for (size_t i = 0; i < names.size() && member == names.size(); ++i)
      if (text::ends_with(text::lower_ascii(names[i]), ".csv")) member = i;
    if (member == names.size()) throw ProviderUnavailable(ERR_NO_CSV);

    const fs::path target = cache_dir_ / base_name(names[member]);
    TempFile csv_file(cache_dir_, "");
    csv_file.close();
    archive.extract(member, csv_file.path());
    fs::rename(csv_file.path(), target);
    csv_file.keep();
    std::error_code ec;
    log().info("法人番号データを保存: %s (%d bytes)", target.filename().string(),
               static_cast<long long>(fs::file_size(target, ec)));
    return target;
  } catch (const zip::Error& e) {
    throw ProviderUnavailable(std::string("ダウンロードした zip を読み込めませんでした（") + e.what() + "）。");
  }
}

RecordStream NtaBulkProvider::search(const SearchQuery& query, ProgressFn progress, const StopSignal* stop) const {
  return RecordStream(std::make_unique<NtaSearch>(*this, query, std::move(progress), stop));
}

}  // namespace voramo::providers
