// The sender disclosure that Japanese law on commercial e-mail asks of every sales mail: the
// sender's name, postal address, a contact for complaints and the address that takes refusals.
// A real mail is never sent without all four; a generated mail always carries them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/messages/profile.h"
#include "platform/json.h"

namespace voramo::disclosure {

// Stable code of the refusal, beside its Japanese text.
inline constexpr const char* REASON_CODE = "profile.incomplete";

struct SenderDisclosure {
  std::string name;     // the sender company and person
  std::string name_key; // the company, else the person: what the body must name
  std::string address;  // postal address
  std::string phone;    // contact for complaints: the telephone number ...
  std::string email;    // ... or the sender's mail address
  std::string optout;   // the mail address that takes refusals

  // Japanese labels of what is missing, in a fixed order.
  std::vector<std::string> missing() const;
};

// From the profile and the mail settings: the refusal address is the one the mail's
// List-Unsubscribe names (reply address, else sender address), else the profile's address.
SenderDisclosure sender_disclosure(const generator::SenderProfile& p);

// The mail address that takes refusals: the explicit one, else the reply address, else the
// sender address; the first that is a whole address (local part and domain). Empty when none is.
std::string unsubscribe_address(const std::optional<std::string>& explicit_mailto = std::nullopt);

// "送信者表示が不足しているため送信できません: 住所、…" for a real send.
std::string refusal_text(const std::vector<std::string>& missing);
// The warning of a dry run or a preview with the same gaps.
std::string warning_text(const std::vector<std::string>& missing);

struct Ensured {
  std::string body;
  std::vector<std::string> appended;  // labels of the lines that were added
};

// The body with the disclosure lines it lacks appended to its last block (nothing for a value that is
// itself missing). A body that already shows every value comes back unchanged.
Ensured ensure_lines(const std::string& body, const SenderDisclosure& d);

// For mails: appends what the message lacks (with a warning when `warn_appended`: a text the
// program did not lay out itself) and warns about what the profile cannot supply. Forms are
// left alone.
void complete_message(generator::GeneratedMessage& msg, const generator::SenderProfile& p, const std::string& channel,
                      bool warn_appended);

// A campaign keeps the profile of its creation; an address entered later in the current
// profile fills an empty one, so older campaigns need not be made again.
generator::SenderProfile with_current_address(generator::SenderProfile p, const Json& current_profile);

}  // namespace voramo::disclosure
