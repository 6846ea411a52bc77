/*
 * Maps each reply class to its stored code and its Japanese label, and maps a code back to its
 * class. from_code walks all_classes and compares each entry's to_code, so only classes listed
 * there can be read back from storage.
 */
#include "app/base/reply_class.h"

namespace voramo::replies {

const std::vector<ReplyClass>& all_classes() {
  static const std::vector<ReplyClass> v = {ReplyClass::Interested, ReplyClass::NotInterested, ReplyClass::OptOut,
                                            ReplyClass::OutOfOffice, ReplyClass::Bounce,       ReplyClass::Other};
  return v;
}

const char* to_code(ReplyClass c) {
  switch (c) {
    case ReplyClass::Interested: return "interested";
    case ReplyClass::NotInterested: return "not_interested";
    case ReplyClass::OptOut: return "opt_out";
    case ReplyClass::OutOfOffice: return "out_of_office";
    case ReplyClass::Bounce: return "bounce";
    case ReplyClass::Other: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then reads as
  // "other".
  return "other";
}

const char* to_text(ReplyClass c) {
  switch (c) {
    case ReplyClass::Interested: return "関心あり";
    case ReplyClass::NotInterested: return "不要";
    case ReplyClass::OptOut: return "配信停止";
    case ReplyClass::OutOfOffice: return "不在";
    case ReplyClass::Bounce: return "宛先不明";
    case ReplyClass::Other: return "その他";
  }
  return "その他";
}

std::optional<ReplyClass> from_code(std::string_view code) {
  for (ReplyClass c : all_classes())
    if (code == to_code(c)) return c;
  return std::nullopt;
}

std::string label_of(std::string_view code) {
  if (auto c = from_code(code)) return to_text(*c);
  // An unknown code comes back unchanged, so "spam" shows as "spam" and an empty code gives an
  // empty label.
  return std::string(code);
}

// Everything except these two counts as personal, including opt-out and other.
bool is_personal(ReplyClass c) { return c != ReplyClass::Bounce && c != ReplyClass::OutOfOffice; }

}  // namespace voramo::replies
