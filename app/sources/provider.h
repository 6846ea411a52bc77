// Sources of company data behind one interface: the search criteria, the company record, the
// provider base with its lazily produced record sequence, and the process-wide registry.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "platform/json.h"

namespace voramo::providers {

inline constexpr const char* CERTAIN = "確定";
inline constexpr const char* ESTIMATED = "推定";
inline constexpr const char* UNKNOWN = "不明";

// The criteria of one search; copied into the search job.
struct SearchQuery {
  std::vector<std::string> industries;
  std::string region;  // informational: the HTTP layer already turned it into prefectures
  std::vector<std::string> prefectures;  // empty: all 47
  std::vector<std::string> cities;
  std::string keyword;
  std::vector<std::string> exclude_keywords;
  std::vector<std::string> size_buckets;
  std::optional<long long> employees_min, employees_max;
  std::optional<long long> capital_min, capital_max;
  std::optional<long long> revenue_min;
  std::optional<long long> founded_from, founded_to;
  std::string listed;
  std::vector<std::string> corp_types;  // three-digit codes; empty: every kind
  bool require_website = false;
  bool require_email = false;
  bool require_form = false;
  bool require_contact = false;
  bool exclude_sent = true;
  bool exclude_duplicates = true;
  bool include_unknown_info = true;
  long long limit = 25;
};

// One company as a source (or the CSV importer) gives it. Absent means the source does not say.
struct CompanyRecord {
  std::string name;
  std::optional<std::string> corporate_number, corp_type, prefecture, city, address, postal_code, name_kana,
      industry;
  std::string industry_certainty = UNKNOWN;
  std::optional<std::string> website, description, services, phone, email, contact_form_url, press_url;
  std::optional<long long> employees;
  std::string employees_certainty = UNKNOWN;
  std::optional<long long> capital, revenue, founded_year;
  std::optional<std::string> listed;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<std::string> fetched_at;  // UTC in the stored form "YYYY-MM-DD HH:MM:SS.ffffff"
  std::string confidence = "低";
  std::string match_reason;
  // Set only by the CSV importer, read only by the company merge.
  std::optional<std::string> _send_method, _memo, _contact_name;
};

// Named counters a provider may report with a progress message (its own running counts).
struct ProgressCounts {
  std::optional<long long> scanned, fetched, excluded;
  // A problem the search goes past (a prefecture whose file could not be read), for the user:
  // what could not be read (`warning_about`, when the provider names it) and why (`warning`).
  // Identical causes are shown once, with the places they hit.
  std::optional<std::string> warning;
  std::optional<std::string> warning_about;
};
// Called on the consuming thread with a Japanese status message.
using ProgressFn = std::function<void(const std::string& message, const ProgressCounts& counts)>;
// Set from any thread; a provider tests it between units of work and then ends quietly.
using StopSignal = std::atomic<bool>;

// The producing side of a record sequence. next() does the work up to the next record.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record, or nullopt when the sequence has ended (exhausted, limit, stop).
  virtual std::optional<CompanyRecord> next() = 0;
};

// A lazily produced sequence of records: nothing is read until the consumer asks. Dropping it
// (or close()) at any point releases what the provider holds open (file, HTTP client).
class RecordStream {
 public:
  RecordStream() = default;
  explicit RecordStream(std::unique_ptr<RecordSource> source) : source_(std::move(source)) {}
  RecordStream(RecordStream&&) noexcept = default;
  RecordStream& operator=(RecordStream&&) noexcept = default;

  std::optional<CompanyRecord> next() {
    if (!source_) return std::nullopt;
    auto r = source_->next();
    if (!r) source_.reset();
    return r;
  }
  void close() { source_.reset(); }

  // Range-for support: `for (CompanyRecord& r : stream)`.
  class iterator {
   public:
    using value_type = CompanyRecord;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(RecordStream* s) : s_(s) { ++*this; }
    CompanyRecord& operator*() { return *cur_; }
    CompanyRecord* operator->() { return &*cur_; }
    iterator& operator++() {
      cur_ = s_->next();
      if (!cur_) s_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return s_ == o.s_; }

   private:
    RecordStream* s_ = nullptr;
    std::optional<CompanyRecord> cur_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::unique_ptr<RecordSource> source_;
};

// Descriptive attributes, fixed per provider.
struct ProviderInfo {
  std::string key = "base";
  std::string label = "基底プロバイダ";
  bool requires_credentials = false;
  std::string credential_env;
  std::vector<std::string> provides;
  std::string docs_url;
  std::string cost_note;
};

// One process-wide instance per source, shared by every search and HTTP worker: the
// attributes, available() and unavailable_reason() are safe from any thread, and search()
// keeps its per-search state in the sequence it returns, never in the provider.
class Provider {
 public:
  explicit Provider(ProviderInfo info = {}) : info_(std::move(info)) {}
  virtual ~Provider() = default;

  const ProviderInfo& info() const { return info_; }
  const std::string& key() const { return info_.key; }

  virtual bool available() const { return true; }
  virtual std::string unavailable_reason() const { return {}; }
  // The base has no search: calling it is a programming error (std::logic_error).
  virtual RecordStream search(const SearchQuery& query, ProgressFn progress = {},
                              const StopSignal* stop = nullptr) const;

 private:
  ProviderInfo info_;
};

// Registry, filled once at start-up and only read afterwards.
// A second provider under the same key replaces the first in the first one's place.
void register_provider(std::shared_ptr<Provider> provider);
// Throws ProviderUnavailable "未知のデータ提供元: {key}".
std::shared_ptr<Provider> get_provider(const std::string& key);
// One object per provider in registration order, then the fixed CSV import entry.
Json list_providers();
// Registers the built-in sources in their order (the NTA bulk provider first).
void register_default_providers();
// Empties the registry (tests).
void clear_registry_for_tests();

// A source's base address: the one given, else the environment (or .env) key, else the public
// service; never with a trailing "/".
std::string resolve_base_url(std::string given, const char* env_key, const char* public_service);

}  // namespace voramo::providers
