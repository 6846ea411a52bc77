/*
 * Checks the DNS records of the sender address's domain and turns each finding into a Line with a
 * level, a Japanese explanation, an optional request for the domain administrator and the record
 * as found. check() takes the domain from after the last '@' and builds one resolver. It then runs
 * the SPF, SPF-host, DMARC and MX checks in that order, and each adds one Line. The SPF step hands
 * its single usable record to the host step, which evaluates addresses only when that record
 * exists. Report::overall and as_dict rank and serialise the lines, and store_report and
 * last_report keep that JSON in one settings row.
 */
#include "app/sending/sender_domain.h"

#include <arpa/inet.h>

#include <map>

#include "app/base/app_settings.h"
#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "platform/psl.h"
#include "platform/spf.h"
#include "platform/text.h"

namespace voramo::sender_domain {

namespace {

// Settings row written by store_report and read by last_report; both must use this same key.
constexpr const char* SETTING_KEY = "sender_domain_check";
// Shared text for every check whose DNS query timed out or failed. Such lines are Unknown rather
// than Error, because nothing was learned about the record itself.
constexpr const char* NO_ANSWER = "DNS サーバから応答がなく、確認できませんでした。時間をおいて再度確認してください";

const logging::Logger& log() { return logging::get_logger("sender_domain"); }

// Builds a Line in field order. ask and found default to empty, and as_dict then writes them as
// empty strings.
Line line(const char* key, Level level, const char* title, std::string text, std::string ask = "", std::string found = "") {
  return Line{key, level, title, std::move(text), std::move(ask), std::move(found)};
}

// Case-insensitive match of a record's leading tag after trimming. The word must be followed by
// the end, a space or ';', so "v=spf1 -all" and "V=SPF1" match but "v=spf10" does not.
bool starts_with_word(const std::string& record, const char* word) {
  const std::string lower = text::lower_ascii(text::trim(record));
  const std::string w = word;
  return lower.rfind(w, 0) == 0 && (lower.size() == w.size() || lower[w.size()] == ' ' || lower[w.size()] == ';');
}

std::vector<std::string> words(const std::string& record) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : record) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(text::lower_ascii(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(text::lower_ascii(cur));
  return out;
}

// The "all" term of an SPF record with its qualifier ('+' when written bare), or 0 when none.
char all_qualifier(const std::string& record) {
  // The first all term wins. For example, "v=spf1 include:x ~all" returns '~', while a
  // four-character token like "xall", whose first character is not a qualifier, is skipped.
  for (const auto& w : words(record)) {
    if (w == "all") return '+';
    if (w.size() == 4 && w.substr(1) == "all" && std::string("+-~?").find(w[0]) != std::string::npos) return w[0];
  }
  return 0;
}

// The tags of a DMARC record ("v=DMARC1; p=reject; rua=...").
std::map<std::string, std::string> dmarc_tags(const std::string& record) {
  // A later duplicate of a tag overwrites an earlier one. Names are trimmed and lowercased but
  // values only trimmed, so "P=Reject" yields p -> "Reject"; dmarc_line lowercases the value
  // itself.
  std::map<std::string, std::string> tags;
  for (const auto& part : text::split(record, ";")) {
    const size_t eq = part.find('=');
    // Parts without '=' are ignored, such as the empty part after a trailing ';'.
    if (eq == std::string::npos) continue;
    tags[text::lower_ascii(text::trim(part.substr(0, eq)))] = text::trim(part.substr(eq + 1));
  }
  return tags;
}

bool is_loopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ip == "::1";
}

// Result of the SPF record check: the line to show, plus that record for spf_host_line when the
// domain has exactly one v=spf1 record that does not end in +all.
struct SpfFinding {
  Line line;
  std::optional<std::string> record;  // the one usable record
};

// Checks run in order. No answer gives Unknown and a non-existent domain gives Error. Zero or
// several v=spf1 TXT records give Error. A single record with +all is Error and yields no usable
// record; ?all is Warn and keeps the record. Anything else is Ok, including a record with no all
// term at all.
SpfFinding spf_line(const std::string& domain, const dns::Answer& txt) {
  const char* title = "SPF レコード";
  if (txt.status == dns::Status::TimedOut || txt.status == dns::Status::Failed)
    return {line("spf", Level::Unknown, title, NO_ANSWER)};
  if (txt.status == dns::Status::NxDomain)
    return {line("spf", Level::Error, title, "ドメイン「" + domain + "」が DNS に見つかりません。送信元メールアドレスのドメインを確認してください",
                 "送信元メールアドレスのドメインが正しいか、ドメイン管理者に確認してください。")};
  // Only TXT strings whose first word is v=spf1 count; the domain's other TXT records are ignored.
  std::vector<std::string> spf;
  for (const auto& r : txt.records)
    if (starts_with_word(r, "v=spf1")) spf.push_back(r);
  if (spf.empty())
    return {line("spf", Level::Error, title, "SPF レコードがありません。受信側はこのドメインからのメールを本物と確かめられず、迷惑メール扱いや受信拒否になりやすくなります",
                 "ドメイン管理者に「" + domain + " に SPF レコード（v=spf1 で始まる TXT レコード）を追加し、送信に使う SMTP サーバを含めてください」と依頼してください。")};
  // When there are two or more records, all of them are shown together in found, joined with a
  // full-width slash.
  if (spf.size() > 1)
    return {line("spf", Level::Error, title,
                 "SPF レコードが " + std::to_string(spf.size()) + " つあります。2 つ以上あると受信側はエラー（permerror）として扱い、SPF が無いのと同じになります",
                 "ドメイン管理者に「" + domain + " の SPF レコードを 1 つにまとめてください」と依頼してください。",
                 text::join(spf, " ／ "))};
  const char q = all_qualifier(spf.front());
  if (q == '+')
    return {line("spf", Level::Error, title, "SPF レコードが「+all」で終わっており、世界中のどのサーバでもこのドメインを名乗って送信できる状態です",
                 "ドメイン管理者に「SPF レコード末尾の +all を -all（または ~all）に変えてください」と依頼してください。", spf.front()),
            std::nullopt};
  if (q == '?')
    return {line("spf", Level::Warn, title, "SPF レコードが「?all」（中立）で終わっており、許可していないサーバからの送信を受信側が見分けられません",
                 "ドメイン管理者に「SPF レコード末尾の ?all を ~all か -all に変えてください」と依頼してください。", spf.front()),
            spf.front()};
  return {line("spf", Level::Ok, title, "SPF レコードが 1 つあります", "", spf.front()), spf.front()};
}

// Decides whether the configured SMTP server's addresses pass SPF for the sender. An IP literal,
// bracketed or not, is used directly; otherwise A and AAAA are resolved. A loopback address ends
// the check as Unknown. Each address is then evaluated: any result other than pass or temperror
// makes the line an Error naming those addresses. Otherwise any temperror gives Unknown, and only
// all-pass gives Ok.
Line spf_host_line(const Inputs& in, const std::string& domain, const SpfFinding& spf, dns::Resolver& resolver) {
  const char* title = "SMTP サーバの許可（SPF）";
  const std::string host = text::lower_ascii(text::trim(in.smtp_host));
  if (host.empty())
    return line("spf_host", Level::Unknown, title, "SMTP サーバが未設定のため確認できません。上の「接続設定」で SMTP サーバを入力してください");
  if (!spf.record)
    return line("spf_host", Level::Unknown, title, "SPF レコードが正しく設定されるまで確認できません");

  std::vector<std::string> ips;
  in_addr v4{};
  in6_addr v6{};
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    ips.push_back(bare);
  } else {
    // Both address families are asked together and every returned address is pooled, so the check
    // goes on when only one family answered.
    const auto answers = resolver.ask({{host, dns::Type::A}, {host, dns::Type::AAAA}});
    bool unanswered = false;
    for (const auto& a : answers) {
      ips.insert(ips.end(), a.records.begin(), a.records.end());
      unanswered = unanswered || a.status == dns::Status::TimedOut || a.status == dns::Status::Failed;
    }
    // With no addresses, a timeout or failure on either query means Unknown. Otherwise the host
    // really has no address, which is an Error.
    if (ips.empty())
      return line("spf_host", unanswered ? Level::Unknown : Level::Error, title,
                  unanswered ? std::string(NO_ANSWER)
                             : "SMTP サーバ「" + host + "」のアドレスが DNS で見つかりません。SMTP サーバの名前を確認してください");
  }
  // One loopback address among several is enough to skip the whole evaluation.
  for (const auto& ip : ips)
    if (is_loopback(ip))
      return line("spf_host", Level::Unknown, title,
                  "SMTP サーバ「" + host + "」がこのパソコン上にあるため、実際に配送するサーバが SPF で許可されているかはここでは判定できません。テストメールの認証結果で確認してください");

