/*
 * Builds a sales-message preview for one stored company. The company is read in a short session,
 * the sender profile is checked for missing required fields, and the generator writes the message.
 * An audit entry naming the generator is then committed in a new session. The reply puts the
 * company's dict beside every key of the generated message.
 */
#include "app/api/messages.h"

#include "app/messages/generator.h"
#include "app/api/company_json.h"
#include "app/base/models.h"
#include "platform/text.h"

namespace voramo::api {

Reply generate_message(Request& r) {
  const long long company_id = r.body["company_id"].get<long long>();
  std::optional<models::Company> company;
  {
    // Read and let go: the AI writer may take minutes, no transaction stays open meanwhile.
    auto s = models::session_scope();
    company = models::get<models::Company>(s, company_id);
  }
  // An unknown company answers 404 before the sender profile is read.
  if (!company) _err(404, "企業が見つかりません");

  const auto profile = generator::SenderProfile::from_dict(r.body["sender_profile"]);
  const auto missing = profile.missing_required();
  // Every missing required field is named in one 400 message, joined with the Japanese comma.
  if (!missing.empty()) _err(400, "営業文生成設定が不足しています: " + text::join(missing, "、"));

  std::optional<long long> max_chars;
  // max_chars is passed only when the body holds an integer; an absent or null value leaves it
  // empty.
  if (r.body["max_chars"].is_number_integer()) max_chars = r.body["max_chars"].get<long long>();
  generator::GeneratedMessage msg;
  try {
    msg = generator::generate(*company, profile, r.body["channel"].get<std::string>(), max_chars,
                              r.body["prefer"].get<std::string>());
  } catch (const InvalidArgument& e) {
    // An InvalidArgument from the generator becomes a 400 carrying its message.
    _err(400, e.what());
  }

  // A new session is opened because the first one was closed before generation.
  auto s = models::session_scope();
  Json detail = Json::object();
  detail["company_id"] = company_id;
  detail["generator"] = msg.generator;
  models::audit(s, "message.generate", detail);
  s.commit();

  Json out = Json::object();
  out["company"] = company_dict(*company);
  const Json message = msg.as_dict();
  // Message keys are copied beside "company", so a message key named company would replace it.
  for (const auto& [key, value] : message.items()) out[key] = value;
  return Reply::json(out);
}

}  // namespace voramo::api
