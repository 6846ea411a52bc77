// Companies from the National Tax Agency's corporate-number publication site: each
// prefecture's file is downloaded once through the site's download form, kept in the cache and
// scanned row by row while the search criteria are applied.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "app/sources/provider.h"

namespace voramo::providers {

inline constexpr const char* NTA_DEFAULT_BASE_URL = "https://www.houjin-bangou.nta.go.jp";
inline constexpr const char* INDEX_PATH = "/download/zenken/";
inline constexpr const char* POST_PATH = "/download/zenken/index.html";
inline constexpr const char* TOKEN_FIELD =
    "jp.go.nta.houjin_bangou.framework.web.common.CNSFWTokenProcessor.request.token";
inline constexpr int CACHE_TTL_DAYS = 30;

// Positions in the published 30-column layout.
inline constexpr size_t C_NUM = 1;
inline constexpr size_t C_UPDATED = 4;
inline constexpr size_t C_NAME = 6;
inline constexpr size_t C_CORP_TYPE = 8;
inline constexpr size_t C_PREF = 9;
inline constexpr size_t C_CITY = 10;
inline constexpr size_t C_STREET = 11;
inline constexpr size_t C_PREF_CODE = 13;
inline constexpr size_t C_ZIP = 15;
inline constexpr size_t C_CLOSED_DATE = 18;
inline constexpr size_t C_LATEST = 23;
inline constexpr size_t C_KANA = 28;
inline constexpr size_t C_EXCLUDED = 29;
inline constexpr size_t MIN_COLUMNS = 30;
inline constexpr long long PROGRESS_EVERY = 20'000;

class NtaBulkProvider : public Provider {
 public:
  struct Options {
    std::string base_url;                  // empty: NTA_BASE_URL from the environment / .env, else the real site
    std::filesystem::path cache_dir;       // empty: "nta" in the application's cache directory
    std::string user_agent;                // empty: the http_user_agent setting at download time
    int stall_seconds = 60;                // a download that moves no byte this long fails
  };

  NtaBulkProvider();
  // Creates the cache directory and removes temporary download files older than a day (left by
  // a process that ended in the middle of a download).
  explicit NtaBulkProvider(Options options);

  const std::string& base_url() const { return base_url_; }
  std::string index_url() const { return base_url_ + INDEX_PATH; }
  std::string post_url() const { return base_url_ + POST_PATH; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // The prefecture's CSV, cached or freshly downloaded (forced: always downloaded). Throws
  // InvalidArgument for a name that is not a prefecture, ProviderUnavailable for the site's
  // failures. The archive is streamed to a temporary file in the cache directory and unpacked
  // from there; the CSV appears under its final name only once complete.
  std::filesystem::path ensure_prefecture_csv(const std::string& pref, const ProgressFn& progress = {},
                                              const StopSignal* stop = nullptr, bool force = false) const;
  // The cached file of a prefecture: the first fresh one in name order, else the last one
  // however old; empty files do not count.
  std::optional<std::filesystem::path> _cached_csv(const std::string& pref) const;

  // The provider must outlive the returned sequence.
  RecordStream search(const SearchQuery& query, ProgressFn progress = {},
                      const StopSignal* stop = nullptr) const override;

 private:
  NtaBulkProvider(const Options& options, std::string base_url);
  std::string base_url_;
  std::filesystem::path cache_dir_;
  std::string user_agent_;
  int stall_seconds_ = 60;
};

}  // namespace voramo::providers