  std::vector<std::string> refused;
  bool temporary = false;
  std::string results;
  for (const auto& ip : ips) {
    spf::Evaluation e;
    // An exception from the evaluator is logged and turned into TempError. One address's failure
    // therefore yields Unknown instead of aborting the whole check.
    try {
      e = spf::check_host(ip, in.sender_email, in.dns);
    } catch (const std::exception& ex) {
      log().warning("SPF の評価に失敗しました（%s）: %s", ip, ex.what());
      e.result = spf::Result::TempError;
    }
    // Per-address results are written as "ip: code" and joined with a Japanese comma; the Error
    // text shows them.
    results += (results.empty() ? "" : "、") + ip + ": " + spf::to_code(e.result);
    if (e.result == spf::Result::TempError) temporary = true;
    else if (e.result != spf::Result::Pass) refused.push_back(ip);
  }
  const std::string named = "SMTP サーバ「" + host + "」（" + text::join(ips, "、") + "）";
  // Refusals take precedence over temporary errors: if one address fails and another is temperror,
  // the line is still an Error.
  if (!refused.empty())
    return line("spf_host", Level::Error, title,
                named + "は SPF で許可されていません（" + results + "）。受信側ではこのドメインを名乗る偽のメールと同じに見えます",
                "ドメイン管理者に「" + domain + " の SPF レコードに、メール送信に使うサービス（SMTP サーバ " + host + "、アドレス " +
                    text::join(refused, "、") + "）を include: か ip4:/ip6: で加えてください」と依頼してください。",
                *spf.record);
  if (temporary) return line("spf_host", Level::Unknown, title, NO_ANSWER);
  return line("spf_host", Level::Ok, title, named + "は SPF で許可されています");
}

