// The two process-wide politeness rules of the website reader: robots.txt and the per-host spacing.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "app/base/logging.h"
#include "platform/guarded.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace voramo::enrich {

namespace detail {


namespace {

Guarded<Tuning> g_tuning;

Tuning tuning() { return g_tuning.snapshot(); }

// Both a robots rule and the address pass through the same decode and encode, so "%7E" and "~"
// compare equal; "/" keeps its meaning.
std::string percent_decode(std::string_view s) { return text::utf8_sanitize(text::percent_decode(s)); }
std::string percent_encode(std::string_view s) { return text::percent_encode(s, "/"); }

// Scheme and authority as written ("https://www.a.co.jp:8443"), and the rest of the address.
bool split_root(const std::string& url, std::string& root, std::string& rest) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const auto end = url.find_first_of("/?#", sep + 3);
  root = text::lower_ascii(url.substr(0, end == std::string::npos ? url.size() : end));
  rest = end == std::string::npos ? std::string() : url.substr(end);
  return root.size() > sep + 3;
}

struct RobotsEntry {
  std::mutex mutex;  // held while the file is fetched, so a root is fetched once
  bool loaded = false;
  bool failed = false;
  RobotsRules rules;
};

Guarded<std::map<std::string, std::shared_ptr<RobotsEntry>>> g_robots;

void load_robots(RobotsEntry& entry, const std::string& root, const std::string& user_agent,
                 const std::atomic<bool>* cancel) {
  const long timeout = tuning().robots_timeout_ms;
  http::Options o;
  o.cancel = cancel;
  o.user_agent = user_agent;
  o.connect_timeout_ms = timeout;
  o.timeout_ms = timeout;
  o.max_bytes = MAX_ROBOTS_BYTES;
  try {
    http::Client client(o);
    const http::Response res = client.get(root + "/robots.txt");
    // Only a real file sets rules; 404, 403, 500... all mean "no rules".
    if (res.status == 200) entry.rules = parse_robots(res.body);
  } catch (const http::TransportError& e) {
    // A read we gave up ourselves says nothing about the site: it is read again next time.
    if (cancel && cancel->load()) return;
    entry.failed = true;
    logging::get_logger("enrich").warning("robots.txt を取得できません（%s）: %s", root, e.kind());
  } catch (const std::exception& e) {
    entry.failed = true;
    logging::get_logger("enrich").warning("robots.txt を読めません（%s）: %s", root, e.what());
  }
  entry.loaded = true;
}

}  // namespace

RobotsRules parse_robots(std::string_view body) {
  RobotsRules out;
  std::string text = text::utf8_sanitize(body);
  if (text::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);

  RobotsGroup group;
  enum { kNone, kAgents, kRules } state = kNone;
  auto close_group = [&] {
    if (state == kRules) {
      const bool is_default = std::find(group.agents.begin(), group.agents.end(), "*") != group.agents.end();
      if (!is_default) {
        out.groups.push_back(std::move(group));
      } else if (!out.default_group) {
        out.default_group = std::move(group);
      }
    }
    // A group that named agents but gave no rule is dropped, as is a second "*" group.
    group = RobotsGroup{};
    state = kNone;
  };

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n' ? 2 : 1);
  }

  for (std::string line : lines) {
    if (line.empty()) {
      close_group();
      continue;
    }
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = text::trim(line);
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    const std::string field = text::lower_ascii(text::trim(line.substr(0, colon)));
    const std::string value = percent_decode(text::trim(line.substr(colon + 1)));
    if (field == "user-agent") {
      if (state == kRules) close_group();
      group.agents.push_back(value);
      state = kAgents;
    } else if (field == "allow" || field == "disallow") {
      if (state == kNone) continue;
      // "Disallow:" with no path allows everything.
      group.rules.push_back(RobotsRule{value == "*" ? "*" : percent_encode(value), field == "allow" || value.empty()});
      state = kRules;
    }
  }
  close_group();
  return out;
}

