/*
 * Decides for each recipient address whether its domain can receive mail, using DNS and a table of
 * earlier verdicts. check_many takes the domain of each address and uses fresh cached rows first.
 * It asks DNS only about the remaining domains: MX first, then A and AAAA only for domains that
 * exist but have no MX records. New verdicts are written back before each address is mapped to
 * Deliverable, Undeliverable or TryLater. A DNS failure gives no verdict, is never stored, and
 * leads to TryLater rather than a refusal. delivery_json shows a cached verdict without any
 * lookup.
 */
#include "app/sending/recipient_check.h"

#include <set>

#include "app/base/app_settings.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "platform/text.h"

namespace voramo::recipient_check {

namespace {

const logging::Logger& log() { return logging::get_logger("recipient_check"); }

// What one domain's questions came to: a verdict, or nothing when DNS gave no usable answer.
struct Finding {
  std::optional<Verdict> verdict;
  std::string detail;  // hosts or addresses found
  std::string error;   // why there is no verdict (English)
  bool timed_out = false;
  bool cached = false;
};

// A finding taken from the cache is marked cached, so store does not write it back and the stored
// checked_at stays unchanged.
Finding from_known(const Known& k) { return Finding{k.verdict, k.detail, "", false, true}; }

std::string hosts_text(const std::vector<std::string>& hosts) {
  // Only the first five entries are kept: seven MX hosts give a list of five names.
  std::vector<std::string> shown(hosts.begin(), hosts.begin() + static_cast<long>(std::min<size_t>(hosts.size(), 5)));
  return text::join(shown, ", ");
}

// Asks DNS about the domains, all at once: MX first, then addresses where no MX exists.
std::map<std::string, Finding> ask(const std::vector<std::string>& domains, const dns::Options& options) {
  std::map<std::string, Finding> out;
  // With nothing to ask, no resolver is created and the map is empty.
  if (domains.empty()) return out;
  dns::Resolver resolver(options);
  std::vector<dns::Question> mx;
  for (const auto& d : domains) mx.push_back({d, dns::Type::MX});
  // Answers come back in question order, which the index i below relies on.
  const auto mx_answers = resolver.ask(mx);

  std::vector<std::string> without_mx;
  for (size_t i = 0; i < domains.size(); ++i) {
    const auto& a = mx_answers[i];
    Finding& f = out[domains[i]];
    switch (a.status) {
      case dns::Status::Ok: {
        std::vector<std::string> hosts;
        for (const auto& m : a.mx)
          if (!m.host.empty()) hosts.push_back(m.host);
        // A null MX beside real ones is a slip of the domain's administrator; the real ones count.
        f.verdict = hosts.empty() ? Verdict::NullMx : Verdict::Mx;
        f.detail = hosts_text(hosts);
        break;
      }
      case dns::Status::NxDomain: f.verdict = Verdict::NxDomain; break;
      // NoData means the name exists but has no MX records, so its A and AAAA records decide
      // instead.
      case dns::Status::NoData: without_mx.push_back(domains[i]); break;
      case dns::Status::TimedOut:
      // No verdict is set, so the domain ends as TryLater. timed_out only changes the wording of
      // that message.
      case dns::Status::Failed:
        f.timed_out = a.status == dns::Status::TimedOut;
        f.error = a.error;
        break;
    }
  }
  if (without_mx.empty()) return out;

  std::vector<dns::Question> addresses;
  for (const auto& d : without_mx) {
    addresses.push_back({d, dns::Type::A});
    addresses.push_back({d, dns::Type::AAAA});
  }
  const auto answers = resolver.ask(addresses);
  for (size_t i = 0; i < without_mx.size(); ++i) {
    Finding& f = out[without_mx[i]];
    // Each domain pushed its A question and then its AAAA question, so answers 2i and 2i+1 belong
    // to without_mx[i].
    const dns::Answer* pair[] = {&answers[2 * i], &answers[2 * i + 1]};
    std::vector<std::string> found;
    bool unanswered = false, missing = false;
    for (const auto* a : pair) {
      if (a->status == dns::Status::Ok) found.insert(found.end(), a->records.begin(), a->records.end());
      else if (a->status == dns::Status::NxDomain) missing = true;
      else if (a->status != dns::Status::NoData) {
        unanswered = true;
        f.timed_out = f.timed_out || a->status == dns::Status::TimedOut;
        f.error = a->error;
      }
    }
    // An address found by either question outweighs an error on the other one. For example, A Ok
    // with AAAA TimedOut gives Address, with the error cleared. A NoData with AAAA TimedOut gives
    // no verdict, and TryLater follows. NoData for both gives NoHost.
    if (!found.empty()) {
      f.verdict = Verdict::Address;
      f.detail = hosts_text(found);
      f.error.clear();
      f.timed_out = false;
    } else if (missing) {
      f.verdict = Verdict::NxDomain;  // removed between the two questions
    } else if (!unanswered) {
      f.verdict = Verdict::NoHost;
    }
  }
  return out;
}

void store(const std::map<std::string, Finding>& findings) {
  std::vector<std::pair<std::string, const Finding*>> rows;
  for (const auto& [domain, f] : findings)
    if (f.verdict && !f.cached && *f.verdict != Verdict::BadName) rows.emplace_back(domain, &f);
  if (rows.empty()) return;
  auto s = models::session_scope();
  const std::string now = clock::utcnow_text();
  // The upsert also refreshes checked_at, which starts the cache lifetime again.
  for (const auto& [domain, f] : rows)
    s.exec(
        "INSERT INTO mail_domain_checks (domain, verdict, detail, checked_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (domain) DO UPDATE SET verdict = excluded.verdict, detail = excluded.detail, "
        "checked_at = excluded.checked_at",
        {domain, std::string(to_code(*f->verdict)), f->detail, now});
  s.commit();
}

Outcome outcome_of(const std::string& domain, const Finding& f) {
  if (f.verdict && deliverable(*f.verdict)) return Deliverable{*f.verdict, domain, f.cached};
  // A verdict that is not deliverable is a refusal. With no verdict the address is held back as
  // TryLater, never refused.
  if (f.verdict)
    return Undeliverable{reasons::ADDRESS_UNDELIVERABLE, refusal_text(*f.verdict, domain), *f.verdict, domain, f.cached};
  const std::string why = f.timed_out ? "DNS サーバから応答がありませんでした" : "DNS サーバに問い合わせできませんでした";
  return TryLater{"宛先ドメイン「" + domain + "」のメールの配送先を確認できませんでした（" + why +
                      "）。送信は保留し、時間をおいて確認し直します",
                  domain};
}

}  // namespace

const char* to_code(Verdict v) {
  switch (v) {
    case Verdict::Mx: return "mx";
    case Verdict::Address: return "address";
    case Verdict::NxDomain: return "nxdomain";
    case Verdict::NullMx: return "null_mx";
    case Verdict::NoHost: return "no_host";
    case Verdict::BadName: return "bad_name";
  }
  // Reached only for a value outside the named verdicts; such a value is shown as bad_name.
  return "bad_name";
}

std::optional<Verdict> parse_verdict(std::string_view code) {
  // Works as the inverse of to_code by trying each verdict in turn. An unknown code gives nullopt,
  // which known() treats as a missing row.
  for (Verdict v : {Verdict::Mx, Verdict::Address, Verdict::NxDomain, Verdict::NullMx, Verdict::NoHost, Verdict::BadName})
    if (code == to_code(v)) return v;
  return std::nullopt;
}

bool deliverable(Verdict v) { return v == Verdict::Mx || v == Verdict::Address; }

std::string refusal_text(Verdict v, const std::string& domain) {
  const std::string d = "「" + domain + "」";
  switch (v) {
    case Verdict::NxDomain: return "宛先のドメイン" + d + "は存在しません（DNS に登録がありません）。メールは届かないため送信しません";
    case Verdict::NullMx: return "宛先のドメイン" + d + "はメールを受け取らないと DNS で宣言しています（null MX）。送信しません";
    case Verdict::NoHost:
      return "宛先のドメイン" + d + "にはメールの配送先（MX レコードもアドレスも）がありません。送信しません";
    case Verdict::BadName: return "宛先のメールアドレスのドメイン" + d + "はドメイン名として正しくありません。送信しません";
    case Verdict::Mx:
    case Verdict::Address: break;
  }
  // Deliverable verdicts have no refusal text.
  return "";
}

Json as_dict(const Outcome& o) {
  Json d = Json::object();
  if (const auto* ok = std::get_if<Deliverable>(&o)) {
    d["status"] = "deliverable";
    d["verdict"] = to_code(ok->verdict);
    d["domain"] = ok->domain;
    d["cached"] = ok->cached;
  } else if (const auto* no = std::get_if<Undeliverable>(&o)) {
    d["status"] = "undeliverable";
    d["reason_code"] = no->code;
    d["label"] = UNDELIVERABLE_LABEL;
    d["text"] = no->text;
    d["verdict"] = to_code(no->verdict);
    d["domain"] = no->domain;
    d["cached"] = no->cached;
  } else {
    const auto& later = std::get<TryLater>(o);
    d["status"] = "try_later";
    d["text"] = later.text;
    d["domain"] = later.domain;
  }
  return d;
}

Options options_from_settings() {
  Options o;
  auto s = models::session_scope();
  // Only the DNS server is taken from application settings; every other option keeps its default.
  o.dns.server = app_settings::load(s).dns_server;
  return o;
}

std::optional<std::string> domain_of(const std::string& address) {
  const std::string a = text::trim(address);
  const size_t at = a.rfind('@');
  // An address with no '@', or with nothing after the last one, has no domain. Otherwise
  // dns::domain_name decides whether the rest is a usable name.
  if (at == std::string::npos || at + 1 >= a.size()) return std::nullopt;
  return dns::domain_name(a.substr(at + 1));
}

Outcome check(const std::string& address) { return check(address, options_from_settings()); }

Outcome check(const std::string& address, const Options& options) {
  // One address always gives exactly one outcome, so front() always exists.
  return check_many({address}, options).front();
}

std::vector<Outcome> check_many(const std::vector<std::string>& addresses, const Options& options) {
  // Each address's domain, or the text shown for an address without a usable one.
  std::vector<std::optional<std::string>> domains;
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& a : addresses) {
    domains.push_back(domain_of(a));
    // Each domain is asked about once however many addresses share it: three addresses at two
    // domains lead to two lookups.
    if (domains.back() && seen.insert(*domains.back()).second) wanted.push_back(*domains.back());
  }

