#include "app/rules/safety.h"

#include <algorithm>

#include "app/base/app_settings.h"
#include "app/base/corporate_number.h"
#include "app/base/errors.h"
#include "app/rules/legal_basis.h"
#include "platform/psl.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace voramo::safety {

Json SafetyVerdict::as_dict() const {
  Json out = Json::object();
  out["status"] = status;
  out["reasons"] = reasons;
  out["method"] = method;
  out["status_code"] = std::string(status_code(std::string_view(status)));
  return out;
}

std::string SafetyVerdict::reason_text() const { return text::join(reasons, " / "); }

// Notices refusing sales contact, tried in this order (case-sensitive; \s is Unicode white
// space, U+3000 included).
const std::vector<std::string> NO_SOLICIT_PATTERNS = {
    "営業(目的|活動|の(ご)?連絡)?(の(お問い?合わせ|ご連絡|メール))?は(ご遠慮|お断り|受け付けて(おりません|いません))",
    "営業(・|、|／|/)?(勧誘|セールス)(は)?(ご遠慮|お断り)",
    "勧誘(目的)?の(お問い?合わせ|ご連絡)は(ご遠慮|お断り)",
    "セールス(目的)?の(お問い?合わせ|ご連絡|電話)は(ご遠慮|お断り)",
    "営業メール(は)?(ご遠慮|お断り|不要)",
    "(no|No)\\s+(solicitation|sales\\s+inquiries)",
    "広告(・|、)?宣伝(目的)?の(お問い?合わせ|ご連絡)は(ご遠慮|お断り)",
    // The many other wordings sites use: a sales topic, how it reaches the company, and a
    // refusal, also phrased as not handling or not answering it (対応しておりません, 返信はいたし
    // ません). The topic must be followed by a purpose or link word, so 営業時間 or 営業部 never
    // start a notice, and ご遠慮なく (feel free) is not a refusal.
    "(?:(?:営業(?:メール|電話|活動|行為)?|勧誘|セールス(?!フォース|ポイント)|売り?込み|広告|宣伝)(?:(?:・|、|／|/|や|および|及び)(?:営業(?:メール|電話|活動|行為)?|勧誘|セールス(?!フォース|ポイント)|売り?込み|広告|宣伝))*)(?:目的|関連|関係|等|など)?(?:(?:での|の|に関する|に関わる|についての|を目的とした|を目的とする)(?:(?:本|当|この)?(?:フォーム|ページ)(?:の|から(?:の)?)?)?(?:お問い?合わ?せ|ご?連絡|メール|お?電話|ご案内|ご提案|ご依頼|ご?利用|使用|送信)(?:(?:・|、|／|/|や)(?:お問い?合わ?せ|ご?連絡|メール|お?電話|ご案内|ご提案|ご依頼|ご?利用|使用|送信))*|の方(?:から|より)?(?:の(?:お問い?合わ?せ|ご?連絡|メール|お?電話|ご案内|ご提案|ご依頼|ご?利用|使用|送信))?|で(?:の)?(?:ご)?(?:利用|使用|送信)(?:すること)?)?(?:は|には|について(?:は)?|につきましては|に関しては|を)?、?(?:一切|固く|かたく)?(?:ご遠慮(?!なく)|お控え|お断り(?!して(?:おりません|いません)|すること)|受け?付け?(?:て(?:おりません|いません|おらず)|られません|できません|いたしかねます)|お受け(?:して|いたして|致して)?(?:おりません|いません|できません)|お受けいたしかねます|(?:への|に対する)?(?:ご?対応|ご?返信|ご?回答|ご?返答|お返事|お答え)(?:は|を|が)?(?:(?:いた|致)?しかねます|できかねます|できません|(?:いた|致)?して(?:おりません|いません|おらず)|(?:いた|致)?しません)|おやめください|お止めください|禁止)",
};

const std::vector<Regex>& NO_SOLICIT_RE() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(NO_SOLICIT_PATTERNS.size());
    for (const auto& p : NO_SOLICIT_PATTERNS) out.emplace_back(p);
    return out;
  }();
  return compiled;
}

