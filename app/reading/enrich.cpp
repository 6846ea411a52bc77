/*
 * Reads a company's website to find a corporate mail address, a page with a contact form, a press
 * page, a phone number, a description and any notice refusing solicitation. enrich_company checks
 * robots.txt for the top URL, then fetches the top page and the press page it links to, then
 * probes up to four candidate contact pages until one really holds a form. Each request is spaced
 * by detail::_throttle and recorded with detail::_sent. The atomic flag can cancel the reading,
 * which then ends with what was gathered. Each address keeps the page, time, excerpt and digest of
 * the page where it was first seen, and _choose_mail picks one at the end.
 */
#include "app/reading/enrich.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "app/base/config.h"
#include "app/reading/enrich_detail.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/rules/safety.h"
#include "platform/encoding.h"
#include "platform/hash.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace voramo::enrich {

namespace {

// Caps requests in the second phase; only pages actually requested count.
constexpr int kSecondPhaseRequests = 4;
constexpr const char* kOtherDomainSuffix = "（公式サイトと異なるドメイン）";
constexpr const char* CANCELLED = "確認中にエラーが発生しました: Cancelled";

// Thrown out of both phases when the caller gives up; the reading ends with what it has.
struct Cancelled {};

// A page is parsed only when its status is below 400 and its Content-Type mentions html. Other
// responses still count as fetched.
bool is_html_page(const http::Response& res) {
  return res.status < 400 && text::contains(text::lower_ascii(res.content_type()), "html");
}

// The charset of Content-Type; without one, a <meta> charset near the top of the page (Japanese
// sites in Shift_JIS often declare it only there); else UTF-8 with replacement.
std::string page_html(const http::Response& res) {
  // A charset in Content-Type wins. Otherwise only the first 2048 bytes are searched, in lower
  // case, and "charset=" counts only if a "<meta" comes somewhere before it.
  if (!res.charset().empty()) return res.text();
  const std::string head = text::lower_ascii(std::string_view(res.body).substr(0, 2048));
  const auto at = head.find("charset=");
  if (at != std::string::npos && head.rfind("<meta", at) != std::string::npos) {
    // Skips past "charset=" and any quotes, then takes letters, digits, "-" and "_", so
    // charset="shift_jis" gives "shift_jis".
    size_t b = at + 8;
    while (b < head.size() && (head[b] == '"' || head[b] == '\'')) ++b;
    size_t e = b;
    while (e < head.size() && (std::isalnum(static_cast<unsigned char>(head[e])) || head[e] == '-' || head[e] == '_'))
      ++e;
    if (e > b) return encoding::to_utf8(res.body, head.substr(b, e - b));
  }
  return encoding::to_utf8(res.body, "utf-8");
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string strip_dots(std::string s) {
  s = text::trim(s);
  const auto b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of('.');
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace detail {

// Looks in the page text first and in the raw HTML only when the needle is not found there.
// Returns the needle with up to width code points in all around it. Example: width 80, needle of
// 20 code points, 100 before and 10 after: room is 60, left is 30, right is 10, then left grows to
// 50.
std::string _excerpt_around(std::string_view page_text, std::string_view html, std::string_view needle,
                            size_t width) {
  std::string_view hay = page_text;
  size_t at = hay.find(needle);
  if (at == std::string_view::npos) {
    hay = html;
    at = hay.find(needle);
  }
  if (at == std::string_view::npos) return "";
  const std::u32string before = text::to_u32(hay.substr(0, at));
  const std::u32string after = text::to_u32(hay.substr(at + needle.size()));
  const size_t own = text::utf8_length(needle);
  const size_t room = width > own ? width - own : 0;
  // Centred, then whatever one side cannot use goes to the other.
  size_t left = std::min(before.size(), room / 2);
  const size_t right = std::min(after.size(), room - left);
  left = std::min(before.size(), room - right);
  std::string out = text::from_u32(std::u32string_view(before).substr(before.size() - left));
  out += needle;
  out += text::from_u32(std::u32string_view(after).substr(0, right));
  return out;
}

// Addresses are checked in order, and the first corporate one on the site's own domain wins at
// once. Otherwise the first corporate one on another domain is kept, with a reason noting the
// other domain. If none passes, email stays unset, and a reason is given only when some address
// was found.
void _choose_mail(EnrichResult& r, const std::vector<std::string>& found, const std::string& base) {
  std::optional<std::string> held;
  std::string held_reason;
  for (const auto& raw : found) {
    const std::string addr = strip_dots(raw);
    const auto [ok, reason] = safety::is_corporate_email(std::string_view(addr));
    if (!ok) continue;
    if (safety::extract_domain(std::string_view(addr)) == base) {
      r.email = text::lower_ascii(addr);
      r.email_reason = reason;
      return;
    }
    if (!held) {
      held = text::lower_ascii(addr);
      held_reason = reason + kOtherDomainSuffix;
    }
  }
  if (held) {
    r.email = held;
    r.email_reason = held_reason;
  } else if (!found.empty()) {
    r.email_reason = "公開メールは検出しましたが法人窓口と判断できませんでした";
  }
}

}  // namespace detail

Json EmailSource::as_dict(const std::string& email) const {
  Json out = Json::object();
  out["email"] = email;
  out["page_url"] = page_url;
  out["fetched_at"] = clock::db_time(fetched_at);
  out["excerpt"] = excerpt;
  out["page_sha256"] = page_sha256;
  return out;
}

Json EnrichResult::as_dict() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["website"] = opt(website);
  out["email"] = opt(email);
  out["email_reason"] = email_reason;
  out["contact_form_url"] = opt(contact_form_url);
  out["press_url"] = opt(press_url);
  out["phone"] = opt(phone);
  out["description"] = opt(description);
  out["no_solicitation"] = opt(no_solicitation);
  out["blocked_by_robots"] = blocked_by_robots;
  out["error"] = opt(error);
  out["checked_urls"] = checked_urls;
  out["fetched_at"] = fetched_at ? Json(clock::iso_utc(clock::db_time(*fetched_at))) : Json(nullptr);
  return out;
}

EnrichResult enrich_company(const std::optional<std::string>& website, int max_pages,
                            const std::atomic<bool>* cancel) {
  EnrichResult r;
  r.fetched_at = clock::utcnow();
  const std::string given = website ? text::trim(*website) : std::string();
  if (given.empty()) {
    r.error = "公式サイトURLが不明のため確認できません";
    return r;
  }
  const std::string url = text::starts_with(text::lower_ascii(given), "http") ? given : "https://" + given;
  // The mail choice and the link filters compare against this domain.
  const std::string base = safety::extract_domain(std::string_view(url));
  if (base.empty()) {
    r.error = "URLの形式が不正です";
    return r;
  }
  const auto settings = config::get_settings();
  const std::string& ua = settings->http_user_agent;
  // Cancellation can cut robots_allows short, so the flag is read to tell a cancel from a refusal.
  if (!detail::robots_allows(url, ua, cancel)) {
    if (cancel && cancel->load()) {
      r.error = CANCELLED;
      return r;
    }
    r.blocked_by_robots = true;
    r.robots_refused.push_back(url);
    r.error = "robots.txt により取得が許可されていないため確認を中止しました";
    return r;
  }
  r.website = url;

  std::vector<std::string> fetched;
  std::vector<std::string> emails;
  // Keys are the trimmed, lower-case address, so the first page an address appears on is the one
  // recorded.
  std::map<std::string, EmailSource> sources;  // by address as chosen (trimmed, lower case)
  std::vector<std::string> contact_candidates;
  auto take_mail = [&](const std::string& html, const std::string& page, const std::string& page_text,
                       clock::TimePoint at) {
    std::string digest;
    // Addresses hidden from harvesters ("sales＠…", "eigyo(at)…") are addresses all the same.
    const std::string unhidden = detail::_unhide_at(html);
    const bool hidden = unhidden != html;
    const std::string unhidden_text = hidden ? detail::_text_of(unhidden) : std::string();
    for (auto& e : detail::_emails_in(unhidden)) {
      const std::string key = text::lower_ascii(strip_dots(e));
      if (!sources.count(key)) {
        // The digest is computed at most once per page and only when a new address needs a source.
        // It hashes the decoded HTML before unhiding.
        if (digest.empty()) digest = hash::sha256_hex(html);
        sources[key] = EmailSource{page, at,
                                   detail::_excerpt_around(hidden ? unhidden_text : page_text, unhidden, strip_dots(e),
                                                           EXCERPT_CHARS),
                                   digest};
      }
      emails.push_back(std::move(e));
    }
  };
  auto take_notice = [&](const std::string& page_text) {
    // Once a notice has been found, later pages are not checked for one.
    if (!r.no_solicitation) r.no_solicitation = safety::detect_no_solicitation(page_text);
  };

  try {
    http::Options o;
    o.user_agent = ua;
    o.connect_timeout_ms = 10'000;
    // The timeout from settings is in seconds, with at least one second.
    o.timeout_ms = std::max<long long>(1, settings->http_timeout) * 1000;
    o.max_bytes = MAX_PAGE_BYTES;
    o.cancel = cancel;
    http::Client client(o);
    const auto cancelled = [&] { return cancel && cancel->load(); };
    // A cancelled lookup looks like a refusal, so cancellation is checked right after. Refused
    // pages are recorded once each.
    const auto allowed = [&](const std::string& page) {
      const bool ok = detail::robots_allows(page, ua, cancel);
      if (cancelled()) throw Cancelled{};
      if (!ok && !contains(r.robots_refused, page)) r.robots_refused.push_back(page);
      return ok;
    };
    // _throttle returns false only when the wait was cancelled.
    const auto wait_turn = [&](const std::string& page) {
      if (!detail::_throttle(page, cancel)) throw Cancelled{};
    };
    // The spacing counts from the moment the request left, connecting included.
    const auto get = [&](const std::string& page) {
      // res.sent_after is read as seconds from the start of the call to when the request left. On
      // a transport error the current time is recorded instead, so the spacing is kept either way.
      const auto started = std::chrono::steady_clock::now();
      try {
        http::Response res = client.get(page);
        detail::_sent(page, started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(res.sent_after)));
        return res;
      } catch (const http::TransportError&) {
        detail::_sent(page, std::chrono::steady_clock::now());
        throw;
      }
    };

    // First phase: the top page, and the press page it links to.
    std::deque<std::string> queue{url};
    // max_pages caps the pages fetched in this phase. The queue starts with the top page and grows
    // by at most the press page.
    while (!queue.empty() && static_cast<int>(fetched.size()) < max_pages) {
      const std::string page = queue.front();
      queue.pop_front();
      // Pages already fetched, or refused by robots, are skipped without a request.
      if (contains(fetched, page) || !allowed(page)) continue;
      wait_turn(page);
      http::Response res;
      try {
        res = get(page);
      } catch (const http::TransportError& e) {
        // A transport error ends this phase with a connection error. The second phase still runs
        // if nothing is left in the queue.
        if (cancelled()) throw Cancelled{};
        r.error = "サイトへ接続できません: " + e.kind();
        break;
      }
      const clock::TimePoint read_at = clock::utcnow();
      // A page counts as fetched even when it is not HTML, so it is not requested again.
      fetched.push_back(page);
      if (!is_html_page(res)) continue;
      const std::string html = page_html(res);
      const std::string page_text = detail::_text_of(html);
      take_notice(page_text);
      // Only the top page's meta description is used.
      if (page == url && !r.description) r.description = detail::_meta_description(html);
      take_mail(html, page, page_text, read_at);
      if (!r.phone) r.phone = detail::_phone_of(page_text);
      // Links are resolved against the final URL after redirects when the response gives one.
      const auto links = detail::_links(html, res.url.empty() ? page : res.url);
      // Contact candidates come only from the top page's links.
      if (page == url) contact_candidates = detail::_candidates(links, CONTACT_HINTS, base, &CONTACT_EXCLUDE);
      if (!r.press_url) {
        // Only the first press link found is queued, and it is queued once.
        r.press_url = detail::_pick(links, PRESS_HINTS, base);
        if (r.press_url && std::find(queue.begin(), queue.end(), *r.press_url) == queue.end())
          queue.push_back(*r.press_url);
      }
    }

    // Second phase: a page that really holds a contact form. A link's name proves nothing.
    if (queue.empty()) {
      std::vector<std::string> pending = contact_candidates;
      std::string root = url;
      while (!root.empty() && root.back() == '/') root.pop_back();
      // Link candidates go first, then the common paths under the top URL with its trailing
      // slashes removed.
      for (const auto& p : COMMON_CONTACT_PATHS) pending.push_back(root + p);
      std::set<std::string> taken;
      int requests = 0;
      bool added_deeper = false;
      for (size_t i = 0; i < pending.size(); ++i) {
        // Stops after four requests or as soon as a form is found. Pages already taken or fetched
        // are skipped without counting.
        if (requests >= kSecondPhaseRequests || r.contact_form_url) break;
        const std::string candidate = pending[i];
        if (taken.count(candidate) || contains(fetched, candidate)) continue;
        taken.insert(candidate);
        if (!allowed(candidate)) continue;
        wait_turn(candidate);
        ++requests;
        http::Response res;
        try {
          res = get(candidate);
        } catch (const http::TransportError&) {
          if (cancelled()) throw Cancelled{};
          // A candidate that fails to load is skipped without a message and is not added to
          // fetched, but it still counts toward the four requests.
          continue;
        }
        const clock::TimePoint read_at = clock::utcnow();
        fetched.push_back(candidate);
        if (!is_html_page(res)) continue;
        const std::string html = page_html(res);
        const std::string page_text = detail::_text_of(html);
        take_mail(html, candidate, page_text, read_at);
        take_notice(page_text);
        // Only a page whose HTML looks like a form is accepted, whatever its link was called.
        if (detail::_looks_like_contact_form(html)) {
          r.contact_form_url = candidate;
          break;
        }
        if (!added_deeper) {
          // Only the first page that leads deeper adds its links, and at most two of them.
          auto deeper = detail::_candidates(detail::_links(html, res.url.empty() ? candidate : res.url),
                                            CONTACT_HINTS, base, &CONTACT_EXCLUDE);
          // added_deeper becomes true only when a link was actually appended, so when every deeper
          // link of a page was already seen, the next page can still add its own.
          if (deeper.size() > 2) deeper.resize(2);
          for (auto& d : deeper) {
            if (taken.count(d) || contains(fetched, d)) continue;
            pending.push_back(std::move(d));
            added_deeper = true;
          }
        }
      }
    }
  } catch (const Cancelled&) {
    // Cancellation keeps everything gathered so far, and the fields below are still filled in.
    r.error = CANCELLED;
  } catch (const http::TransportError& e) {
    r.error = "確認中にエラーが発生しました: " + e.kind();
  } catch (const std::exception& e) {
    r.error = "確認中にエラーが発生しました: " + error_kind(e);
    // Only unexpected errors are logged, with the URL; transport errors and cancellation are not.
    logging::get_logger("enrich").exception("サイト確認中の予期しないエラー: " + url, e);
  }

  // The no-form message is set only when no other error was recorded and at least one page was
  // read.
  if (!r.contact_form_url && !r.error && !fetched.empty())
    r.error = "問い合わせフォームを確認できませんでした（リンク名だけで判断せず、実際にフォームがあるページのみ採用します）";
  r.checked_urls = fetched;
  // found_emails lists each address once, normalized the same way as the keys of sources, in the
  // order found.
  for (const auto& e : emails) {
    const std::string a = text::lower_ascii(strip_dots(e));
    if (!contains(r.found_emails, a)) r.found_emails.push_back(a);
  }
  // _choose_mail receives the raw list with duplicates and normalizes each address the same way as
  // the keys of sources, so the lookup below finds the source of the chosen address.
  detail::_choose_mail(r, emails, base);
  if (r.email) {
    const auto it = sources.find(*r.email);
    if (it != sources.end()) r.email_source = it->second;
  }
  return r;
}

}  // namespace voramo::enrich
