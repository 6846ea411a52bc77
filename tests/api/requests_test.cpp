/*
 * Checks the request schemas declared in app/api/requests, calling each one's validate directly
 * without a server. A body that passes comes back with every absent member filled by its default
 * and unknown members dropped. A body that fails throws a ValidationError that carries all of its
 * faults at once. The faults helper flattens those entries into "member: message" strings so each
 * table case can compare the whole list in one assertion. The last test also reads the OpenAPI
 * document built from the same declaration.
 */
#include "app/api/requests.h"

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "platform/text.h"

using namespace voramo;
using namespace voramo::requests;

namespace {

// The faults of a refused body as "member: message" (nested members joined by "."), in order;
// empty when the body is accepted.
std::vector<std::string> faults(const validation::Schema& schema, const char* body) {
  // validate either returns the filled-in body or throws one ValidationError holding every fault,
  // so an empty vector here means the body was accepted.
  try {
    schema.validate(Json::parse(body));
    return {};
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& entry : e.entries()) {
      std::vector<std::string> loc;
      // Starting at index 1 drops the first element of each loc path, which is the same for every
      // fault. A top-level fault has no further parts and yields an empty path, hence ": JSON
      // オブジェクトで指定してください" for an array body. Array positions are numbers, dumped as text, so the
      // second item of company_ids reads "company_ids.1".
      for (size_t i = 1; i < entry["loc"].size(); ++i) {
        const Json& part = entry["loc"][i];
        loc.push_back(part.is_string() ? part.get<std::string>() : json::dumps(part));
      }
      out.push_back(text::join(loc, ".") + ": " + entry["msg"].get<std::string>());
    }
    return out;
  }
}

using Faults = std::vector<std::string>;

}  // namespace

TEST(Schemas, SearchRequestDefaults) {
  // The unknown member is not in the expected object, so the schema drops what it does not declare
  // instead of refusing it.
  const Json v = SearchRequest.validate(Json::parse(R"({"unknown_member": 1})"));
  const Json expected = Json::parse(R"({
    "provider": "nta_bulk", "industries": [], "region": "", "prefectures": [], "cities": [], "keyword": "",
    "exclude_keywords": [], "size_buckets": [], "employees_min": null, "employees_max": null,
    "capital_min": null, "capital_max": null, "founded_from": null, "founded_to": null, "listed": "",
    "corp_types": ["301", "302", "303", "304", "305", "399"], "require_website": false, "require_email": false,
    "require_form": false, "require_contact": false, "exclude_sent": true, "exclude_duplicates": true,
    "include_unknown_info": true, "enrich": true, "limit": 25})");
  EXPECT_EQ(v, expected);
  // Member order is the declaration order (the stored search parameters rely on it).
  EXPECT_EQ(json::dumps(v), json::dumps(expected));
  // With no region and no prefectures the resolved list is empty.
  EXPECT_EQ(resolved_prefectures(v), std::vector<std::string>{});
}

