/*
 * Reads and writes the sender profile as a JSON object through one table of member pointers, so
 * from_dict and as_dict cover the same keys in the same order. It also reports which required
 * fields are blank. GeneratedMessage::as_dict writes its fields under fixed keys.
 */
#include "app/messages/profile.h"

#include <utility>

#include "platform/text.h"

namespace voramo::generator {

namespace {

// Each profile field once: its key and where it lives; the order is the order of as_dict.
using Member = std::string SenderProfile::*;
// A function-local static builds the table once, on first use. A string field added to
// SenderProfile without an entry here is neither read nor written.
const std::vector<std::pair<const char*, Member>>& profile_members() {
  static const std::vector<std::pair<const char*, Member>> members = {
      {"sender_name", &SenderProfile::sender_name},
      {"sender_email", &SenderProfile::sender_email},
      {"company_name", &SenderProfile::company_name},
      {"department", &SenderProfile::department},
      {"title", &SenderProfile::title},
      {"phone", &SenderProfile::phone},
      {"company_url", &SenderProfile::company_url},
      {"service_name", &SenderProfile::service_name},
      {"service_summary", &SenderProfile::service_summary},
      {"strengths", &SenderProfile::strengths},
      {"benefits", &SenderProfile::benefits},
      {"track_record", &SenderProfile::track_record},
      {"target_customers", &SenderProfile::target_customers},
      {"problems_solved", &SenderProfile::problems_solved},
      {"cta", &SenderProfile::cta},
      {"signature", &SenderProfile::signature},
      {"banned_expressions", &SenderProfile::banned_expressions},
      {"required_expressions", &SenderProfile::required_expressions},
      {"tone", &SenderProfile::tone},
      {"length", &SenderProfile::length},
      {"personalization", &SenderProfile::personalization},
      {"unsubscribe_note", &SenderProfile::unsubscribe_note},
      {"sender_address", &SenderProfile::sender_address},
      {"display_name", &SenderProfile::display_name},
  };
  return members;
}

// Non-string values are kept as text: booleans become "True" or "False", and numbers and nested
// values become their JSON text, so 3 becomes "3".
std::string as_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json::dumps(v);
}

}  // namespace

SenderProfile SenderProfile::from_dict(const Json& d) {
  SenderProfile p;
  // Any value other than an object yields a profile with only its defaults.
  if (!d.is_object()) return p;
  for (const auto& [key, member] : profile_members()) {
    auto it = d.find(key);
    // Absent keys keep the struct's defaults; for example, tone stays "丁寧".
    if (it != d.end()) p.*member = as_text(*it);
  }
  return p;
}

Json SenderProfile::as_dict() const {
  Json out = Json::object();
  // Every key in the table is written, empty values included.
  for (const auto& [key, member] : profile_members()) out[key] = this->*member;
  return out;
}

std::vector<std::string> SenderProfile::missing_required() const {
  // The labels are returned in this order.
  static const std::vector<std::pair<Member, const char*>> required = {
      {&SenderProfile::sender_name, "送信者名"},      {&SenderProfile::sender_email, "送信者メール"},
      {&SenderProfile::company_name, "会社名"},       {&SenderProfile::service_name, "サービス名"},
      {&SenderProfile::service_summary, "サービス概要"}, {&SenderProfile::cta, "CTA"},
  };
  std::vector<std::string> out;
  // A field of blanks only would give the same broken sentence as an empty one.
  for (const auto& [member, label] : required)
    if (text::trim(this->*member).empty()) out.emplace_back(label);
  return out;
}

Json GeneratedMessage::as_dict() const {
  Json out = Json::object();
  out["subjects"] = subjects;
  out["subject"] = subject;
  out["body"] = body;
  out["generator"] = generator;
  out["evidence"] = evidence;
  out["warnings"] = warnings;
  out["char_count"] = char_count;
  return out;
}

}  // namespace voramo::generator
