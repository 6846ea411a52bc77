// What a reply to one of our sends says, as a stable code beside its Japanese label. The mailbox
// check writes the codes, the screens filter and count by them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::replies {

enum class ReplyClass { Interested, NotInterested, OptOut, OutOfOffice, Bounce, Other };

// All classes in the order the screens list them, interested first.
const std::vector<ReplyClass>& all_classes();
const char* to_code(ReplyClass c);  // "interested", "not_interested", "opt_out", "out_of_office", "bounce", "other"
const char* to_text(ReplyClass c);  // 関心あり, 不要, 配信停止, 不在, 宛先不明, その他
std::optional<ReplyClass> from_code(std::string_view code);
// The label of a stored code; the code itself when unknown.
std::string label_of(std::string_view code);

// The mark of a reply the rules could not settle: it may ask us to stop.
inline constexpr const char* REVIEW_LABEL = "要確認";

// Whether a person wrote it (replies that count toward the reply rate): not a bounce and not an
// automatic out-of-office answer.
bool is_personal(ReplyClass c);

}  // namespace voramo::replies