// Looks for a DMARC record at _dmarc.<domain> first, then at _dmarc.<org> when the registrable
// domain differs. A lookup failure on either name returns Unknown at once. The first name with any
// v=DMARC1 record stops the search, and where keeps that name for the texts.
Line dmarc_line(const std::string& domain, dns::Resolver& resolver) {
  const char* title = "DMARC レコード";
  // A subdomain without its own record follows its organisation's (RFC 7489 6.6.3).
  std::vector<std::string> names = {"_dmarc." + domain};
  const std::string org = psl::registrable_domain(domain);
  // The organisation name is skipped when the public suffix lookup returns empty or equals the
  // domain. For example, mail.example.co.jp adds _dmarc.example.co.jp as a second name.
  if (!org.empty() && org != domain) names.push_back("_dmarc." + org);
  std::vector<std::string> found;
  std::string where;
  for (const auto& name : names) {
    const auto a = resolver.ask(dns::Question{name, dns::Type::TXT});
    if (a.status == dns::Status::TimedOut || a.status == dns::Status::Failed) return line("dmarc", Level::Unknown, title, NO_ANSWER);
    for (const auto& r : a.records)
      if (starts_with_word(r, "v=dmarc1")) found.push_back(r);
    if (!found.empty()) {
      where = name;
      break;
    }
  }
  const std::string ask_add = "ドメイン管理者に「_dmarc." + domain +
                              " に DMARC レコード（まずは v=DMARC1; p=none; rua=mailto:報告を受け取るアドレス）を追加してください」と依頼してください。";
  // A missing DMARC record is a Warn, not an Error. The request names the sender's own domain even
  // when the organisation domain was also checked.
  if (found.empty())
    return line("dmarc", Level::Warn, title,
                "DMARC レコードがありません。2024 年から Gmail・Yahoo! などの大手は DMARC を重視しており、無いと迷惑メール扱いされやすくなります", ask_add);
  if (found.size() > 1)
    return line("dmarc", Level::Error, title, "DMARC レコードが " + std::to_string(found.size()) + " つあり、受信側には無効として扱われます",
                "ドメイン管理者に「" + where + " の DMARC レコードを 1 つにまとめてください」と依頼してください。", text::join(found, " ／ "));
  // Only the first record's p tag decides. A missing p, or any value other than none, quarantine
  // or reject (compared case-insensitively), is an Error.
  const auto tags = dmarc_tags(found.front());
  const auto p = tags.find("p");
  const std::string policy = p == tags.end() ? "" : text::lower_ascii(p->second);
  // When the record came from the organisation domain, each Ok text gets a note naming where it
  // was found.
  const std::string inherited = where == names.front() ? "" : "（組織ドメインの " + where + " を使用）";
  if (policy == "none")
    return line("dmarc", Level::Ok, title, "DMARC レコードがあります。方針は「監視のみ（p=none）」です" + inherited, "", found.front());
  if (policy == "quarantine")
    return line("dmarc", Level::Ok, title,
                "DMARC レコードがあります。方針は「隔離（p=quarantine）」で、SPF か DKIM に合格しないメールは迷惑メールフォルダに入ります" + inherited, "",
                found.front());
  if (policy == "reject")
    return line("dmarc", Level::Ok, title,
                "DMARC レコードがあります。方針は「拒否（p=reject）」で、SPF か DKIM に合格しないメールは受信を拒否されます" + inherited, "",
                found.front());
  return line("dmarc", Level::Error, title, "DMARC レコードの方針（p=none / quarantine / reject）が正しく書かれていません",
              "ドメイン管理者に「" + where + " の DMARC レコードに p=none などの方針を正しく書いてください」と依頼してください。", found.front());
}

