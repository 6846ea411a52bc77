// What a person wrote in a reply, read by rules: whether it asks us to stop (as people really
// write it: polite or blunt, full- or half-width, kana or kanji), what it says about our offer,
// and when an out-of-office reply says its writer is back. Text is normalised (NFKC, lower
// case, katakana as hiragana, no white space) before any phrase is matched, so one pattern
// covers every written form; the patterns are normalised the same way when compiled.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app/base/reply_class.h"

namespace voramo::inbox {

// NFKC, Unicode lower case, katakana as hiragana, white space removed; a blank line (a
// paragraph break) becomes "。" so sentences stay apart.
std::string fold(std::string_view text);

// White space runs as one blank, none at the ends.
std::string collapse_spaces(std::string_view text);

// The text a person wrote in a reply: the body before the quoted original or the signature
// separator, blank runs collapsed.
std::string fresh_text(const std::string& body);

enum class OptOutLevel { None, Unsure, Yes };
struct OptOutFinding {
  OptOutLevel level = OptOutLevel::None;
  std::string phrase;  // what matched, as folded text
};
// Whether the subject or the fresh text asks us to stop sending. Unsure: it may (a terse "不要で
// す。", "迷惑です"), a person should decide. Notices about how to stop (our own footer, a
// newsletter's), refusals of phone calls only, declined offers and redirects are None.
OptOutFinding find_opt_out(const std::string& subject, const std::string& fresh);
// The opt-out phrase found (the Yes level only), or nullopt.
std::optional<std::string> opt_out_phrase(const std::string& subject, const std::string& fresh);

struct TextClass {
  replies::ReplyClass reply_class = replies::ReplyClass::Other;
  std::string phrase;  // what decided it, as folded text; empty for Other
};
// Interested, not interested or other, from the subject and the fresh text (opt-outs and
// out-of-office replies are decided elsewhere).
TextClass classify_text(const std::string& subject, const std::string& fresh);

// Whether the text reads as an out-of-office notice (不在にしております, 休暇, out of office...).
bool says_out_of_office(const std::string& subject, const std::string& fresh);

// The day the writer of an out-of-office reply is back ("YYYY-MM-DD"): a date followed by
// より出社 / から戻り / back on, or the day after a date followed by まで不在 / until. The year,
// when not written, is the mail's year (the next one when the date would lie long before the
// mail). `mail_date` is the stored UTC time of the mail, empty when unknown.
std::optional<std::string> return_date(const std::string& text, const std::string& mail_date);

}  // namespace voramo::inbox