  std::map<std::string, Finding> findings;
  if (options.use_cache && !wanted.empty()) {
    auto s = models::session_scope();
    for (const auto& [domain, k] : known(s, wanted))
      if (k.fresh) findings[domain] = from_known(k);
  }
  std::vector<std::string> to_ask;
  for (const auto& d : wanted)
    if (!findings.count(d)) to_ask.push_back(d);
  for (auto& [domain, f] : ask(to_ask, options.dns)) {
    if (!f.verdict) log().info("宛先ドメイン %s の DNS 確認ができませんでした: %s", domain, f.error);
    findings[domain] = std::move(f);
  }
  // Storing happens only after every DNS answer is in, so all new rows go into one session commit.
  store(findings);

  std::vector<Outcome> out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!domains[i]) {
      // An address without a usable domain is refused as BadName without any DNS question. What is
      // shown is the text after the last '@' (or the whole address), cut short with utf8_prefix at
      // 100.
      const size_t at = addresses[i].rfind('@');
      const std::string shown = text::utf8_prefix(at == std::string::npos ? addresses[i] : addresses[i].substr(at + 1), 100);
      out.push_back(Undeliverable{reasons::ADDRESS_UNDELIVERABLE, refusal_text(Verdict::BadName, shown), Verdict::BadName, shown, false});
      continue;
    }
    // Every domain in wanted was given a finding, either from the cache or from ask, so this
    // lookup finds an existing entry.
    out.push_back(outcome_of(*domains[i], findings[*domains[i]]));
  }
  return out;
}