namespace {

constexpr size_t kNoticeChars = 120;

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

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
  if (s.find('@') != std::string::npos && s.find("://") == std::string::npos)
    return text::lower(s.substr(s.rfind('@') + 1));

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

std::string registrable_domain_of(std::string_view url_or_email) {
  return psl::registrable_domain(extract_domain(url_or_email));
}

std::pair<bool, std::string> is_corporate_email(std::string_view email) {
  if (email.empty()) return {false, "メールアドレスなし"};
  const std::string addr = text::lower(text::trim(email));
  if (addr.empty()) return {false, "メールアドレスなし"};
  if (!mail_address::regex().full_match(addr)) return {false, "メールアドレス形式が不正"};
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

std::optional<std::string> detect_no_solicitation(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::string flat = text::remove_spaces(input);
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

// ---- suppression ---------------------------------------------------------------------------

namespace {

std::string norm(const std::optional<std::string>& v) { return v ? text::lower(text::trim(*v)) : std::string(); }

// The company's stored domain, else the host of its website, lower-cased.
std::string company_domain(const models::Company& c) {
  if (c.domain && !text::trim(*c.domain).empty()) return text::lower(text::trim(*c.domain));
  return extract_domain(c.website);
}

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

bool is_ascii_space(unsigned char ch) { return ch == ' ' || (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x1F); }

// text::trim for ASCII text, without a copy.
std::string_view trim_ascii_spaces(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

char fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool is_kind(std::string_view kind) {
  return std::find(SUPPRESSION_KINDS.begin(), SUPPRESSION_KINDS.end(), kind) != SUPPRESSION_KINDS.end();
}

}  // namespace

SuppressionLookup load_suppression(models::Session& s) {
  SuppressionLookup lookup;
  for (const auto& k : SUPPRESSION_KINDS) lookup[k];
  auto st = s.prepare("SELECT kind, value FROM suppression");
  while (st.step()) {
    auto it = lookup.find(st.is_null(0) ? std::string() : st.get_text(0));
    if (it == lookup.end()) continue;
    it->second.insert(st.is_null(1) ? std::string() : text::lower(text::trim(st.get_text(1))));
  }
  return lookup;
}

std::optional<reasons::Refusal> suppression_refusal(const models::Company& c, const SuppressionLookup& lookup) {
  static const std::set<std::string> kNone;
  auto values = [&](const char* kind) -> const std::set<std::string>& {
    auto it = lookup.find(kind);
    return it == lookup.end() ? kNone : it->second;
  };
  using reasons::Refusal;
  // Empty values never match: a company without an address is not "on the list" by it.
  const std::string email = norm(c.email);
  if (!email.empty() && values("email").count(email))
    return Refusal{reasons::SUPPRESSED_EMAIL, "配信停止リストに登録されたメールアドレス（" + c.email.value_or("") + "）"};
  const std::string domain = company_domain(c);
  if (!domain.empty() && values("domain").count(domain))
    return Refusal{reasons::SUPPRESSED_DOMAIN, "送信禁止ドメイン（" + domain + "）"};
  const std::string name = text::lower(c.name);
  if (!name.empty() && values("company").count(name)) return Refusal{reasons::SUPPRESSED_COMPANY, "送信禁止企業に登録済み"};
  // Both sides in the one written form, so 1234-5678-... on either side still matches.
  const std::string number = text::lower(corpnum::normalize_corporate_number(c.corporate_number).value_or(""));
  if (!number.empty()) {
    for (const auto& v : values("corporate_number"))
      if (text::lower(corpnum::normalize_corporate_number(std::string_view(v)).value_or("")) == number)
        return Refusal{reasons::SUPPRESSED_CORPORATE_NUMBER, "送信禁止の法人番号に登録済み"};
  }
  for (const auto& kw : values("keyword"))
    if (!kw.empty() && name.find(kw) != std::string::npos)
      return Refusal{reasons::SUPPRESSED_KEYWORD, "送信禁止キーワードに一致（" + kw + "）"};
  return std::nullopt;
}

std::optional<std::string> suppression_hit(const models::Company& c, const SuppressionLookup& lookup) {
  if (auto r = suppression_refusal(c, lookup)) return std::move(r->text);
  return std::nullopt;
}

namespace {

// A host name as a company's domain is stored: labels of letters, digits and hyphens (or any
// non-ASCII letters of an internationalised name) joined by dots, at least two labels.
bool host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  if (host.find('.') == std::string_view::npos || host.find("..") != std::string_view::npos) return false;
  for (unsigned char ch : host) {
    const bool ok = ch >= 0x80 || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SuppressionValue check_suppression_value(const std::string& kind, std::string_view raw) {
  if (!is_kind(kind)) throw InvalidArgument("未知の種別: " + kind);
  SuppressionValue out;
  out.value = text::trim(raw);
  if (out.value.empty()) throw InvalidArgument("値が空です");
  if (kind == "email") {
    if (!mail_address::is_valid(out.value))
      throw InvalidArgument("メールアドレスの形ではありません（例: info@example.co.jp）: " + out.value);
  } else if (kind == "domain") {
    // Pasted forms are cut to the host a company's domain is compared with: a web address
    // (scheme, path, port, "www."), or a mail address written for its domain.
    std::string host = out.value;
    const bool cut = host.find("://") != std::string::npos || host.find('/') != std::string::npos ||
                     host.find('@') != std::string::npos || host.find(':') != std::string::npos ||
                     text::starts_with(text::lower(host), "www.");
    if (cut) host = extract_domain(std::string_view(host));
    if (!host_name(text::lower(host)))
      throw InvalidArgument("ドメインの形ではありません（例: example.co.jp）: " + out.value);
    if (cut) {
      out.note = "「" + out.value + "」をドメイン「" + host + "」として登録しました";
      out.value = host;
    }
  } else if (kind == "corporate_number") {
    // One written form, whatever digits and hyphens it came in.
    // 13 digits; a wrong check digit is kept, as a list may hold the number so written.
    const std::string number = corpnum::normalize_corporate_number(std::string_view(out.value)).value_or("");
    if (number.size() != 13 || number.find_first_not_of("0123456789") != std::string::npos)
      throw InvalidArgument("法人番号は13桁の数字で入力してください: " + out.value);
    out.value = number;
  }
  return out;
}

SuppressionAdded add_suppression_entry(models::Session& s, const std::string& kind, const std::string& value,
                                       const std::string& reason, const std::string& source) {
  SuppressionAdded out;
  SuppressionValue checked = check_suppression_value(kind, value);
  out.note = std::move(checked.note);
  const std::string& v = checked.value;
  // Simple lower-casing keeps the number of characters, so the length narrows the candidates
  // that are compared case-insensitively here.
  const std::string wanted = text::lower(v);
  for (auto& e : models::select<models::SuppressionEntry>(s, "WHERE kind = ? AND length(value) = ? ORDER BY id",
                                                           {kind, static_cast<long long>(text::utf8_length(v))}))
    if (text::lower(e.value) == wanted) {
      out.entry = std::move(e);
      return out;
    }
  models::SuppressionEntry& e = out.entry;
  e.kind = kind;
  e.value = v;
  e.reason = reason;
  e.source = source;
  models::insert(s, e);
  Json detail = Json::object();
  detail["kind"] = kind;
  detail["value"] = v;
  detail["source"] = source;
  models::audit(s, "suppression.add", detail);
  out.added = true;
  // Every screen shows the stored verdict: the companies this entry covers are refused now,
  // not at their next send.
  out.rejudged = rejudge_covered(s, e);
  return out;
}

models::SuppressionEntry add_suppression(models::Session& s, const std::string& kind, const std::string& value,
                                         const std::string& reason, const std::string& source) {
  return add_suppression_entry(s, kind, value, reason, source).entry;
}

namespace {

// Text whose case SQLite's ASCII-only lower() cannot fold: matched in C++ over every name.
bool needs_unicode_fold(std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    const char32_t cp = text::utf8_next(v, i);
    if ((cp >= 0x80 && cp < 0x3000) || (cp >= 0xFF21 && cp <= 0xFF5A)) return true;
  }
  return false;
}

}  // namespace

long long rejudge_covered(models::Session& s, const models::SuppressionEntry& entry) {
  const std::string v = text::lower(text::trim(entry.value));
  if (v.empty() || !is_kind(entry.kind)) return 0;
  SuppressionLookup only;
  for (const auto& k : SUPPRESSION_KINDS) only[k];
  only[entry.kind].insert(v);

  // A generous first cut in SQL; the match itself is suppression_refusal's.
  std::string where;
  std::vector<sqlite::Value> params;
  const bool fold = needs_unicode_fold(v);
  if (entry.kind == "email") {
    where = "WHERE lower(trim(IFNULL(email, ''))) = ?";
    params = {v};
  } else if (entry.kind == "domain") {
    where = "WHERE lower(IFNULL(domain, '')) = ? OR instr(lower(IFNULL(website, '')), ?) > 0";
    params = {v, v};
  } else if (entry.kind == "corporate_number") {
    where = "WHERE replace(IFNULL(corporate_number, ''), '-', '') = ?";
    params = {corpnum::normalize_corporate_number(std::string_view(v)).value_or(v)};
  } else if (!fold) {
    where = entry.kind == "company" ? "WHERE lower(name) = ?" : "WHERE instr(lower(name), ?) > 0";
    params = {v};
  }
  std::vector<long long> ids;
  {
    auto st = s.prepare("SELECT id, name FROM companies " + where);
    st.bind_all(params);
    while (st.step()) {
      if (fold && entry.kind != "email" && entry.kind != "domain" && entry.kind != "corporate_number") {
        const std::string name = text::lower(st.get_text(1));
        if (entry.kind == "company" ? name != v : name.find(v) == std::string::npos) continue;
      }
      ids.push_back(st.get_int(0));
    }
  }
  if (ids.empty()) return 0;
  const SuppressionLookup lookup = load_suppression(s);
  const long long dedupe_days = app_settings::load(s).dedupe_days;
  long long judged = 0;
  for (long long id : ids) {
    auto c = models::get<models::Company>(s, id);
    if (!c || !suppression_refusal(*c, only)) continue;
    EvaluateOptions options;
    options.dedupe_days = dedupe_days;
    // A company whose channel was chosen as the form is judged form first, as it was chosen.
    if (c->send_method == std::string(METHOD_FORM)) options.priority = "form_first";
    rejudge(s, *c, lookup, options);
    models::update_columns(s, *c, {"safety_status", "safety_reason", "safety_reason_code", "send_method"});
    ++judged;
  }
  return judged;
}

// ---- earlier sends to the company ---------------------------------------------------------

namespace {

// A domain that names one company: not empty, not a consumer mail service.
void add_company_domain(std::set<std::string>& out, std::string_view host) {
  if (host.empty()) return;
  const std::string reg = psl::registrable_domain(host);
  if (reg.empty() || PERSONAL_MAIL_DOMAINS.count(host) || PERSONAL_MAIL_DOMAINS.count(reg)) return;
  out.insert(reg);
}

bool is_mail_address(std::string_view v) {
  return v.find('@') != std::string_view::npos && v.find("://") == std::string_view::npos;
}

}  // namespace

SendKeys send_keys(const models::Company& c, std::string_view destination) {
  SendKeys k;
  k.company_id = c.id;
  k.address = norm(c.email);
  // www.acme.co.jp, mail.acme.co.jp and acme.co.jp are one company's domain; so is the domain
  // of its mail address and of the address a send goes to (sales@acme-hd.jp for acme.co.jp).
  add_company_domain(k.domains, company_domain(c));
  if (!k.address.empty()) add_company_domain(k.domains, extract_domain(std::string_view(k.address)));
  const std::string dest = text::lower(text::trim(destination));
  if (is_mail_address(dest)) {
    k.destination_address = dest;
    add_company_domain(k.domains, extract_domain(std::string_view(dest)));
  }
  k.corporate_number = corpnum::normalize_corporate_number(c.corporate_number);
  return k;
}

std::vector<PriorSend> prior_sends(models::Session& s, const SendKeys& keys, const PriorSendQuery& q) {
  std::vector<PriorSend> out;
  // Every column read here is in the window's covering index; the error text is read for the
  // few rows found only.
  std::string sql = "SELECT id, company_id, destination, sent_at, result FROM send_results WHERE ";
  // Any time means any row, one without a time included.
  sql += q.since.empty() ? "(sent_at >= '' OR sent_at IS NULL)" : "sent_at >= ?";
  sql += " AND dry_run = 0 AND ";
  sql += q.only_unknown ? "result = 'unknown'" : "result IN ('success', 'unknown')";
  auto st = s.prepare(sql);
  if (!q.since.empty()) st.bind(1, q.since);
  struct Later {
    PriorSend row;
    long long company_id;
  };
  std::vector<Later> by_number;  // rows of other companies, for the corporate-number test after the loop
  std::string folded;
  auto row_of = [&](PriorSendKey key, std::string domain) {
    PriorSend p;
    p.id = st.get_int(0);
    p.sent_at = st.is_null(3) ? "" : st.get_text(3);
    p.result = st.is_null(4) ? "" : st.get_text(4);
    p.key = key;
    p.domain = std::move(domain);
    return p;
  };
  // Thousands of rows per call: ASCII destinations (nearly all) are compared through one reused
  // lower-case buffer; the full parse runs only where a domain can be found.
  while (st.step()) {
    std::optional<PriorSend> hit;
    const bool has_company = !st.is_null(1);
    if (has_company && keys.company_id && st.get_int(1) == *keys.company_id) hit = row_of(PriorSendKey::Company, "");
    if (!hit && !st.is_null(2)) {
      const std::string dest = st.get_text(2);
      if (!dest.empty()) {
        const bool ascii = is_ascii(dest);
        if (ascii) {
          folded.assign(trim_ascii_spaces(dest));
          for (char& ch : folded) ch = fold(ch);
        }
        const std::string& lowered = ascii ? folded : (folded = text::lower(text::trim(dest)));
        if ((!keys.address.empty() && lowered == keys.address) ||
            (!keys.destination_address.empty() && lowered == keys.destination_address))
          hit = row_of(PriorSendKey::Address, "");
        for (auto it = keys.domains.begin(); !hit && it != keys.domains.end(); ++it)
          if (lowered.find(*it) != std::string::npos && registrable_domain_of(dest) == *it)
            hit = row_of(PriorSendKey::Domain, *it);
      }
    }
    if (hit) {
      out.push_back(std::move(*hit));
      if (q.first_only) return out;
    } else if (has_company && keys.corporate_number) {
      by_number.push_back({row_of(PriorSendKey::CorporateNumber, ""), st.get_int(1)});
    }
  }
  if (keys.corporate_number && !by_number.empty()) {
    std::set<long long> ids;
    auto n = s.prepare("SELECT id FROM companies WHERE corporate_number = ?");
    n.bind(1, *keys.corporate_number);
    while (n.step()) ids.insert(n.get_int(0));
    for (auto& later : by_number)
      if (ids.count(later.company_id)) {
        out.push_back(std::move(later.row));
        if (q.first_only) break;
      }
  }
  for (auto& p : out)
    if (p.result == "unknown")
      if (auto v = s.scalar("SELECT error_ja FROM send_results WHERE id = ?", {p.id}))
        if (auto* t = std::get_if<std::string>(&*v)) p.error_ja = *t;
  return out;
}

std::optional<std::string> recently_sent(models::Session& s, const models::Company& c, long long days,
                                         std::string_view destination) {
  if (days <= 0) return std::nullopt;
  PriorSendQuery q;
  q.since = clock::db_time(clock::utcnow() - std::chrono::hours(24) * days);
  q.first_only = true;
  const auto found = prior_sends(s, send_keys(c, destination), q);
  if (found.empty()) return std::nullopt;
  return window_reason(found.front(), days);
}

std::string window_reason(const PriorSend& p, long long days) {
  const std::string d = std::to_string(days);
  switch (p.key) {
    case PriorSendKey::Company: return d + "日以内に送信済み（" + p.sent_at.substr(0, 10) + "）";
    case PriorSendKey::Address: return "同一メールアドレスへ" + d + "日以内に送信済み";
    case PriorSendKey::Domain: return "同一ドメイン（" + p.domain + "）へ" + d + "日以内に送信済み";
    case PriorSendKey::CorporateNumber: return "同一法人番号へ" + d + "日以内に送信済み";
  }
  return d + "日以内に送信済み";
}

// ---- lock ----------------------------------------------------------------------------------

CompanyLock COMPANY_LOCK;

bool CompanyLock::acquire(const std::string& key) {
  return held_.with_lock([&](auto& held) { return held.insert(key).second; });
}

void CompanyLock::release(const std::string& key) {
  held_.with_lock([&](auto& held) { held.erase(key); });
}

std::string company_lock_key(const models::Company& c) {
  return corpnum::company_key(c.corporate_number, c.name, c.prefecture);
}

// ---- the decision --------------------------------------------------------------------------

std::string code_for_reason(std::string_view r) {
  // The wordings this system itself stores as a company's reason (search job, enrichment).
  if (text::starts_with(r, "公式サイトに営業お断り")) return reasons::NOTICE_NO_SOLICITATION;
  if (text::starts_with(r, "連絡先なし")) return reasons::CONTACT_NONE;
  if (text::contains(r, "送信済み")) return reasons::DUPLICATE_WINDOW;
  if (text::starts_with(r, "配信停止リスト")) return reasons::SUPPRESSED_EMAIL;
  if (text::starts_with(r, "送信禁止ドメイン")) return reasons::SUPPRESSED_DOMAIN;
  if (text::starts_with(r, "送信禁止企業")) return reasons::SUPPRESSED_COMPANY;
  if (text::starts_with(r, "送信禁止の法人番号")) return reasons::SUPPRESSED_CORPORATE_NUMBER;
  if (text::starts_with(r, "送信禁止キーワード")) return reasons::SUPPRESSED_KEYWORD;
  return reasons::BLOCKED_STORED;
}

std::string stored_reason_code(const models::Company& c) {
  if (c.safety_reason_code && !c.safety_reason_code->empty()) return *c.safety_reason_code;
  if (c.safety_status == std::string(STATUS_REVIEW)) return reasons::REVIEW_REQUIRED;
  return code_for_reason(c.safety_reason.value_or(""));
}

Status status_of(std::string_view t) {
  if (t == STATUS_SENDABLE) return Status::Sendable;
  if (t == STATUS_REVIEW) return Status::Review;
  if (t == STATUS_BLOCKED) return Status::Blocked;
  return Status::Unjudged;
}

std::string_view status_code(Status status) {
  switch (status) {
    case Status::Unjudged: return "unjudged";
    case Status::Sendable: return "sendable";
    case Status::Review: return "review";
    case Status::Blocked: return "blocked";
  }
  return "unjudged";
}

bool derived_refusal(std::string_view code) {
  return text::starts_with(code, "suppressed.") || code == reasons::DUPLICATE_WINDOW || code == reasons::CONTACT_NONE;
}

namespace {

// Why a mail address on the company's own domain reads as a person's: its mailbox name is none
// of the desk names. Said beside the general wording, so nobody wonders why a typed address
// of the company itself is held back.
std::string personal_mail_detail(const models::Company& c, const std::string& reason) {
  if (!c.email || !text::starts_with(reason, "個人宛の可能性")) return reason;
  const std::string addr = text::lower(text::trim(*c.email));
  const std::string own = psl::registrable_domain(extract_domain(c.website));
  if (own.empty() || registrable_domain_of(addr) != own) return reason;
  return reason + "。「" + addr.substr(0, addr.rfind('@')) +
         "」は info・sales・contact・eigyo などの窓口名ではないため、自社ドメインでも個人宛として扱います";
}

// The reason of a verdict with nothing to remark: what the address rests on.
std::string sendable_reason(const models::Company& c, const std::string& method) {
  if (method != METHOD_EMAIL) return "公開連絡先あり・抑止リスト該当なし";
  if (legal_basis::of(c)) return "公開連絡先あり・抑止リスト該当なし";
  if (c.source == std::string("csv_import")) return "CSV取込（公開の確認なし）・抑止リスト該当なし";
  return "連絡先あり（公開ページの記録なし）・抑止リスト該当なし";
}

}  // namespace

SafetyVerdict evaluate_company(models::Session& s, const models::Company& c, const SuppressionLookup& lookup,
                               const EvaluateOptions& options) {
  auto blocked = [](std::string reason, std::string code) {
    return SafetyVerdict{STATUS_BLOCKED, {std::move(reason)}, METHOD_NONE, std::move(code)};
  };
  const std::string stored_status = c.safety_status.value_or("");
  const std::string stored_reason = c.safety_reason.value_or("");

  if (auto hit = suppression_refusal(c, lookup)) return blocked(std::move(hit->text), std::move(hit->code));
  // A refusal stored from the list or the duplicate window is not taken over: the list and
  // the window are asked themselves, as they stand now.
  if (stored_status == STATUS_BLOCKED && !stored_reason.empty()) {
    const std::string code = stored_reason_code(c);
    if (!text::starts_with(code, "suppressed.") && code != reasons::DUPLICATE_WINDOW)
      return blocked(stored_reason, code);
  }
  if (auto dup = recently_sent(s, c, options.dedupe_days)) return blocked(*dup, reasons::DUPLICATE_WINDOW);

  const auto [mail_ok, mail_reason_given] = is_corporate_email(c.email);
  const std::string mail_reason = mail_ok ? mail_reason_given : personal_mail_detail(c, mail_reason_given);
  const bool form_ok = c.contact_form_url && !c.contact_form_url->empty();
  std::vector<std::string> found;
  if (stored_status == STATUS_REVIEW) found.push_back(stored_reason.empty() ? "公開情報に要確認事項あり" : stored_reason);

  const std::string& p = options.priority;
  std::string method;
  if (p == "email_only") {
    method = mail_ok ? METHOD_EMAIL : METHOD_NONE;
  } else if (p == "form_only") {
    method = form_ok ? METHOD_FORM : METHOD_NONE;
  } else if (p == "form_first") {
    method = form_ok ? METHOD_FORM : mail_ok ? METHOD_EMAIL : METHOD_NONE;
  } else if (p == "manual") {
    const std::string own = c.send_method.value_or("");
    method = (own == METHOD_EMAIL || own == METHOD_FORM) ? own : METHOD_NONE;
  } else {
    method = mail_ok ? METHOD_EMAIL : form_ok ? METHOD_FORM : METHOD_NONE;
  }

  if (method == METHOD_NONE) {
    std::string detail = mail_ok ? "連絡手段なし" : mail_reason;
    if (!form_ok) detail += "／問い合わせフォームURLなし";
    return blocked("連絡先なし: " + detail, reasons::CONTACT_NONE);
  }
  if (!options.allow_unknown_info &&
      (c.industry_certainty.value_or("") == "不明" || c.employees_certainty.value_or("") == "不明")) {
    found.push_back("業種または従業員数が不明");
    return SafetyVerdict{STATUS_REVIEW, std::move(found), method, reasons::REVIEW_REQUIRED};
  }
  if (method == METHOD_FORM) found.push_back("フォーム送信は送信直前に構造・規約を再確認します");
  if (!found.empty() && stored_status == STATUS_REVIEW)
    return SafetyVerdict{STATUS_REVIEW, std::move(found), method, reasons::REVIEW_REQUIRED};
  if (found.empty()) found.push_back(sendable_reason(c, method));
  return SafetyVerdict{STATUS_SENDABLE, std::move(found), method};
}

void apply_verdict(models::Company& c, const SafetyVerdict& v, const models::Company* before) {
  c.safety_status = v.status;
  c.safety_reason = v.reason_text();
  if (v.code.empty()) c.safety_reason_code.reset();
  else c.safety_reason_code = v.code;
  const auto has = [](const models::OptText& t) { return t && !t->empty(); };
  const std::string m = c.send_method.value_or("");
  const bool chosen = m == METHOD_EMAIL || m == METHOD_FORM;
  const bool taken_away = before && ((m == METHOD_EMAIL && has(before->email) && !has(c.email)) ||
                                     (m == METHOD_FORM && has(before->contact_form_url) && !has(c.contact_form_url)));
  if (!chosen || taken_away) c.send_method = v.method;
}

SafetyVerdict rejudge(models::Session& s, models::Company& c, const SuppressionLookup& lookup,
                      const EvaluateOptions& options, const models::Company* before) {
  // The verdict keeps a stored refusal as it stands (a refusal notice must not be lost); a
  // derived one is not: a company completed later, taken off the list or out of the window
  // would stay refused.
  const std::string stored_code = stored_reason_code(c);
  const bool refused = c.safety_status == std::string(STATUS_BLOCKED) && !c.safety_reason.value_or("").empty();
  if (refused && derived_refusal(stored_code)) {
    c.safety_status.reset();
    c.safety_reason.reset();
    c.safety_reason_code.reset();
  }
  SafetyVerdict v = evaluate_company(s, c, lookup, options);
  // A refusal notice stays the stored reason even while the list refuses too: it would be
  // lost when the list lets go again.
  if (refused && !derived_refusal(stored_code) && v.status == STATUS_BLOCKED && derived_refusal(v.code))
    v = SafetyVerdict{STATUS_BLOCKED, {*c.safety_reason}, METHOD_NONE, stored_code};
  apply_verdict(c, v, before);
  return v;
}

}  // namespace voramo::safety
