// Inner pieces of the website reader, declared for its tests. Other units use app/reading/enrich.h.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guarded.h"

namespace voramo::enrich {
struct EnrichResult;
}

namespace voramo::enrich::detail {

struct RobotsRule {
  std::string path;  // percent-encoded again
  bool allow = false;
};
struct RobotsGroup {
  std::vector<std::string> agents;
  std::vector<RobotsRule> rules;
};
struct RobotsRules {
  std::optional<RobotsGroup> default_group;  // the first group naming "*"
  std::vector<RobotsGroup> groups;           // the others, in file order
};

// The value of a hexadecimal digit, or -1 (for reading %XX escapes).

RobotsRules parse_robots(std::string_view body);
// The path, parameters, query and fragment of `url`, percent-decoded then encoded again.
std::string robots_path_of(const std::string& url);
bool robots_decide(const RobotsRules& rules, const std::string& url, const std::string& user_agent);

using Link = std::pair<std::string, std::string>;  // address, label

std::string _text_of(std::string_view html);
std::vector<Link> _links(std::string_view html, const std::string& page_url);
std::vector<std::string> _candidates(const std::vector<Link>& links, const std::vector<std::string>& hints,
                                     const std::string& base_domain,
                                     const std::vector<std::string>* exclude = nullptr);
std::optional<std::string> _pick(const std::vector<Link>& links, const std::vector<std::string>& hints,
                                 const std::string& base_domain, const std::vector<std::string>* exclude = nullptr);
bool _looks_like_contact_form(std::string_view html);
std::optional<std::string> _meta_description(std::string_view html);
std::optional<std::string> _phone_of(std::string_view text);
// Every mail address in `html`, as the mail address pattern would find them left to right.
std::vector<std::string> _emails_in(std::string_view html);
// `html` with the ways sites hide the "@" of an address from harvesters written as "@": the
// full-width ＠, the character references &#64; &#x40; &commat;, and "(at)" / "[at]" between a
// mailbox name and a domain (blanks around them allowed).
std::string _unhide_at(std::string_view html);
// About `width` characters around the first occurrence of `needle` in the page text (else in
// the HTML), the needle whole and centred where the text allows.
std::string _excerpt_around(std::string_view page_text, std::string_view html, std::string_view needle,
                            size_t width);

// Picks the contact address among those found, in order: the first public mailbox of the site's
// own domain, else the first of another domain (said so in the reason).
void _choose_mail(EnrichResult& r, const std::vector<std::string>& found, const std::string& base_domain);

// The per-host request times of every reader in the process. A caller books its slot under the
// lock and waits outside it, so a reader waiting for one host never delays a reader of another.
class HostSpacing {
 public:
  using Clock = std::chrono::steady_clock;
  // The moment the next request to `host` may go out (now, or `interval` after the last booked
  // one), booked for the caller so that a concurrent caller queues behind it.
  Clock::time_point book(const std::string& host, Clock::duration interval);
  // The request to `host` really went out at `at` (after connecting): the next one is spaced
  // from then, so the site never sees two requests closer than the interval.
  void sent(const std::string& host, Clock::time_point at);
  void clear();

 private:
  Guarded<std::map<std::string, Clock::time_point>> last_;
};
HostSpacing& host_spacing();

// Waits until `url`'s host may be requested again, then records the request. False when
// `cancel` became true during the wait (the request must not be made).
bool _throttle(const std::string& url, const std::atomic<bool>* cancel = nullptr);

// Records when the request to `url` really went out.
void _sent(const std::string& url, HostSpacing::Clock::time_point at);

// robots_allows with a cancel flag: a cancelled robots.txt read leaves the root unread (not
// failed) and refuses the address.
bool robots_allows(const std::string& url, const std::string& user_agent, const std::atomic<bool>* cancel);

// Test knobs: the real values are MIN_INTERVAL and 10 s.
struct Tuning {
  double min_interval = 2.0;
  long robots_timeout_ms = 10'000;
};
void set_tuning(const Tuning& t);
// Forgets the robots cache and the throttle table.
void reset_state();

}  // namespace voramo::enrich::detail