TEST(Schemas, SearchRequestRefusalsAllAtOnceInMemberOrder) {
  // Each case pairs a body with its full fault list. Both ends of the limit range (1 and 500)
  // pass. A null limit counts as a type fault, not as an absent member. An empty corp_types list
  // is accepted as given.
  const struct {
    const char* body;
    Faults expected;
  } cases[] = {
      {R"({"limit": 1})", {}},
      {R"({"limit": 500})", {}},
      {R"({"limit": 0})", {"limit: 1 以上で指定してください"}},
      {R"({"limit": 501})", {"limit: 500 以下で指定してください"}},
      {R"({"limit": null})", {"limit: 整数で指定してください"}},
      {R"({"founded_from": 1800, "founded_to": 2200, "employees_min": null})", {}},
      {R"({"founded_from": 1799})", {"founded_from: 1800 以上で指定してください"}},
      {R"({"capital_min": -1})", {"capital_min: 0 以上で指定してください"}},
      {R"({"prefectures": ["東京都", "トウキョウ", "大阪"]})", {"prefectures: 未知の都道府県: トウキョウ, 大阪"}},
      {R"({"region": "全国"})", {}},
      {R"({"region": "関西"})", {"region: 未知のエリア: 関西"}},
      {R"({"industries": ["製造", "宇宙"], "size_buckets": ["huge"], "corp_types": ["301", "999"]})",
       {"industries: 未知の業種: 宇宙", "size_buckets: 未知の規模区分: huge", "corp_types: 未知の法人種別: 999"}},
      {R"({"corp_types": []})", {}},
      // Several faults, reported together in member order (not body order).
      {R"({"limit": 0, "region": "関西", "prefectures": ["x"], "require_email": "maybe"})",
       {"region: 未知のエリア: 関西", "prefectures: 未知の都道府県: x", "require_email: true または false で指定してください",
        "limit: 1 以上で指定してください"}},
      {R"({"prefectures": "東京都"})", {"prefectures: リストで指定してください"}},
      {R"([1])", {": JSON オブジェクトで指定してください"}},
  };
  // The body is streamed with a failure so the failing case can be told apart in the table.
  for (const auto& c : cases) EXPECT_EQ(faults(SearchRequest, c.body), c.expected) << c.body;
}

TEST(Schemas, ResolvedPrefectures) {
  // An explicit prefecture list takes the place of the region's prefectures, and 全国 resolves to an
  // empty list. A region whose name is a prefecture resolves to that single prefecture.
  const struct {
    const char* body;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"region": "全国"})", {}},
      {R"({"region": "四国"})", {"徳島県", "香川県", "愛媛県", "高知県"}},
      {R"({"region": "四国", "prefectures": ["北海道"]})", {"北海道"}},
      {R"({"region": "北海道"})", {"北海道"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved_prefectures(SearchRequest.validate(Json::parse(c.body))), c.expected) << c.body;
}

TEST(Schemas, OtherBodiesDefaultsAndRefusals) {
  // Shared by the priority case below; the message lists the five accepted values in this order.
  const std::string sorted_priorities =
      "priority: priority は email_first, email_only, form_first, form_only, manual のいずれかです";
  // schema is held by reference because the validation::Schema objects are declared once in
  // requests. Nested members such as sender_profile.cta are reported with a dotted path. Extra
  // members inside sender_profile, a null max_chars and a daily_limit given as the string "20" all
  // pass.
  const struct {
    const validation::Schema& schema;
    const char* body;
    Faults expected;
  } cases[] = {
      {CsvImportRequest, R"({"csv_text": "a"})", {}},
      {CsvImportRequest, R"({"csv_text": ""})", {"csv_text: 1 文字以上で指定してください"}},
      {CsvImportRequest, R"({})", {"csv_text: 必須項目です"}},

      {GenerateRequest, R"({"company_id": 1, "sender_profile": {"sender_name": "山田", "extra": 1}})", {}},
      {GenerateRequest, R"({})", {"company_id: 必須項目です", "sender_profile: 必須項目です"}},
      {GenerateRequest, R"({"company_id": 1, "sender_profile": {"cta": 5}, "channel": "fax", "max_chars": 99, "prefer": "ai"})",
       {"sender_profile.cta: 文字列で指定してください", "channel: channel は email か form を指定してください",
        "max_chars: 100 以上で指定してください", "prefer: prefer は auto か template を指定してください"}},
      {GenerateRequest, R"({"company_id": 1, "sender_profile": {}, "max_chars": null})", {}},

      {CampaignCreate, R"({"name": "春の案内", "tone": "", "junk": true})", {}},
      {CampaignCreate, R"({"name": "x", "priority": "email"})", {sorted_priorities}},
      {CampaignCreate, R"({"name": "", "mode": "fast", "dedupe_days": 3651, "form_max_chars": 99, "tone": "強気"})",
       {"name: 1 文字以上で指定してください", "mode: mode は dry_run / approval / auto のいずれかです",
        "dedupe_days: 3650 以下で指定してください", "form_max_chars: 100 以上で指定してください",
        "tone: tone は 丁寧, 簡潔, 親しみやすい, 経営者向け, 担当者向け, 課題提起型, 事例紹介型 のいずれかです"}},
      {CampaignCreate, R"({"name": "x", "company_ids": [1, "a"]})", {"company_ids.1: 整数で指定してください"}},
      {CampaignCreate, R"({"name": "x", "rate": {"working_hours": [9]}})",
       {"rate: 稼働時間帯（working_hours）は [開始時, 終了時] の2つの整数で指定してください"}},
      {CampaignCreate, R"({"name": "x", "rate": {"daily_limit": "20", "working_days": [0, 1]}})", {}},

      {ApproveRequest, R"({})", {}},
      {ExecuteRequest, R"({"confirm_understood_risks": true})", {}},

      {SuppressionCreate, R"({"kind": "domain", "value": "beta.jp"})", {}},
      {SuppressionCreate, R"({"kind": "phone", "value": ""})",
       {"kind: kind は email/domain/company/corporate_number/keyword です", "value: 1 文字以上で指定してください"}},

      {SendEmailRequest, R"({"company_id": 1, "subject": "件名", "body": "本文"})", {}},
      {SendEmailRequest, R"({"company_id": 1, "body": "本文"})", {"subject: 必須項目です"}},
      {SendFormRequest, R"({"company_id": 1, "body": "本文"})", {}},
      {SendFormRequest, R"({"company_id": 1, "body": ""})", {"body: 1 文字以上で指定してください"}},

      {SmtpTestRequest, R"({"to_address": "a@b"})", {}},
      {SmtpTestRequest, R"({"to_address": "ab"})", {"to_address: 3 文字以上で指定してください"}},
  };
  // The schema's name goes into the failure message, since bodies repeat across schemas.
  for (const auto& c : cases) EXPECT_EQ(faults(c.schema, c.body), c.expected) << c.schema.name << " " << c.body;
}