std::map<std::string, Known> known(models::Session& s, const std::vector<std::string>& domains, clock::TimePoint now) {
  std::map<std::string, Known> out;
  // A row counts as fresh when checked_at is at or after now minus CACHE_TTL. The comparison is
  // between the stored text and db_time text.
  const std::string fresh_from = clock::db_time(now - std::chrono::duration_cast<std::chrono::microseconds>(CACHE_TTL));
  auto st = s.prepare("SELECT domain, verdict, detail, checked_at FROM mail_domain_checks WHERE domain = ?");
  for (const auto& d : domains) {
    // A duplicate domain in the input is read only once.
    if (out.count(d)) continue;
    st.reset();
    st.bind(1, d);
    if (!st.step()) continue;
    // A row whose verdict code cannot be parsed is treated as if no row existed.
    const auto verdict = parse_verdict(st.is_null(1) ? "" : st.get_text(1));
    if (!verdict) continue;
    Known k;
    k.domain = d;
    k.verdict = *verdict;
    k.detail = st.is_null(2) ? "" : st.get_text(2);
    k.checked_at = st.is_null(3) ? "" : st.get_text(3);
    k.fresh = k.checked_at >= fresh_from;
    out[d] = std::move(k);
  }
  return out;
}

Json delivery_json(const std::optional<std::string>& address, const std::map<std::string, Known>& known) {
  // The result is JSON null for no address, a blank address, no usable domain, or no cached row.
  // Freshness is not checked here.
  if (!address || text::trim(*address).empty()) return nullptr;
  const auto domain = domain_of(*address);
  if (!domain) return nullptr;
  const auto it = known.find(*domain);
  if (it == known.end()) return nullptr;
  const Known& k = it->second;
  const bool ok = deliverable(k.verdict);
  Json d = Json::object();
  d["status"] = ok ? "deliverable" : "undeliverable";
  d["label"] = ok ? "配送先あり" : UNDELIVERABLE_LABEL;
  d["verdict"] = to_code(k.verdict);
  d["domain"] = k.domain;
  // For example, an Mx verdict with detail "mx1.example.jp" gives the reason "MX: mx1.example.jp".
  d["reason"] = ok ? (k.verdict == Verdict::Mx ? "MX: " + k.detail : "MX なし・アドレス: " + k.detail)
                   : refusal_text(k.verdict, k.domain);
  d["checked_at"] = clock::iso_utc(k.checked_at);
  return d;
}

}  // namespace voramo::recipient_check
