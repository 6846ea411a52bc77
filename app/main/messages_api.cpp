/*
 * Defines the request schema of the message preview and its handler. The body is validated against
 * GenerateRequest before generate_message runs, so the handler reads company_id, channel and
 * prefer without checking them again. The handler reads the company in a short session, generates
 * the text outside any transaction, then audits in a second session. The reply is the company
 * merged with the message fields.
 */
#include "app/main/messages_api.h"

#include "app/generator.h"
#include "app/main/company_json.h"
#include "app/models.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

schema::Field choice(std::string name, std::string fallback, std::vector<std::string> allowed, std::string message) {
  schema::Field f = schema::text(std::move(name), std::move(fallback));
  // Only an exact string match from `allowed` passes, so channel "Email" or "fax" adds `message`
  // at the field's location.
  f.check = [allowed = std::move(allowed), message = std::move(message)](Json& v, const Json& loc,
                                                                         schema::Faults& faults) {
    for (const auto& a : allowed)
      if (v.get_ref<const std::string&>() == a) return;
    faults.add(loc, message);
  };
  return f;
}

schema::Field profile_field() {
  schema::Field f = schema::required(schema::object("sender_profile", Json::object(), "営業文生成設定"));
  static const char* const keys[] = {
      "sender_name", "sender_email", "company_name", "department", "title", "phone", "company_url", "service_name",
      "service_summary", "strengths", "benefits", "track_record", "target_customers", "problems_solved", "cta",
      "signature", "banned_expressions", "required_expressions", "tone", "length", "personalization",
      "unsubscribe_note"};
  f.check = [](Json& v, const Json& loc, schema::Faults& faults) {
    for (const char* key : keys) {
      auto it = v.find(key);
      // Absent, null and string members pass. A number or list under a known key is a string_type
      // fault at loc plus that key. Keys outside the list are not checked at all.
      if (it == v.end() || it->is_null() || it->is_string()) continue;
      Json member_loc = loc;
      member_loc.push_back(key);
      faults.add(member_loc, "文字列で指定してください", "string_type");
    }
  };
  return f;
}

}  // namespace

const schema::Schema GenerateRequest{
    "GenerateRequest",
    {
        schema::required(schema::integer("company_id", nullptr)),
        profile_field(),
        choice("channel", "email", {"email", "form"}, "channel は email か form を指定してください"),
        schema::nullable(schema::integer("max_chars", nullptr, 100, 2000)),
        choice("prefer", "auto", {"auto", "template"}, "prefer は auto か template を指定してください"),
    },
    "営業文プレビューの条件",
    {},
};

Reply generate_message(Request& r) {
  const long long company_id = r.body["company_id"].get<long long>();
  std::optional<models::Company> company;
  {
    // Read and let go: the AI writer may take minutes, no transaction stays open meanwhile.
    auto s = models::session_scope();
    company = models::get<models::Company>(s, company_id);
  }
  if (!company) _err(404, "企業が見つかりません");

  const auto profile = generator::SenderProfile::from_dict(r.body["sender_profile"]);
  // The preview stops with a 400 that names every item missing_required reports, joined by the
  // Japanese comma.
  const auto missing = profile.missing_required();
  if (!missing.empty()) _err(400, "営業文生成設定が不足しています: " + text::join(missing, "、"));

  std::optional<long long> max_chars;
  // max_chars is nullable in the schema; a null leaves it unset rather than passing zero.
  if (r.body["max_chars"].is_number_integer()) max_chars = r.body["max_chars"].get<long long>();
  generator::GeneratedMessage msg;
  try {
    // An InvalidArgument from the generator, such as an unset API key, becomes a 400 with its
    // text. Other errors propagate.
    msg = generator::generate(*company, profile, r.body["channel"].get<std::string>(), max_chars,
                              r.body["prefer"].get<std::string>());
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }

  auto s = models::session_scope();
  Json detail = Json::object();
  detail["company_id"] = company_id;
  detail["generator"] = msg.generator;
  models::audit(s, "message.generate", detail);
  s.commit();

  Json out = Json::object();
  out["company"] = company_dict(*company);
  const Json message = msg.as_dict();
  for (const auto& [key, value] : message.items()) out[key] = value;
  return Reply::json(out);
}

}  // namespace voramo::api