TEST(Schemas, DefaultsOfTheSmallerBodies) {
  // A body with only the required members shows every default the schema fills in, such as mode
  // dry_run, dedupe_days 90 and tone 丁寧.
  EXPECT_EQ(CampaignCreate.validate(Json{{"name", "x"}}), Json::parse(R"({"name": "x", "company_ids": [],
      "mode": "dry_run", "sender_profile": {}, "rate": {}, "priority": "email_first", "dedupe_days": 90,
      "form_max_chars": 500, "tone": "丁寧"})"));
  EXPECT_EQ(GenerateRequest.validate(Json{{"company_id", 3}, {"sender_profile", Json::object()}}),
            Json::parse(R"({"company_id": 3, "sender_profile": {}, "channel": "email", "max_chars": null, "prefer": "auto"})"));
  EXPECT_EQ(ApproveRequest.validate(Json::object()),
            Json::parse(R"({"target_ids": [], "approve": true, "approved_by": "local-user", "confirm_duplicate_risk": false})"));
  EXPECT_EQ(ExecuteRequest.validate(Json::object()), Json::parse(R"({"confirm_understood_risks": false, "confirm_text": ""})"));
  EXPECT_EQ(SendFormRequest.validate(Json{{"company_id", 1}, {"body", "b"}}),
            Json::parse(R"({"company_id": 1, "subject": "", "body": "b", "dry_run": true, "campaign_id": null,
                        "confirm_duplicate_risk": false})"));
  EXPECT_EQ(SmtpTestRequest.validate(Json{{"to_address", "me@x.jp"}}),
            Json::parse(R"({"to_address": "me@x.jp", "confirm_owned_address": false})"));
  EXPECT_EQ(SuppressionCreate.validate(Json{{"kind", "email"}, {"value", "a@b.jp"}})["reason"], "");
  // The same declaration documents the body.
  const Json doc = CampaignCreate.openapi();
  EXPECT_EQ(doc["required"], Json::array({"name"}));
  EXPECT_EQ(doc["properties"]["dedupe_days"]["maximum"], 3650);
  EXPECT_EQ(doc["properties"]["priority"]["enum"].size(), 5u);
}
