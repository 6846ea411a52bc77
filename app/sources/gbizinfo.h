// Companies from the gBizINFO REST API: registered industry, size, capital, founding date and
// website, paged through the service's search endpoint with the user's access token.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sources/provider.h"
#include "platform/json.h"

namespace voramo::providers {

inline constexpr const char* GBIZINFO_DEFAULT_BASE_URL = "https://info.gbiz.go.jp";

class GbizinfoProvider : public Provider {
 public:
  static constexpr const char* ENDPOINT = "/hojin/v1/hojin";
  static constexpr const char* DETAIL_PATH = "/hojin/ichiran";
  static constexpr int PAGE_SIZE = 100;

  struct Options {
    std::string base_url;  // empty: GBIZINFO_BASE_URL from the environment / .env, else the real service
  };

  GbizinfoProvider();
  explicit GbizinfoProvider(Options options);

  const std::string& base_url() const { return base_url_; }
  std::string endpoint_url() const { return base_url_ + ENDPOINT; }

  // The token is read at every call, so a newly configured one works without a restart.
  bool available() const override;
  std::string unavailable_reason() const override;

  // Throws ProviderUnavailable at once without a token; the service's refusals surface from
  // the sequence. The sequence owns everything it needs: it may outlive the provider.
  RecordStream search(const SearchQuery& query, ProgressFn progress = {},
                      const StopSignal* stop = nullptr) const override;

  // Query parameters of one page, in the order they are sent.
  static std::vector<std::pair<std::string, std::string>> _params(const SearchQuery& query, int page);
  // One answer item as a record; nullopt without a name. Members of unexpected types count as absent.
  std::optional<CompanyRecord> _to_record(const Json& item, const std::string& fetched_at) const;

 private:
  std::string base_url_;
};

}  // namespace voramo::providers
