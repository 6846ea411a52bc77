// Whether a company may be contacted and by which channel, and the shared detectors for mail
// addresses and web pages (refusal notices, CAPTCHAs, logins). Every judgement is made here, on
// the server. The pattern tables are compiled once and are safe to use from any thread.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "platform/json.h"
#include "platform/regex.h"

namespace voramo::safety {

// Company safety statuses (the company's `safety_status`).
inline constexpr const char* STATUS_UNJUDGED = "未判定";
inline constexpr const char* STATUS_SENDABLE = "送信可";
inline constexpr const char* STATUS_REVIEW = "要確認";
inline constexpr const char* STATUS_BLOCKED = "送信不可";

// Delivery methods; "undecided" is the value before any decision.
inline constexpr const char* METHOD_EMAIL = "email";
inline constexpr const char* METHOD_FORM = "form";
inline constexpr const char* METHOD_NONE = "none";
inline constexpr const char* METHOD_UNDECIDED = "undecided";

struct SafetyVerdict {
  std::string status;                // "送信可", "要確認" or "送信不可"
  std::vector<std::string> reasons;  // Japanese, in the order found
  std::string method = METHOD_UNDECIDED;
  // Reason code of a "送信不可" or "要確認" verdict (reason_codes.h); empty for "送信可".
  std::string code;

  bool can_send() const { return status == STATUS_SENDABLE; }
  // {"status", "reasons", "method"} in this order.
  Json as_dict() const;
  // The reasons joined by " / ", as stored in the company's `safety_reason`.
  std::string reason_text() const;
};

// ---- pattern tables ------------------------------------------------------------------------

// Notices refusing sales contact, tried in this order (case-sensitive; \s is Unicode white
// space, U+3000 included). The table is in safety.cpp.
extern const std::vector<std::string> NO_SOLICIT_PATTERNS;
// NO_SOLICIT_PATTERNS compiled, same order.
const std::vector<Regex>& NO_SOLICIT_RE();

inline const std::vector<std::string> CAPTCHA_PATTERNS = {
    "recaptcha", "g-recaptcha", "hcaptcha", "h-captcha", "turnstile", "captcha", "画像認証", "認証コード", "cf-challenge",
};

inline const std::vector<std::string> LOGIN_PATTERNS = {
    "type=\"password\"", "ログインしてください", "会員登録が必要", "sign in to continue",
};


// Consumer mail domains, matched exactly against the part after "@".
inline const std::set<std::string, std::less<>> PERSONAL_MAIL_DOMAINS = {
    // international free web mail
    "gmail.com", "googlemail.com", "yahoo.com", "hotmail.com", "outlook.com", "live.com", "icloud.com", "me.com",
    "aol.com",
    // Japanese web mail, portals and internet providers
    "yahoo.co.jp", "nifty.com", "biglobe.ne.jp", "ocn.ne.jp", "so-net.ne.jp", "plala.or.jp",
    // Japanese mobile carriers
    "docomo.ne.jp", "ezweb.ne.jp", "au.com", "softbank.ne.jp", "i.softbank.jp",
};

// Mailbox names a company publishes as its public contact.
inline const std::set<std::string, std::less<>> CORPORATE_LOCALPARTS = {
    "admin", "contact", "cs", "customer", "desk", "hello", "help", "info", "inquiries", "inquiry", "koho",
    "mail", "office", "otoiawase", "post", "pr", "recruit", "sales", "service", "support", "toiawase",
};

// An address containing any of these is no contact address: image names that look like
// addresses, the reserved example domains, and the error-reporting service seen in page scripts.
inline const std::vector<std::string> IGNORE_MAIL_PATTERNS = {
    "@2x", ".png", ".jpg", ".gif", ".webp", "example.com", "example.jp", "sentry.io",
};

// ---- detectors -----------------------------------------------------------------------------

// Host of a URL or domain of a mail address, lower-cased; empty when none can be found.
std::string extract_domain(std::string_view url_or_email);
std::string extract_domain(const std::optional<std::string>& url_or_email);
// The registrable domain (public suffix list) of a URL's host or a mail address's domain:
// "www.acme.co.jp", "mail.acme.co.jp" and "acme.co.jp" all give "acme.co.jp".
std::string registrable_domain_of(std::string_view url_or_email);

// (allowed, reason): only a company's public contact mailbox is allowed.
std::pair<bool, std::string> is_corporate_email(std::string_view email);
std::pair<bool, std::string> is_corporate_email(const std::optional<std::string>& email);

// The refusal notice found (at most 120 characters), or nullopt. White space is removed first
// because Japanese pages break sentences across lines; the text itself is tried second.
std::optional<std::string> detect_no_solicitation(std::string_view text);
// The first CAPTCHA / login pattern (as listed) found in the markup, or nullopt.
std::optional<std::string> detect_captcha(std::string_view markup);
std::optional<std::string> detect_login_required(std::string_view markup);

// ---- suppression (do-not-contact) list ----------------------------------------------------

inline const std::vector<std::string> SUPPRESSION_KINDS = {"email", "domain", "company", "corporate_number", "keyword"};

// Kind -> normalised (trimmed, lower-cased) values; always holds all five kinds. A snapshot:
// entries added later are not seen.
using SuppressionLookup = std::map<std::string, std::set<std::string>, std::less<>>;

SuppressionLookup load_suppression(models::Session& s);

// Japanese reason when the company is on the list, else nullopt.
std::optional<std::string> suppression_hit(const models::Company& company, const SuppressionLookup& lookup);
// The same with its code ("suppressed.email", "suppressed.domain", ...).
std::optional<reasons::Refusal> suppression_refusal(const models::Company& company, const SuppressionLookup& lookup);

// Adds an entry (value trimmed, case kept) and its audit entry, or returns the existing entry of
// the same kind and value ignoring case (no audit). Throws InvalidArgument for an unknown kind
// ("未知の種別: …") or an empty value ("値が空です"). Does not commit.
models::SuppressionEntry add_suppression(models::Session& s, const std::string& kind, const std::string& value,
                                         const std::string& reason = "", const std::string& source = "manual");

// Reason containing "送信済み" when the company (by id, address, registrable domain or corporate
// number) had a real send within `days` days; nullopt when not or when days <= 0.
std::optional<std::string> recently_sent(models::Session& s, const models::Company& company, long long days);

// ---- per-company lock ----------------------------------------------------------------------

// Keys of companies being worked on in this process. Never waits and is not re-entrant.
class CompanyLock {
 public:
  // True when the key was free and is now held by the caller.
  bool acquire(const std::string& key);
  // Releasing a key that is not held does nothing.
  void release(const std::string& key);

 private:
  std::mutex mutex_;
  std::set<std::string> held_;  // guarded by mutex_
};

extern CompanyLock COMPANY_LOCK;

// The company's key in COMPANY_LOCK: its corporate number, else name and prefecture joined by "|".
std::string company_lock_key(const models::Company& company);

// ---- the decision --------------------------------------------------------------------------

struct EvaluateOptions {
  std::string priority = "email_first";
  long long dedupe_days = 90;
  bool allow_unknown_info = true;
};

// The code of a refusal stored as text in a company's `safety_reason` (by its wording).
std::string code_for_reason(std::string_view reason);

// Whether and how the company may be contacted. "送信不可" always has method "none"; the other
// two statuses always "email" or "form".
SafetyVerdict evaluate_company(models::Session& s, const models::Company& company, const SuppressionLookup& lookup,
                               const EvaluateOptions& options = {});

}  // namespace voramo::safety
