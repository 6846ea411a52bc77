// Reading one fetched page: its text, its links, contact candidates, the form test and the small
// findings. Pages are untrusted and may be megabytes long, so every scan here is a single pass
// (hand-written scanners, or PCRE2 patterns without nested repetition).
#include <algorithm>
#include <set>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "app/rules/safety.h"
#include "platform/http_client.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::enrich {

const std::vector<std::string> CONTACT_HINTS = {
    "contact", "inquiry", "inquiries", "toiawase", "otoiawase", "form", "support",
    "お問い合わせ", "お問合せ", "問い合わせ", "問合せ", "ご相談", "コンタクト",
};
const std::vector<std::string> CONTACT_EXCLUDE = {
    "/ir/", "/news/", "/recruit/", "/privacy", "/sitemap", "/faq", "/help/", "/login", "/mypage", "/search",
};
const std::vector<std::string> COMMON_CONTACT_PATHS = {
    "/contact", "/contact/", "/contact.html", "/contact.php", "/inquiry", "/inquiry/", "/inquiry.html",
    "/toiawase", "/otoiawase", "/form", "/contactus", "/company/contact", "/support/contact",
};
const std::vector<std::string> PRESS_HINTS = {
    "news", "press", "release", "topics", "ニュース", "プレスリリース", "お知らせ",
};