// Timeout or failure gives Unknown, and NXDOMAIN gives Error. An Ok answer with only empty hosts
// (null MX) is an Error, and any named host is Ok. Any other status falls back to A/AAAA: an
// address means mail can still be delivered there (Warn), and no address means Error.
Line mx_line(const std::string& domain, dns::Resolver& resolver) {
  const char* title = "MX レコード（返信・不達通知の受け取り）";
  const std::string ask = "ドメイン管理者に「" + domain + " に、メールを受信するサーバの MX レコードを設定してください」と依頼してください。";
  const auto mx = resolver.ask(dns::Question{domain, dns::Type::MX});
  if (mx.status == dns::Status::TimedOut || mx.status == dns::Status::Failed) return line("mx", Level::Unknown, title, NO_ANSWER);
  if (mx.status == dns::Status::NxDomain)
    return line("mx", Level::Error, title, "ドメイン「" + domain + "」が DNS に見つかりません", ask);
  if (mx.status == dns::Status::Ok) {
    std::vector<std::string> hosts;
    // A host with an empty name is the null MX marker and is not listed.
    for (const auto& m : mx.mx)
      if (!m.host.empty()) hosts.push_back(m.host);
    if (hosts.empty())
      return line("mx", Level::Error, title, "MX が「メールを受け取らない」設定（null MX）です。返信や不達通知が届きません", ask);
    return line("mx", Level::Ok, title, "MX レコードがあります（" + text::join(hosts, "、") + "）。返信や不達通知を受け取れます");
  }
  const auto a = resolver.ask({{domain, dns::Type::A}, {domain, dns::Type::AAAA}});
  // Relies on the answers coming back in question order: A first, AAAA second.
  const bool address = a[0].status == dns::Status::Ok || a[1].status == dns::Status::Ok;
  if (address)
    return line("mx", Level::Warn, title, "MX レコードがありません。ドメインのアドレスへ配送されますが、受け取れるとは限りません", ask);
  return line("mx", Level::Error, title, "MX レコードがありません。返信や不達通知がどこにも届きません", ask);
}

}  // namespace

// Machine codes that as_dict uses both for each line and for the overall status.
const char* to_code(Level l) {
  switch (l) {
    case Level::Ok: return "ok";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Unknown: return "unknown";
  }
  return "unknown";
}

// Ranks Ok < Warn < Unknown < Error and keeps the first line with the highest rank; an empty
// report is Ok.
Level Report::overall() const {
  auto rank = [](Level l) {
    switch (l) {
      case Level::Ok: return 0;
      case Level::Warn: return 1;
      case Level::Unknown: return 2;
      case Level::Error: return 3;
    }
    return 3;
  };
  Level worst = Level::Ok;
  for (const auto& l : lines)
    if (rank(l.level) > rank(worst)) worst = l.level;
  return worst;
}

