// Sales messages for one company: the template message, the sanitizing of
// spam-like and banned wording, length control, and the AI-written message with its fallback.
//
// Everything here is stateless and may be called from several threads at once. Lengths are
// counted in code points.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/models.h"
#include "app/messages/profile.h"
#include "platform/json.h"

namespace voramo::generator {

struct LengthBounds {
  long long lower, upper;
};

// Length name to bounds in characters, in the order shown to the user.
extern const std::vector<std::pair<std::string, LengthBounds>> LENGTH_GUIDE;
extern const std::vector<std::string> BANNED_PHRASES;
// Tone name to the guidance sentence given to the AI writer.
extern const std::vector<std::pair<std::string, std::string>> TONE_GUIDE;
extern const std::vector<std::string> _PREDICATE_END;
inline constexpr int _KEEP_TAIL_BLOCKS = 3;

// Bounds of a length name; unknown names use "標準".
LengthBounds length_bounds(std::string_view length);
// Guidance of a tone, empty for an unknown tone.
std::string tone_guidance(std::string_view tone);

GeneratedMessage generate_template(const models::Company& c, const SenderProfile& p, const std::string& channel = "email",
                                   std::optional<long long> max_chars = std::nullopt);

// The one entry point for any message. Throws InvalidArgument for a profile missing required
// fields; every failure of the AI path ends in the template message with a warning.
GeneratedMessage generate(const models::Company& c, const SenderProfile& p, const std::string& channel = "email",
                          std::optional<long long> max_chars = std::nullopt, const std::string& prefer = "auto");

// Writes the message through the chat-completions API; throws on any problem (the error's kind
// names the failure).
GeneratedMessage generate_openai(const models::Company& c, const SenderProfile& p, const std::string& channel = "email",
                                 std::optional<long long> max_chars = std::nullopt);

// ---- helpers shared by both writers ------------------------------------------------------------

Json _company_facts(const models::Company& c);
std::pair<std::string, std::vector<std::string>> _sanitize(std::string_view text, const SenderProfile& p);
std::string _signature_block(const SenderProfile& p);
std::string _unsubscribe_block(const SenderProfile& p);
// The opt-out for a channel: a form's names the sender's address instead of "本メール".
std::string _unsubscribe_block(const SenderProfile& p, const std::string& channel);
// Like _as_sentence, but an entry ending in a plain verb or adjective form takes `plain_pattern`.
std::string _fitted(std::string_view entry, std::string_view noun_pattern, std::string_view plain_pattern);
std::string _shrink(const std::string& body, long long limit);
// An entry that is already a sentence is kept (with "。" added when needed); a phrase goes into
// the pattern's "{}".
std::string _as_sentence(std::string_view entry, std::string_view pattern);

}  // namespace voramo::generator