namespace detail {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `lower` is the ASCII-lower-cased page; `needle` is lower case.
size_t ifind(std::string_view lower, std::string_view needle, size_t from = 0) {
  return from > lower.size() ? std::string_view::npos : lower.find(needle, from);
}

// Replaces every tag by `with`. A "<" that no ">" follows is text, and then so is the rest.
std::string replace_tags(std::string_view html, std::string_view with) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    const size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(html.substr(i, lt - i));
    if (gt == lt + 1) {
      out.append("<>");  // "<>" is not a tag
    } else {
      out.append(with);
    }
    i = gt + 1;
  }
  out.append(html.substr(i));
  return out;
}

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = text::utf8_next(s, i);
    if (text::is_space(cp)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// Non-ASCII bytes and blanks inside an href become %XX, as a browser sends them.
std::string encode_href(std::string_view href) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : href) {
    if (c >= 0x80 || c == ' ' || c < 0x20) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The address as a person reads it: %XX sequences of non-ASCII bytes decoded when they form
// UTF-8 text, so a path like /お問い合わせ/ (sent encoded) still shows its hint. ASCII escapes
// such as %2F stay, so the path keeps its segments.
std::string readable_address(const std::string& url) {
  if (url.find('%') == std::string::npos) return url;
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      const int hi = text::hex_value(url[i + 1]), lo = text::hex_value(url[i + 2]);
      if (hi >= 8 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(url[i]);
  }
  return text::utf8_valid(out) ? out : url;
}

bool contains_any(std::string_view s, const std::vector<std::string>& needles) {
  for (const auto& n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

bool is_local_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string _text_of(std::string_view html) {
  const std::string lower = text::lower_ascii(html);
  static const std::string_view kDropped[] = {"script", "style", "noscript"};
  std::string kept;
  kept.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    kept.append(html.substr(i, lt - i));
    i = lt + 1;
    kept.push_back('<');
    for (std::string_view name : kDropped) {
      const size_t after = lt + 1 + name.size();
      if (lower.compare(lt + 1, name.size(), name) != 0) continue;
      if (after < lower.size() && !ascii_space(lower[after]) && lower[after] != '>' && lower[after] != '/') continue;
      kept.pop_back();
      kept.push_back(' ');
      // The element ends at its closing tag; one left open swallows the rest, as in a browser.
      const size_t close = ifind(lower, "</" + std::string(name), after);
      const size_t gt = close == std::string::npos ? std::string::npos : lower.find('>', close);
      i = gt == std::string::npos ? html.size() : gt + 1;
      break;
    }
  }
  if (i < html.size()) kept.append(html.substr(i));
  return collapse_space(replace_tags(kept, " "));
}

std::vector<Link> _links(std::string_view html, const std::string& page_url) {
  const std::string lower = text::lower_ascii(html);
  std::vector<Link> out;
  size_t pos = 0;
  while (true) {
    const size_t a = ifind(lower, "<a", pos);
    if (a == std::string::npos) break;
    pos = a + 2;
    if (a + 2 >= lower.size() || !ascii_space(lower[a + 2])) continue;
    // The href must sit inside the opening tag, before its first ">".
    const size_t first_gt = lower.find('>', a);
    if (first_gt == std::string::npos) break;  // no tag can be complete from here on
    const size_t h = std::string_view(lower).substr(0, first_gt).find("href=\"", a + 3);
    if (h == std::string::npos) continue;
    const size_t vstart = h + 6;
    const size_t vend = html.find('"', vstart);
    if (vend == std::string::npos) break;
    if (vend == vstart) continue;
    const size_t open_end = html.find('>', vend + 1);
    if (open_end == std::string::npos) break;
    // Content runs to the next closing a-tag.
    size_t close = open_end + 1, close_end = std::string::npos;
    while ((close = ifind(lower, "</a", close)) != std::string::npos) {
      size_t k = close + 3;
      while (k < lower.size() && ascii_space(lower[k])) ++k;
      if (k < lower.size() && lower[k] == '>') {
        close_end = k + 1;
        break;
      }
      close += 3;
    }
    if (close_end == std::string::npos) break;
    pos = close_end;

    const std::string href = text::trim(html.substr(vstart, vend - vstart));
    const std::string href_lower = text::lower_ascii(href);
    if (href.empty() || text::starts_with(href_lower, "javascript:") || text::starts_with(href, "#")) continue;
    const auto resolved = http::urljoin(page_url, encode_href(href));
    if (!resolved) continue;
    out.emplace_back(*resolved, text::trim(replace_tags(html.substr(open_end + 1, close - open_end - 1), "")));
  }
  return out;
}

std::vector<std::string> _candidates(const std::vector<Link>& links, const std::vector<std::string>& hints,
                                     const std::string& base_domain, const std::vector<std::string>* exclude) {
  std::vector<std::string> lower_hints;
  for (const auto& h : hints) lower_hints.push_back(text::lower(h));
  std::vector<std::pair<int, std::string>> scored;
  std::set<std::string> seen;
  for (const auto& [url, label] : links) {
    if (safety::extract_domain(std::string_view(url)) != base_domain) continue;  // another sub-domain is another site
    const std::string low = text::lower(readable_address(url));
    if (exclude && contains_any(low, *exclude)) continue;
    int score;
    std::string last = low;
    while (!last.empty() && last.back() == '/') last.pop_back();
    last = last.substr(last.rfind('/') == std::string::npos ? 0 : last.rfind('/') + 1);
    if (contains_any(text::lower(label), lower_hints)) {
      score = 0;
    } else if (contains_any(last, lower_hints)) {
      score = 1;
    } else if (contains_any(low, lower_hints)) {
      score = 2;
    } else {
      continue;
    }
    if (!seen.insert(url).second) continue;
    scored.emplace_back(score, url);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

std::optional<std::string> _pick(const std::vector<Link>& links, const std::vector<std::string>& hints,
                                 const std::string& base_domain, const std::vector<std::string>* exclude) {
  auto c = _candidates(links, hints, base_domain, exclude);
  if (c.empty()) return std::nullopt;
  return c.front();
}

bool _looks_like_contact_form(std::string_view html) {
  const std::string lower = text::lower_ascii(html);
  if (lower.find("<form") == std::string::npos) return false;
  if (lower.find("<textarea") != std::string::npos) return true;
  const bool mail = lower.find("type=\"email\"") != std::string::npos || lower.find("mail") != std::string::npos;
  const bool submit = lower.find("type=\"submit\"") != std::string::npos || html.find("送信") != std::string::npos;
  return mail && submit;
}

std::optional<std::string> _meta_description(std::string_view html) {
  const std::string lower = text::lower_ascii(html);
  size_t pos = 0;
  size_t a;
  while ((a = ifind(lower, "<meta", pos)) != std::string::npos) {
    // The tag reaches its first ">". Any later "<meta" inside this stretch sees a part of it, so
    // when this one fails they fail too.
    size_t end = lower.find('>', a);
    if (end == std::string::npos) end = lower.size();
    const std::string_view tag = std::string_view(lower).substr(0, end);
    const size_t name = tag.find("name=\"description\"", a);
    if (name != std::string::npos) {
      for (size_t c = tag.find("content=\"", name + 18); c != std::string::npos; c = tag.find("content=\"", c + 1)) {
        const size_t vstart = c + 9;
        // 10 to 300 characters other than a double quote, then the quote.
        size_t i = vstart, n = 0;
        while (i < html.size() && html[i] != '"' && n <= 300) {
          text::utf8_next(html, i);
          ++n;
        }
        if (i < html.size() && html[i] == '"' && n >= 10 && n <= 300)
          return text::trim(html.substr(vstart, i - vstart));
      }
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string> _phone_of(std::string_view text) {
  static const Regex re(R"(0\d{1,4}[-(]\d{1,4}[-)]\d{3,4})");
  auto m = re.search(text);
  if (!m) return std::nullopt;
  return m->str();
}

std::string _unhide_at(std::string_view html) {
  static constexpr std::string_view kForms[] = {"\xEF\xBC\xA0", "&#64;", "&#x40;", "&#X40;", "&commat;"};
  static constexpr std::string_view kWords[] = {"(at)", "[at]", "(AT)", "[AT]", "\xEF\xBC\x88" "at" "\xEF\xBC\x89"};
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c != '\xEF' && c != '&' && c != '(' && c != '[' && c != ' ') {
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (auto f : kForms) {
      if (html.compare(i, f.size(), f) == 0) {
        out += '@';
        i += f.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    // "(at)" only between a mailbox character and a domain character, so prose keeps its words.
    for (auto w : kWords) {
      size_t b = i;
      while (b < html.size() && html[b] == ' ') ++b;
      if (html.compare(b, w.size(), w) != 0 || out.empty() || !is_local_char(out.back())) continue;
      size_t e = b + w.size();
      while (e < html.size() && html[e] == ' ') ++e;
      if (e >= html.size() || !is_domain_char(html[e])) continue;
      out += '@';
      i = e;
      replaced = true;
      break;
    }
    if (!replaced) out += html[i++];
  }
  return out;
}

std::vector<std::string> _emails_in(std::string_view html) {
  // The address pattern, read around each "@": the mailbox is the run of mailbox characters
  // before it (never reaching back into the previous address), the domain is the longest run of
  // domain characters that ends in "." and two or more letters.
  std::vector<std::string> out;
  size_t prev_end = 0;
  for (size_t at = html.find('@'); at != std::string_view::npos; at = html.find('@', at + 1)) {
    if (at < prev_end) continue;
    size_t start = at;
    while (start > prev_end && is_local_char(html[start - 1])) --start;
    if (start == at) continue;
    size_t run_end = at + 1;
    while (run_end < html.size() && is_domain_char(html[run_end])) ++run_end;
    // The rightmost "." with at least one domain character before it and two letters after it.
    size_t end = std::string_view::npos;
    for (size_t dot = run_end; dot-- > at + 2;) {
      if (html[dot] != '.') continue;
      size_t k = dot + 1;
      while (k < run_end && is_letter(html[k])) ++k;
      if (k - dot - 1 >= 2) {
        end = k;
        break;
      }
    }
    if (end == std::string_view::npos) continue;
    out.emplace_back(html.substr(start, end - start));
    prev_end = end;
  }
  return out;
}

}  // namespace detail
}  // namespace voramo::enrich
