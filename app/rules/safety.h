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
#include "platform/guarded.h"

namespace voramo::safety {

// Company safety statuses: the company's `safety_status` holds the Japanese text.
inline constexpr const char* STATUS_UNJUDGED = "未判定";
inline constexpr const char* STATUS_SENDABLE = "送信可";
inline constexpr const char* STATUS_REVIEW = "要確認";
inline constexpr const char* STATUS_BLOCKED = "送信不可";

enum class Status { Unjudged, Sendable, Review, Blocked };
// The status of a stored text (anything unknown reads as unjudged).
Status status_of(std::string_view stored_text);
// "unjudged", "sendable", "review", "blocked": the stable code the API sends beside the text.
std::string_view status_code(Status status);
inline std::string_view status_code(std::string_view stored_text) { return status_code(status_of(stored_text)); }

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
  // {"status", "reasons", "method", "status_code"} in this order.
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

// Mailbox names a company publishes as its public contact, the Japanese sales and inquiry
// desks in their romaji spellings among them (eigyo / eigyou for 営業, uketsuke / uketuke for
// 受付, madoguchi for 窓口, soudan / sodan for 相談).
inline const std::set<std::string, std::less<>> CORPORATE_LOCALPARTS = {
    "admin", "contact", "cs", "customer", "desk", "hello", "help", "info", "inquiries", "inquiry", "koho",
    "mail", "office", "otoiawase", "post", "pr", "recruit", "sales", "service", "support", "toiawase",
    "contactus", "enquiry", "enquiries", "eigyo", "eigyou", "eigyobu", "eigyoubu", "hanbai", "kouhou",
    "madoguchi", "sodan", "soudan", "uketsuke", "uketuke",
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

// A value as it is kept for its kind: a mail address must be one; a domain is a host name (a
// pasted web address is cut to its host, and `note` says so); a corporate number is 13 digits
// with a matching check digit; a company name or keyword is any text. Throws InvalidArgument
// with a Japanese message for an unknown kind ("未知の種別: …"), an empty value ("値が空です")
// or a value that does not fit its kind.
struct SuppressionValue {
  std::string value;
  std::string note;  // how the value was rewritten; empty when it was taken as given
};
SuppressionValue check_suppression_value(const std::string& kind, std::string_view raw);

struct SuppressionAdded {
  models::SuppressionEntry entry;
  bool added = false;      // false: the same kind and value (ignoring case) was already listed
  std::string note;        // from check_suppression_value
  long long rejudged = 0;  // stored companies judged again because the entry covers them
};
// Adds an entry (the checked value, case kept) and its audit entry, and judges every stored
// company it covers again at once; or returns the existing entry of the same kind and value
// ignoring case (no audit). Throws as check_suppression_value. Does not commit.
SuppressionAdded add_suppression_entry(models::Session& s, const std::string& kind, const std::string& value,
                                       const std::string& reason = "", const std::string& source = "manual");
// add_suppression_entry's entry.
models::SuppressionEntry add_suppression(models::Session& s, const std::string& kind, const std::string& value,
                                         const std::string& reason = "", const std::string& source = "manual");

// Judges again, with the list as it stands now, every stored company that `entry` matches (after
// the entry was added or removed), and stores the verdicts. Returns how many were judged.
long long rejudge_covered(models::Session& s, const models::SuppressionEntry& entry);

// ---- earlier sends to a company ------------------------------------------------------------

// What makes two sends reach one company: its id, its mail address (and the address a send goes
// to), the registrable domains of its website, of its address and of that destination address
// (consumer mail domains such as gmail.com left out), and its corporate number.
struct SendKeys {
  std::optional<long long> company_id;
  std::string address;              // lower case
  std::string destination_address;  // lower case; empty for a form URL
  std::set<std::string> domains;
  std::optional<std::string> corporate_number;
};
SendKeys send_keys(const models::Company& company, std::string_view destination = {});

enum class PriorSendKey { Company, Address, Domain, CorporateNumber };

// One real send (not a dry run; result "success" or "unknown") that reached the company.
struct PriorSend {
  long long id = 0;
  std::string result, error_ja, sent_at;
  PriorSendKey key = PriorSendKey::Company;
  std::string domain;  // for PriorSendKey::Domain
};

struct PriorSendQuery {
  std::string since;          // stored time; empty: any time
  bool only_unknown = false;  // only sends whose arrival was never confirmed
  bool first_only = false;
};

// The company's real sends, in the order of their send times; those found by corporate number
// come last.
std::vector<PriorSend> prior_sends(models::Session& s, const SendKeys& keys, const PriorSendQuery& query);

// "…日以内に送信済み" for a send found within the window.
std::string window_reason(const PriorSend& send, long long days);

// Reason containing "送信済み" when the company (by any of its send keys, `destination` the
// address this send would go to) had a real send within `days` days; nullopt when not or when
// days <= 0.
std::optional<std::string> recently_sent(models::Session& s, const models::Company& company, long long days,
                                         std::string_view destination = {});

// ---- per-company lock ----------------------------------------------------------------------

// Keys of companies being worked on in this process. Never waits and is not re-entrant.
class CompanyLock {
 public:
  // True when the key was free and is now held by the caller.
  bool acquire(const std::string& key);
  // Releasing a key that is not held does nothing.
  void release(const std::string& key);

 private:
  Guarded<std::set<std::string>> held_;
};

extern CompanyLock COMPANY_LOCK;

// The company's key in COMPANY_LOCK (corpnum::company_key).
std::string company_lock_key(const models::Company& company);

// ---- the decision --------------------------------------------------------------------------

struct EvaluateOptions {
  std::string priority = "email_first";
  long long dedupe_days = 90;
  bool allow_unknown_info = true;
};

// The code of a refusal stored as text in a company's `safety_reason` by an earlier version,
// which stored no code (by its wording).
std::string code_for_reason(std::string_view reason);
// The reason code of the company's stored verdict: the stored code, else from its wording.
std::string stored_reason_code(const models::Company& company);

// Whether and how the company may be contacted. "送信不可" always has method "none"; the other
// two statuses always "email" or "form".
SafetyVerdict evaluate_company(models::Session& s, const models::Company& company, const SuppressionLookup& lookup,
                               const EvaluateOptions& options = {});

// Writes a verdict onto the company (not stored): status, reason and its code. A send method a
// source or the user chose stays; the verdict's method replaces one that is absent, "undecided"
// or "none" (an earlier verdict, not a choice), and one whose address or form this change took
// away (`before`: the company as it was, when the caller changed its contact fields).
void apply_verdict(models::Company& company, const SafetyVerdict& verdict, const models::Company* before = nullptr);

// Whether a stored refusal with this code is only a copy of what the list, the duplicate window
// or the company's own contact data said when it was judged: such a refusal is judged afresh
// every time, while one the company's website gave (a refusal notice) stands.
bool derived_refusal(std::string_view code);

// Judges the company again and applies the verdict (not stored). A derived refusal is judged
// afresh; a stored refusal notice stands.
SafetyVerdict rejudge(models::Session& s, models::Company& company, const SuppressionLookup& lookup,
                      const EvaluateOptions& options = {}, const models::Company* before = nullptr);

}  // namespace voramo::safety
