/*
 * Holds the server-side contact checks: mail-address and URL domain extraction, the
 * corporate-mailbox test, and the detectors that scan page text or markup for refusal notices,
 * CAPTCHAs and login walls. The regex tables are compiled lazily in function-local statics, so the
 * first caller pays the cost and later callers share the result. The detectors are pure functions
 * of their input and return the matched text or pattern, which callers store as reasons.
 */
#include "app/safety.h"

#include "platform/text.h"

namespace voramo::safety {

Json SafetyVerdict::as_dict() const {
  Json out = Json::object();
  out["status"] = status;
  out["reasons"] = reasons;
  out["method"] = method;
  return out;
}

std::string SafetyVerdict::reason_text() const { return text::join(reasons, " / "); }

// Function-local static initialisation runs exactly once even when threads race on the first call,
// so each pattern is compiled a single time and in table order.
const std::vector<Regex>& NO_SOLICIT_RE() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(NO_SOLICIT_PATTERNS.size());
    for (const auto& p : NO_SOLICIT_PATTERNS) out.emplace_back(p);
    return out;
  }();
  return compiled;
}

const Regex& EMAIL_RE() {
  static const Regex re(EMAIL_PATTERN, Regex::kAscii);
  return re;
}

namespace {

constexpr size_t kNoticeChars = 120;

// Accepts a URL scheme that starts with a letter and continues with letters, digits, '+', '-' or
// '.'. Anything else makes extract_domain give up and return an empty host.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Removes ASCII white space and the 0x1C–0x1F separators byte by byte. Other characters are
// decoded from UTF-8 and dropped when text::is_space says so, which removes U+3000 between
// Japanese phrases. Every kept character is copied as its original bytes.
std::string remove_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII fast path: most of a page is markup.
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t cp = text::utf8_next(s, i);
    if (!text::is_space(cp)) out.append(s.substr(start, i - start));
  }
  return out;
}

// Returns the pattern as listed, not the matched text, and the first listed pattern found wins.
// For example, markup with "G-RECAPTCHA" yields "recaptcha" because that entry precedes
// "g-recaptcha".
std::optional<std::string> first_listed(std::string_view markup, const std::vector<std::string>& patterns) {
  if (markup.empty()) return std::nullopt;
  // ASCII folding is enough: the patterns' lower-case forms are ASCII or have no case.
  const std::string lowered = text::lower_ascii(markup);
  for (const auto& p : patterns)
    if (lowered.find(text::lower_ascii(p)) != std::string::npos) return p;
  return std::nullopt;
}

}  // namespace

std::string extract_domain(std::string_view input) {
  const std::string s = text::trim(input);
  if (s.empty()) return {};
  // Text with '@' but no "://" is read as a mail address, and the domain is taken after the last
  // '@'.
  if (s.find('@') != std::string::npos && s.find("://") == std::string::npos)
    return text::lower(s.substr(s.rfind('@') + 1));

  // A bare host such as "acme.co.jp/about" gets a scheme prepended, so the URL path below handles
  // it.
  std::string url = s.find("://") == std::string::npos ? "http://" + s : s;
  const size_t sep = url.find("://");
  if (!valid_scheme(std::string_view(url).substr(0, sep))) return {};
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in a URL are not part of the host.
  if (const size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  // An unterminated IPv6 bracket is a malformed URL.
  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos)) return {};
  std::string host = text::lower(netloc);
  if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (text::starts_with(host, "www.")) host.erase(0, 4);
  return host;
}

std::string extract_domain(const std::optional<std::string>& input) {
  return input ? extract_domain(std::string_view(*input)) : std::string();
}

std::pair<bool, std::string> is_corporate_email(std::string_view email) {
  if (email.empty()) return {false, "メールアドレスなし"};
  const std::string addr = text::lower(text::trim(email));
  if (addr.empty()) return {false, "メールアドレスなし"};
  if (!EMAIL_RE().full_match(addr)) return {false, "メールアドレス形式が不正"};
  for (const auto& frag : IGNORE_MAIL_PATTERNS)
    if (addr.find(frag) != std::string::npos) return {false, "ダミー・非連絡先アドレス"};
  const size_t at = addr.rfind('@');
  const std::string local = addr.substr(0, at);
  const std::string domain = addr.substr(at + 1);
  if (PERSONAL_MAIL_DOMAINS.count(domain)) return {false, "個人向けメールドメインのため対象外"};
  const std::string first_segment = local.substr(0, local.find_first_of("+._-"));
  if (CORPORATE_LOCALPARTS.count(local) || CORPORATE_LOCALPARTS.count(first_segment))
    return {true, "法人の公開窓口アドレス"};
  return {false, "個人宛の可能性があるため要確認（法人窓口アドレスのみ自動送信対象）"};
}

std::pair<bool, std::string> is_corporate_email(const std::optional<std::string>& email) {
  return is_corporate_email(email ? std::string_view(*email) : std::string_view());
}

// Each pattern is tried on the space-free text first, then on the raw text, before moving to the
// next pattern. A notice found in the flattened text is therefore returned without its spaces, cut
// to 120 characters.
std::optional<std::string> detect_no_solicitation(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::string flat = remove_spaces(input);
  for (const auto& re : NO_SOLICIT_RE()) {
    auto m = re.search(flat);
    if (!m) m = re.search(input);
    if (m) return text::utf8_prefix(m->str(), kNoticeChars);
  }
  return std::nullopt;
}

std::optional<std::string> detect_captcha(std::string_view markup) { return first_listed(markup, CAPTCHA_PATTERNS); }

std::optional<std::string> detect_login_required(std::string_view markup) {
  return first_listed(markup, LOGIN_PATTERNS);
}

}  // namespace voramo::safety
