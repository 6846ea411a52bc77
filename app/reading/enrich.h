// Polite reading of a company's own website: robots.txt first, spaced requests per host, a
// handful of pages, and only a fetched page that really holds a form counts as a contact form.
#pragma once
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace voramo::enrich {

// Seconds between two page requests to one host.
inline constexpr double MIN_INTERVAL = 2.0;
// Bytes read per page (and per robots.txt): a hostile site cannot make us hold more than this.
inline constexpr size_t MAX_PAGE_BYTES = 2 * 1024 * 1024;
inline constexpr size_t MAX_ROBOTS_BYTES = 512 * 1024;

extern const std::vector<std::string> CONTACT_HINTS;
extern const std::vector<std::string> CONTACT_EXCLUDE;
extern const std::vector<std::string> COMMON_CONTACT_PATHS;
extern const std::vector<std::string> PRESS_HINTS;

// Where a mail address was published: the proof kept for the legal basis of writing to it.
struct EmailSource {
  std::string page_url;
  clock::TimePoint fetched_at;
  std::string excerpt;      // EXCERPT_CHARS characters of the page text around the address
  std::string page_sha256;  // of the page as received (decoded HTML)

  Json as_dict(const std::string& email) const;
};

inline constexpr size_t EXCERPT_CHARS = 200;

struct EnrichResult {
  std::optional<std::string> website;
  std::optional<std::string> email;
  std::string email_reason;
  std::optional<std::string> contact_form_url;
  std::optional<std::string> press_url;
  std::optional<std::string> phone;
  std::optional<std::string> description;
  std::optional<std::string> no_solicitation;
  bool blocked_by_robots = false;
  std::optional<std::string> error;
  std::vector<std::string> checked_urls;
  // Pages robots.txt kept the reader away from (the top page included when it was refused).
  std::vector<std::string> robots_refused;
  // Every address found on the pages, in order (before the choice of `email`).
  std::vector<std::string> found_emails;
  std::optional<clock::TimePoint> fetched_at = clock::utcnow();
  // The page the chosen `email` was first found on; not part of the serialised form.
  std::optional<EmailSource> email_source;

  Json as_dict() const;
};

// Reads the site of `website` (a bare domain is read over https). Never throws: every failure
// ends up in `error`, next to whatever was found before it. Blocks for the throttle waits.
// `cancel`, when given and set, ends the reading within about a second (spacing waits and
// transfers included); such a result is incomplete and says so in `error`.
EnrichResult enrich_company(const std::optional<std::string>& website, int max_pages = 3,
                            const std::atomic<bool>* cancel = nullptr);

// True when robots.txt of the address's site lets `user_agent` fetch it. robots.txt is read once
// per site root for the life of the process; a root whose robots.txt could not be read (no
// connection, time-out, too many redirects) refuses every address from then on. Thread-safe.
bool robots_allows(const std::string& url, const std::string& user_agent);

}  // namespace voramo::enrich
