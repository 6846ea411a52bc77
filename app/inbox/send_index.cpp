/*
 * Finds earlier real sends a reply may answer: no dry runs, only those whose result is success or
 * unknown. SendIndex loads the sends of the last `days` days once, newest first, into a map by
 * lower-cased address and a map by registrable domain. DatabaseSent answers message-id look-ups
 * with a fresh query and serves address and domain look-ups from the index.
 */
#include "app/inbox/send_index.h"

#include "app/base/models.h"
#include "app/rules/safety.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

// The columns every look-up reads, in this order.
constexpr const char* SELECT_SENDS =
    "SELECT sr.id, sr.destination, sr.method, sr.subject, sr.message_id, sr.company_id, "
    "COALESCE(t.campaign_id, r.campaign_id), sr.target_id, c.domain, c.website "
    "FROM send_results sr LEFT JOIN campaign_targets t ON t.id = sr.target_id LEFT JOIN runs r ON r.id = sr.run_id "
    "LEFT JOIN companies c ON c.id = sr.company_id "
    "WHERE sr.dry_run = 0 AND sr.result IN ('success', 'unknown') ";

// Reads columns by their position in SELECT_SENDS; NULL text becomes empty, NULL ids leave their
// fields unset, and columns 8 and 9 are read only by the constructor.
SentRef ref_of(db::Statement& st) {
  SentRef r;
  r.send_result_id = st.get_int(0);
  r.destination = st.is_null(1) ? std::string() : st.get_text(1);
  r.method = st.is_null(2) ? std::string() : st.get_text(2);
  r.subject = st.is_null(3) ? std::string() : st.get_text(3);
  r.message_id = st.is_null(4) ? std::string() : st.get_text(4);
  if (!st.is_null(5)) r.company_id = st.get_int(5);
  if (!st.is_null(6)) r.campaign_id = st.get_int(6);
  if (!st.is_null(7)) r.target_id = st.get_int(7);
  return r;
}

}  // namespace

SendIndex::SendIndex(models::Session& s, int days) {
  const std::string since = clock::db_time(clock::utcnow() - std::chrono::hours(24 * days));
  // Newest first, so each address list starts with the latest send, and try_emplace below keeps
  // the latest send for each domain.
  auto st = s.prepare(std::string(SELECT_SENDS) + "AND sr.sent_at >= ? ORDER BY sr.id DESC");
  st.bind(1, since);
  while (st.step()) {
    SentRef r = ref_of(st);
    if (r.method == "email") {
      // Keys are trimmed and lower-cased, the same normalisation sends_to applies to its argument.
      const std::string to = text::lower(text::trim(r.destination));
      if (!to.empty()) by_address_[to].push_back(r);
    }
    // The company's domain: where it was written to, and its website.
    for (const std::string& source : {r.method == "email" ? r.destination : std::string(),
                                      st.is_null(8) ? std::string() : st.get_text(8),
                                      st.is_null(9) ? std::string() : st.get_text(9)}) {
      if (source.empty()) continue;
      const std::string d = safety::registrable_domain_of(source);
      // One send can be filed under up to three domains: the address written to, the company's
      // domain and its website.
      if (!d.empty()) by_domain_.try_emplace(d, r);
    }
  }
}

const std::vector<SentRef>* SendIndex::to_address(const std::string& a) const {
  auto it = by_address_.find(a);
  return it == by_address_.end() ? nullptr : &it->second;
}

const SentRef* SendIndex::to_domain(const std::string& d) const {
  auto it = by_domain_.find(d);
  return it == by_domain_.end() ? nullptr : &it->second;
}

std::optional<SentRef> DatabaseSent::by_message_id(const std::string& message_id) {
  // This query is not limited to the index's day window.
  auto st = s_.prepare(std::string(SELECT_SENDS) + "AND sr.message_id = ? ORDER BY sr.id DESC LIMIT 1");
  st.bind(1, message_id);
  if (!st.step()) return std::nullopt;
  return ref_of(st);
}

std::vector<SentRef> DatabaseSent::sends_to(const std::string& address) {
  const auto* v = index_.to_address(text::lower(text::trim(address)));
  return v ? *v : std::vector<SentRef>{};
}

std::optional<SentRef> DatabaseSent::latest_to_domain(const std::string& registrable_domain) {
  // The domain is looked up exactly as given, so the caller must pass it already reduced to its
  // registrable form.
  const auto* r = index_.to_domain(registrable_domain);
  return r ? std::optional<SentRef>(*r) : std::nullopt;
}

}  // namespace voramo::inbox
