// The writer's two records: the sender profile every message is written from, and a message
// as written (subjects, body, the facts it used and its warnings).
#pragma once
#include <string>
#include <vector>

#include "platform/json.h"

namespace voramo::generator {

struct SenderProfile {
  std::string sender_name, sender_email, company_name, department, title, phone, company_url, service_name,
      service_summary, strengths, benefits, track_record, target_customers, problems_solved, cta, signature,
      banned_expressions, required_expressions;
  std::string tone = "丁寧";
  std::string length = "標準";
  std::string personalization = "中";
  std::string unsubscribe_note;
  std::string sender_address;  // postal address, part of the disclosure every sales mail carries
  std::string display_name;    // how the records name this desktop's user (optional; never in a message)

  // Unknown keys are ignored, null reads as empty text, absent keys keep their defaults.
  static SenderProfile from_dict(const Json& d);
  Json as_dict() const;
  // Japanese labels of the empty required fields, in their fixed order.
  std::vector<std::string> missing_required() const;
};

struct GeneratedMessage {
  std::vector<std::string> subjects;
  std::string subject;
  std::string body;
  std::string generator = "template";
  Json evidence = Json::array();  // fact records {"項目", "値", "出典"}
  std::vector<std::string> warnings;
  long long char_count = 0;

  Json as_dict() const;
};

}  // namespace voramo::generator