// checked_at becomes null when empty and an ISO UTC time otherwise. The summary counts only the
// worst level's kind: two Error lines and one Warn give "error" with a count of 2. When Unknown is
// the worst level, the summary is a fixed sentence with no count.
Json Report::as_dict() const {
  Json d = Json::object();
  d["sender_email"] = sender_email;
  d["domain"] = domain;
  d["smtp_host"] = smtp_host;
  d["dns_server"] = dns_server;
  d["checked_at"] = checked_at.empty() ? Json(nullptr) : Json(clock::iso_utc(checked_at));
  const Level worst = overall();
  d["status"] = to_code(worst);
  long long errors = 0, warnings = 0;
  for (const auto& l : lines) {
    // The comparison converts to 0 or 1, so each matching line adds one.
    errors += l.level == Level::Error;
    warnings += l.level == Level::Warn;
  }
  d["summary"] = worst == Level::Ok      ? "SPF・DMARC・MX に問題は見つかりませんでした"
                 : worst == Level::Warn  ? "注意が " + std::to_string(warnings) + " 件あります"
                 : worst == Level::Error ? "対応が必要な項目が " + std::to_string(errors) + " 件あります"
                                         : "確認できなかった項目があります";
  Json list = Json::array();
  for (const auto& l : lines) {
    Json j = Json::object();
    j["key"] = l.key;
    j["level"] = to_code(l.level);
    j["title"] = l.title;
    j["text"] = l.text;
    j["ask"] = l.ask;
    j["found"] = l.found;
    list.push_back(std::move(j));
  }
  d["lines"] = std::move(list);
  return d;
}

// Sender and SMTP host come from the process configuration, trimmed. The DNS server comes from the
// application settings loaded through the session.
Inputs current_inputs(models::Session& s) {
  Inputs in;
  const auto settings = config::get_settings();
  in.sender_email = text::trim(settings->sender_email);
  in.smtp_host = text::trim(settings->smtp_host);
  in.dns.server = app_settings::load(s).dns_server;
  return in;
}

// The report always records its inputs and the check time, even when the address cannot be used.
// Without an '@', or when dns::domain_name rejects the part after it, the report holds only a
// sender Error line and no DNS query is made. Otherwise one resolver serves all four checks, and
// lines appear as spf, spf_host, dmarc, mx.
Report check(const Inputs& in) {
  Report r;
  r.sender_email = in.sender_email;
  r.smtp_host = in.smtp_host;
  r.dns_server = in.dns.server;
  r.checked_at = clock::utcnow_text();
  // Uses the last '@', so everything after it is taken as the domain.
  const size_t at = in.sender_email.rfind('@');
  const auto domain = at == std::string::npos ? std::nullopt : dns::domain_name(in.sender_email.substr(at + 1));
  if (!domain) {
    r.lines.push_back(line("sender", Level::Error, "送信元メールアドレス",
                           in.sender_email.empty() ? "送信元メールアドレス（SENDER_EMAIL）が未設定です"
                                                   : "送信元メールアドレス「" + in.sender_email + "」のドメインが正しくありません",
                           "上の「接続設定」で送信元メールアドレスを入力してください。"));
    return r;
  }
  r.domain = *domain;
  dns::Resolver resolver(in.dns);
  const SpfFinding spf = spf_line(*domain, resolver.ask(dns::Question{*domain, dns::Type::TXT}));
  r.lines.push_back(spf.line);
  r.lines.push_back(spf_host_line(in, *domain, spf, resolver));
  r.lines.push_back(dmarc_line(*domain, resolver));
  r.lines.push_back(mx_line(*domain, resolver));
  return r;
}

// A missing row, or stored text that does not load as a JSON object, gives nullopt, so unreadable
// data reads as no earlier report.
std::optional<Json> last_report(models::Session& s) {
  const auto raw = models::read_setting(s, SETTING_KEY);
  if (!raw) return std::nullopt;
  const Json v = json::loads(*raw, Json());
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Overwrites the single stored report with its serialised form; nothing is committed here.
void store_report(models::Session& s, const Report& r) { models::write_setting(s, SETTING_KEY, json::dumps(r.as_dict())); }

}  // namespace voramo::sender_domain
