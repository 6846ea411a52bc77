// A second opinion on a reply the rules could not settle, from the chat-completions API when
// it is configured. It may class a reply the rules left open; it never takes back an opt-out or
// a bounce the rules found (those replies are never sent to it).
#pragma once
#include <optional>
#include <string>

#include "app/base/reply_class.h"

namespace voramo::inbox {

struct Opinion {
  replies::ReplyClass reply_class = replies::ReplyClass::Other;
  bool sure = true;
};

// Whether a chat API key is configured.
bool second_opinion_available();
// The model's reading of the reply; nullopt when the call fails or the answer is unreadable.
std::optional<Opinion> second_opinion(const std::string& subject, const std::string& fresh);

}  // namespace voramo::inbox