std::string robots_path_of(const std::string& url) {
  std::string root, rest;
  if (!split_root(percent_decode(url), root, rest)) return "/";
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  return percent_encode(rest);
}

bool robots_decide(const RobotsRules& rules, const std::string& url, const std::string& user_agent) {
  const std::string path = robots_path_of(url);
  const std::string product = text::lower_ascii(user_agent.substr(0, user_agent.find('/')));
  const RobotsGroup* group = nullptr;
  for (const auto& g : rules.groups) {
    for (const auto& name : g.agents) {
      if (text::contains(product, text::lower_ascii(name))) {
        group = &g;
        break;
      }
    }
    if (group) break;
  }
  if (!group && rules.default_group) group = &*rules.default_group;
  if (!group) return true;
  for (const auto& rule : group->rules) {
    if (rule.path == "*" || text::starts_with(path, rule.path)) return rule.allow;
  }
  return true;
}

HostSpacing::Clock::time_point HostSpacing::book(const std::string& host, Clock::duration interval) {
  return last_.with_lock([&](auto& last) {
    const auto now = Clock::now();
    auto when = now;
    const auto it = last.find(host);
    if (it != last.end() && it->second + interval > now) when = it->second + interval;
    last[host] = when;
    return when;
  });
}

void HostSpacing::sent(const std::string& host, Clock::time_point at) {
  last_.with_lock([&](auto& last) {
    auto& slot = last[host];
    if (at > slot) slot = at;
  });
}

void HostSpacing::clear() {
  last_.with_lock([](auto& last) { last.clear(); });
}

HostSpacing& host_spacing() {
  // Never destroyed: readers may still be waiting while the process exits.
  static HostSpacing* spacing = new HostSpacing();
  return *spacing;
}

namespace {
std::string throttle_host(const std::string& url) {
  std::string root, rest;
  return split_root(url, root, rest) ? root.substr(root.find("://") + 3) : url;
}
}  // namespace

void _sent(const std::string& url, HostSpacing::Clock::time_point at) { host_spacing().sent(throttle_host(url), at); }

bool _throttle(const std::string& url, const std::atomic<bool>* cancel) {
  const std::string host = throttle_host(url);
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(tuning().min_interval));
  const auto when = host_spacing().book(host, interval);
  if (!cancel) {
    std::this_thread::sleep_until(when);
    return true;
  }
  // A booked slot that goes unused only makes the next request to that host wait a little
  // longer, which politeness allows.
  for (;;) {
    if (cancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(when - now, std::chrono::milliseconds(50)));
  }
}

void set_tuning(const Tuning& t) {
  g_tuning.with_lock([&](Tuning& current) { current = t; });
}

void reset_state() {
  g_robots.with_lock([](auto& robots) { robots.clear(); });
  host_spacing().clear();
}

}  // namespace detail

bool robots_allows(const std::string& url, const std::string& user_agent) {
  return detail::robots_allows(url, user_agent, nullptr);
}

bool detail::robots_allows(const std::string& url, const std::string& user_agent, const std::atomic<bool>* cancel) {
  try {
    if (!text::starts_with(text::lower_ascii(url.substr(0, url.find(':'))), "http")) return false;
    std::string root, rest;
    if (!split_root(url, root, rest)) return false;
    const std::shared_ptr<RobotsEntry> entry = g_robots.with_lock([&](auto& robots) {
      auto& slot = robots[root];
      if (!slot) slot = std::make_shared<RobotsEntry>();
      return slot;
    });
    // Per-root lock: other roots are read in parallel, one root is fetched once.
    std::lock_guard lock(entry->mutex);
    if (!entry->loaded) load_robots(*entry, root, user_agent, cancel);
    if (!entry->loaded || entry->failed) return false;
    return robots_decide(entry->rules, url, user_agent);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace voramo::enrich
