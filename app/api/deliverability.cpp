/*
 * Answers the deliverability endpoints: the DNS report for the sender domain, the read-back of a
 * test mail, the mail-domain check of chosen companies, and the hard-bounce pause. The three
 * schemas describe the POST bodies that are checked before their handlers run, which is why those
 * handlers read r.body without checking its types. Network work runs between sessions: the inputs
 * are read in one session, the check runs with none open, and the results are stored, audited and
 * committed in a new session. current_of gives the set-up that a stored report is compared with to
 * decide whether it is stale.
 */
#include "app/api/deliverability.h"

#include <algorithm>

#include "app/api/company_json.h"
#include "app/base/models.h"
#include "app/inbox/auth_results.h"
#include "app/sending/bounce_guard.h"
#include "app/sending/recipient_check.h"
#include "app/sending/sender_domain.h"

namespace voramo::api {

namespace {

// Companies one mail check may cover (their domains are asked in parallel).
constexpr size_t MAX_MAIL_CHECK = 500;

Json current_of(const sender_domain::Inputs& in) {
  Json c = Json::object();
  c["sender_email"] = in.sender_email;
  c["smtp_host"] = in.smtp_host;
  c["dns_server"] = in.dns.server;
  return c;
}

}  // namespace

const validation::Schema TestMailResultsRequest{
    "TestMailResultsRequest",
    {validation::required(validation::text("message_id", "", "テストメールの Message-ID（<...>）"))},
    "受信したテストメールの認証結果の読み取り",
    nullptr,
};

const validation::Schema MailCheckRequest{
    "MailCheckRequest",
    {validation::required(validation::list_of("ids", validation::Type::Integer, Json::array(), "企業 ID のリスト"))},
    "企業のメールアドレスのドメインに配送先があるかの確認",
    nullptr,
};

const validation::Schema BounceResumeRequest{
    "BounceResumeRequest",
    {validation::boolean("confirm", false, "宛先を見直したことの確認（true のときだけ再開）")},
    "不達率による一時停止からの再開",
    nullptr,
};

Reply get_sender_domain(Request&) {
  auto s = models::session_scope();
  const auto in = sender_domain::current_inputs(s);
  const auto last = sender_domain::last_report(s);
  Json out = Json::object();
  out["current"] = current_of(in);
  // When no check has been stored yet, report is null and stale is false.
  out["report"] = last ? *last : Json(nullptr);
  // A report about another sender, SMTP server or DNS server no longer describes this set-up.
  out["stale"] = last && (last->value("sender_email", "") != in.sender_email || last->value("smtp_host", "") != in.smtp_host ||
                          last->value("dns_server", "") != in.dns.server);
  return Reply::json(out);
}

Reply check_sender_domain(Request&) {
  sender_domain::Inputs in;
  {
    auto s = models::session_scope();
    in = sender_domain::current_inputs(s);
  }
  // The DNS questions are asked with no transaction open.
  const auto report = sender_domain::check(in);
  auto s = models::session_scope();
  sender_domain::store_report(s, report);
  Json detail = Json::object();
  detail["domain"] = report.domain;
  // Only the domain and the overall status go into the audit, not the full report.
  detail["status"] = sender_domain::to_code(report.overall());
  models::audit(s, "sender_domain.check", detail);
  s.commit();
  Json out = Json::object();
  out["current"] = current_of(in);
  out["report"] = report.as_dict();
  // The report was made from exactly these inputs, so it cannot be stale.
  out["stale"] = false;
  return Reply::json(out);
}

Reply test_mail_results(Request& r) {
  // The id is trimmed before the check, so surrounding whitespace does not lead to a refusal.
  const std::string id = text::trim(r.body["message_id"].get<std::string>());
  if (!inbox::searchable_message_id(id)) {
    validation::Faults f;
    f.add(Json::array({"body", "message_id"}), "Message-ID は <...> の形で指定してください", "value_error");
    throw ValidationError(f.entries());
  }
  return Reply::json(inbox::read_back(id).as_dict());
}

Reply check_company_mail(Request& r) {
  std::vector<long long> ids;
  for (const auto& v : r.body["ids"])
    if (std::find(ids.begin(), ids.end(), v.get<long long>()) == ids.end()) ids.push_back(v.get<long long>());
  if (ids.empty()) _err(400, "確認する企業を選んでください");
  if (ids.size() > MAX_MAIL_CHECK) _err(400, "一度に確認できるのは " + std::to_string(MAX_MAIL_CHECK) + " 社までです");

  std::vector<models::Company> companies;
  {
    auto s = models::session_scope();
    for (long long id : ids)
      if (auto c = models::get<models::Company>(s, id); c && c->email && !text::trim(*c->email).empty())
        companies.push_back(std::move(*c));
  }
  std::vector<std::string> addresses;
  // addresses keeps the order of companies, because the loop below reads outcomes[i] for
  // companies[i].
  for (const auto& c : companies) addresses.push_back(*c.email);
  // Network work: no transaction is open here.
  const auto outcomes = recipient_check::check_many(addresses, recipient_check::options_from_settings());

  auto s = models::session_scope();
  // The stored domain answers are read in the new session, after the network check has finished.
  const auto known = mail_domains_known(s, companies);
  Json results = Json::array();
  long long undeliverable = 0, later = 0;
  for (size_t i = 0; i < companies.size(); ++i) {
    Json e = recipient_check::as_dict(outcomes[i]);
    e["company_id"] = *companies[i].id;
    e["email"] = *companies[i].email;
    e["company"] = company_dict(companies[i], std::nullopt, recipient_check::delivery_json(companies[i].email, known));
    // Each match adds a bool to the count, which gives 1 or 0.
    undeliverable += std::holds_alternative<recipient_check::Undeliverable>(outcomes[i]);
    later += std::holds_alternative<recipient_check::TryLater>(outcomes[i]);
    results.push_back(std::move(e));
  }
  Json detail = Json::object();
  detail["checked"] = companies.size();
  detail["undeliverable"] = undeliverable;
  models::audit(s, "company.mail_check", detail);
  s.commit();
  Json out = Json::object();
  out["checked"] = companies.size();
  // For example, 5 ids of which 3 have an address give checked 3 and without_email 2.
  out["without_email"] = ids.size() - companies.size();
  out["undeliverable"] = undeliverable;
  out["try_later"] = later;
  out["results"] = std::move(results);
  return Reply::json(out);
}

Reply get_bounces(Request&) {
  auto s = models::session_scope();
  return Reply::json(bounce_guard::state(s).as_dict());
}

Reply resume_after_bounces(Request& r) {
  // Anything other than JSON true is refused, including the schema default false.
  if (r.body["confirm"] != Json(true)) _err(400, "宛先リストを見直したことの確認が必要です");
  auto s = models::session_scope();
  bounce_guard::State st;
  try {
    st = bounce_guard::confirm_resume(s);
  } catch (const InvalidArgument& e) {
    // When confirm_resume refuses, the answer is a 409 with its message and nothing is committed.
    _err(409, e.what());
  }
  s.commit();
  return Reply::json(st.as_dict());
}

}  // namespace voramo::api
