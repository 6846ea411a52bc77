/*
 * Request schemas for the search, CSV import, message, campaign, approval, execution, suppression,
 * single-send and SMTP test endpoints. They are built from validation field helpers with defaults,
 * bounds and choices. Checks attached with validation::checked record faults at the field's
 * location, so one request can report several faults. Choices come from refdata where it has them.
 * resolved_prefectures reads a search request's body and gives the prefecture list it targets.
 */
#include "app/api/requests.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/rules/limits.h"
#include "app/base/refdata.h"
#include "platform/text.h"

namespace voramo::requests {

using validation::Faults;
using validation::Field;
using validation::Type;

namespace {

// Refuses the texts of a list that `known` does not accept, all named in request order.
Field members_of(Field f, bool (*known)(std::string_view), std::string prefix) {
  // Items that are not strings are skipped. All unknown texts go into one fault: with x and y
  // unknown, ["a","x","y"] gives the prefix followed by "x, y".
  return validation::checked(std::move(f), [known, prefix](Json& v, const Json& loc, Faults& faults) {
    std::vector<std::string> unknown;
    for (const auto& item : v)
      if (item.is_string() && !known(item.get_ref<const std::string&>())) unknown.push_back(item.get<std::string>());
    if (!unknown.empty()) faults.add(loc, prefix + text::join(unknown, ", "));
  });
}

bool known_region(std::string_view r) {
  // Accepted: empty, the whole-country value, or any region for which refdata returns a prefecture
  // list.
  return r.empty() || r == refdata::WHOLE_COUNTRY || refdata::region_prefectures(r) != nullptr;
}

std::vector<std::string> priority_keys() {
  std::vector<std::string> keys;
  for (const auto& p : refdata::SEND_PRIORITIES) keys.push_back(p.key);
  return keys;
}

// The keys are sorted only for the message; the schema's choices keep refdata's order.
std::string priority_message() {
  std::vector<std::string> keys = priority_keys();
  std::sort(keys.begin(), keys.end());
  return "priority は " + text::join(keys, ", ") + " のいずれかです";
}

std::vector<std::string> tone_choices() {
  // An empty tone is accepted beside the refdata tones, though the fault message lists only the
  // refdata tones.
  std::vector<std::string> out{""};
  out.insert(out.end(), refdata::TONES.begin(), refdata::TONES.end());
  return out;
}

// Sender profile members that must be strings whenever they are present.
const char* const SENDER_PROFILE_FIELDS[] = {
    "sender_name", "sender_email", "company_name", "department", "title", "phone", "company_url", "service_name",
    "service_summary", "strengths", "benefits", "track_record", "target_customers", "problems_solved", "cta",
    "signature", "sender_address",
};

void check_sender_profile(Json& v, const Json& loc, Faults& faults) {
  for (const char* name : SENDER_PROFILE_FIELDS) {
    auto it = v.find(name);
    // Absent, string and null members pass. Any other type gets a string_type fault at loc with
    // the member name added, so a loc ending in sender_profile becomes one ending in
    // sender_profile, phone.
    if (it == v.end() || it->is_string() || it->is_null()) continue;
    Json member_loc = loc;
    member_loc.push_back(name);
    faults.add(member_loc, "文字列で指定してください", "string_type");
  }
}

// The campaign's "rate" is read as RateConfig by every send: refuse what it cannot read now
// rather than fail each send later.
void check_rate(Json& v, const Json& loc, Faults& faults) {
  try {
    // The parsed config is thrown away; what matters is whether it parses. Its error message
    // becomes the fault.
    safety::RateConfig::from_dict(v);
  } catch (const InvalidArgument& e) {
    faults.add(loc, e.what());
  }
}

Field send_fields_subject(bool required) {
  // For email the subject is required, 1 to 300 characters long. For forms it is optional text
  // with no length bounds.
  if (required) {
    Field f = validation::required(validation::text("subject", "", "件名"));
    f.min_length = 1;
    f.max_length = 300;
    return f;
  }
  return validation::text("subject", "", "件名（フォームでは任意）");
}

std::vector<Field> send_fields(bool email) {
  Field body = validation::required(validation::text("body", "", "本文"));
  body.min_length = 1;
  // company_id is required with no bounds. dry_run defaults to true, so a send is a dry run unless
  // the body says false.
  return {
      validation::required(validation::integer("company_id", nullptr, std::nullopt, std::nullopt, "送信先企業のID")),
      send_fields_subject(email),
      body,
      validation::boolean("dry_run", true, "true なら実際には送信しない"),
      validation::integer("campaign_id", nullptr, std::nullopt, std::nullopt, "関連するキャンペーンのID"),
      validation::boolean("confirm_duplicate_risk", false,
                          "前回の送信結果が不明な企業へ、2通届く可能性を承知で送ることの確認"),
  };
}

// Both bounds are set, so a call with only min clears any max the field had.
Field with_length(Field f, std::optional<size_t> min, std::optional<size_t> max = std::nullopt) {
  f.min_length = min;
  f.max_length = max;
  return f;
}

}  // namespace

// provider defaults to nta_bulk. The list fields are checked against refdata members. corp_types
// defaults to the business corporation types. limit defaults to 25, with bounds 1 to
// refdata::MAX_RESULTS.
const validation::Schema SearchRequest{
    "SearchRequest",
    {
        validation::text("provider", "nta_bulk", "データ提供元のキー"),
        members_of(validation::list_of("industries", Type::String, Json::array(), "業種"), refdata::is_industry, "未知の業種: "),
        validation::checked(validation::text("region", "", "エリア（空、全国、または地方名）"),
                        [](Json& v, const Json& loc, Faults& faults) {
                          // An unknown region is named in its fault.
                          if (!known_region(v.get_ref<const std::string&>()))
                            faults.add(loc, "未知のエリア: " + v.get<std::string>());
                        }),
        members_of(validation::list_of("prefectures", Type::String, Json::array(), "都道府県（指定するとエリアより優先）"),
                   refdata::is_prefecture, "未知の都道府県: "),
        validation::list_of("cities", Type::String, Json::array(), "市区町村名の一部"),
        validation::text("keyword", "", "商号に含む語"),
        validation::list_of("exclude_keywords", Type::String, Json::array(), "商号に含むと除外する語"),
        members_of(validation::list_of("size_buckets", Type::String, Json::array(), "規模区分のキー"), refdata::is_size_bucket,
                   "未知の規模区分: "),
        validation::integer("employees_min", nullptr, 0, std::nullopt, "従業員数の下限"),
        validation::integer("employees_max", nullptr, 0, std::nullopt, "従業員数の上限"),
        validation::integer("capital_min", nullptr, 0, std::nullopt, "資本金の下限（円）"),
        validation::integer("capital_max", nullptr, 0, std::nullopt, "資本金の上限（円）"),
        validation::integer("founded_from", nullptr, 1800, 2200, "設立年の下限"),
        validation::integer("founded_to", nullptr, 1800, 2200, "設立年の上限"),
        validation::text("listed", "", "上場区分"),
        members_of(validation::list_of("corp_types", Type::String, refdata::BUSINESS_CORP_TYPES, "法人種別コード"),
                   refdata::is_corp_type, "未知の法人種別: "),
        validation::boolean("require_website", false, "Webサイトのある企業のみ"),
        validation::boolean("require_email", false, "メールアドレスのある企業のみ"),
        validation::boolean("require_form", false, "問い合わせフォームのある企業のみ"),
        validation::boolean("require_contact", false, "連絡手段のある企業のみ"),
        validation::boolean("exclude_sent", true, "送信済みの企業を除く"),
        validation::boolean("exclude_duplicates", true, "重複を除く"),
        validation::boolean("include_unknown_info", true, "情報不明の企業も含める"),
        validation::boolean("enrich", true, "公式サイトから連絡先を調べる"),
        validation::integer("limit", 25, 1, refdata::MAX_RESULTS, "取得件数"),
    },
    "企業検索の条件",
    nullptr,
};

// csv_text is required and must have at least one character, with no upper bound.
const validation::Schema CsvImportRequest{
    "CsvImportRequest",
    {with_length(validation::required(validation::text("csv_text", "", "CSVの本文")), 1)},
    "CSVからの企業取り込み",
    nullptr,
};

// sender_profile is required, and its listed members are type-checked. max_chars has no default
// and is bounded 100 to 2000; when absent, the message handler passes no limit. channel and prefer
// each accept one of two values.
const validation::Schema GenerateRequest{
    "GenerateRequest",
    {
        validation::required(validation::integer("company_id", nullptr, std::nullopt, std::nullopt, "企業のID")),
        validation::checked(validation::required(validation::object("sender_profile", Json::object(), "送信者情報")),
                        check_sender_profile),
        validation::one_of(validation::text("channel", "email", "送信経路"), {"email", "form"},
                       "channel は email か form を指定してください"),
        validation::integer("max_chars", nullptr, 100, 2000, "本文の最大文字数"),
        validation::one_of(validation::text("prefer", "auto", "文面の作り方"), {"auto", "template"},
                       "prefer は auto か template を指定してください"),
    },
    "営業文面の作成",
    nullptr,
};

// mode defaults to dry_run. rate is parsed here by check_rate. The priority choices come from
// refdata. dedupe_days defaults to 90, with bounds 0 to 3650.
const validation::Schema CampaignCreate{
    "CampaignCreate",
    {
        with_length(validation::required(validation::text("name", "", "キャンペーン名")), 1, 200),
        validation::list_of("company_ids", Type::Integer, Json::array(), "対象企業のID"),
        validation::one_of(validation::text("mode", "dry_run", "送信モード"), {"dry_run", "approval", "auto"},
                       "mode は dry_run / approval / auto のいずれかです"),
        validation::object("sender_profile", Json::object(), "送信者情報"),
        validation::checked(validation::object("rate", Json::object(), "送信制限"), check_rate),
        validation::one_of(validation::text("priority", "email_first", "送信経路の優先順位"), priority_keys(), priority_message()),
        validation::integer("dedupe_days", 90, 0, 3650, "重複送信を防ぐ日数"),
        validation::integer("form_max_chars", 500, 100, 2000, "フォーム文面の最大文字数"),
        validation::one_of(validation::text("tone", "丁寧", "文面のトーン"), tone_choices(),
                       "tone は " + text::join(refdata::TONES, ", ") + " のいずれかです"),
    },
    "キャンペーンの作成",
    nullptr,
};

// approve false withdraws an approval. approved_by defaults to local-user.
const validation::Schema ApproveRequest{
    "ApproveRequest",
    {
        validation::list_of("target_ids", Type::Integer, Json::array(), "対象のID"),
        validation::boolean("approve", true, "true で承認、false で承認取り消し"),
        validation::text("approved_by", "local-user", "承認者"),
        validation::boolean("confirm_duplicate_risk", false,
                            "前回の送信結果が不明な企業の対象も、2通届く可能性を承知で承認することの確認"),
    },
    "送信対象の承認",
    nullptr,
};

// Both confirmations default to false and empty, and the schema requires no value for them.
const validation::Schema ExecuteRequest{
    "ExecuteRequest",
    {
        validation::boolean("confirm_understood_risks", false, "完全自動送信の警告を理解したことの確認"),
        validation::text("confirm_text", "", "確認の文"),
    },
    "キャンペーンの実行",
    nullptr,
};

// kind is required and must be one of the five listed kinds. value is required, 1 to 500
// characters long.
const validation::Schema SuppressionCreate{
    "SuppressionCreate",
    {
        validation::one_of(validation::required(validation::text("kind", "", "種別")),
                       {"email", "domain", "company", "corporate_number", "keyword"},
                       "kind は email/domain/company/corporate_number/keyword です"),
        with_length(validation::required(validation::text("value", "", "値")), 1, 500),
        validation::text("reason", "", "理由"),
    },
    "送信禁止リストへの登録",
    nullptr,
};

// The email and form schemas differ only in whether the subject is required.
const validation::Schema SendEmailRequest{"SendEmailRequest", send_fields(true), "メールの個別送信", nullptr};

const validation::Schema SendFormRequest{"SendFormRequest", send_fields(false), "問い合わせフォームの個別送信", nullptr};

// to_address needs at least 3 characters, as "a@b" has.
const validation::Schema SmtpTestRequest{
    "SmtpTestRequest",
    {
        with_length(validation::required(validation::text("to_address", "", "テスト送信先")), 3),
        validation::boolean("confirm_owned_address", false, "自分のアドレスであることの確認"),
    },
    "SMTPのテスト送信",
    nullptr,
};

// Explicit prefectures win over the region. A non-empty array gives its string items. Otherwise
// the region's refdata list is used, and a region refdata does not map gives an empty list.
std::vector<std::string> resolved_prefectures(const Json& req) {
  std::vector<std::string> out;
  const Json prefectures = req.value("prefectures", Json::array());
  // An empty array falls through to the region, so [] does not mean no prefectures.
  if (prefectures.is_array() && !prefectures.empty()) {
    for (const auto& p : prefectures)
      if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
  }
  const Json region = req.value("region", Json(""));
  if (region.is_string())
    if (const auto* list = refdata::region_prefectures(region.get_ref<const std::string&>())) return *list;
  return out;
}

}  // namespace voramo::requests
