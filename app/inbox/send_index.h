// Our recent real sends, looked up by the address written to and by the company's registrable
// domain, loaded once per check (a reply is rarely about a send made during the check itself);
// and the SentMail the classification asks, over that index and the database.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/inbox/inbox.h"

namespace voramo::models {
class Session;
}

namespace voramo::inbox {

class SendIndex {
 public:
  // Real sends (success or unknown, not dry runs) of the last `days` days.
  SendIndex(models::Session& s, int days);
  const std::vector<SentRef>* to_address(const std::string& lower_address) const;
  const SentRef* to_domain(const std::string& registrable_domain) const;

 private:
  std::map<std::string, std::vector<SentRef>> by_address_;  // mail sends, newest first
  std::map<std::string, SentRef> by_domain_;                // newest send of any channel
};

class DatabaseSent : public SentMail {
 public:
  DatabaseSent(models::Session& s, const SendIndex& index) : s_(s), index_(index) {}
  std::optional<SentRef> by_message_id(const std::string& message_id) override;
  std::vector<SentRef> sends_to(const std::string& address) override;
  std::optional<SentRef> latest_to_domain(const std::string& registrable_domain) override;

 private:
  models::Session& s_;
  const SendIndex& index_;
};

}  // namespace voramo::inbox
