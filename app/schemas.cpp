/*
 * Declares the request schemas the API validates bodies against. Each field carries a default,
 * optional bounds and a Japanese description, and `schema::checked` attaches callbacks that add a
 * fault at the field's location instead of throwing. Choice lists are drawn from refdata when the
 * schemas are built, so adding an industry, priority or tone there changes what is accepted.
 * resolved_prefectures then turns a validated search request into the concrete prefecture list.
 */
#include "app/schemas.h"

#include <algorithm>

#include "app/errors.h"
#include "app/limits.h"
#include "app/refdata.h"
#include "platform/text.h"

namespace voramo::schemas {

using schema::Faults;
using schema::Field;
using schema::Type;

namespace {

// Refuses the texts of a list that `known` does not accept, all named in request order.
Field members_of(Field f, bool (*known)(std::string_view), std::string prefix) {
  // All unknown entries go into one fault, in request order. For example, industries ["foo",
  // "bar"] with both unknown gives "未知の業種: foo, bar". Non-string items are skipped here.
  return schema::checked(std::move(f), [known, prefix](Json& v, const Json& loc, Faults& faults) {
    std::vector<std::string> unknown;
    for (const auto& item : v)
      if (item.is_string() && !known(item.get_ref<const std::string&>())) unknown.push_back(item.get<std::string>());
    if (!unknown.empty()) faults.add(loc, prefix + text::join(unknown, ", "));
  });
}

// Empty means no area filter. The nationwide value is accepted explicitly, and any other text must
// be a region that has a prefecture list.
bool known_region(std::string_view r) {
  return r.empty() || r == refdata::WHOLE_COUNTRY || refdata::region_prefectures(r) != nullptr;
}

std::vector<std::string> priority_keys() {
  std::vector<std::string> keys;
  for (const auto& p : refdata::SEND_PRIORITIES) keys.push_back(p.key);
  return keys;
}

// The keys are sorted only for the message text. The one_of check itself uses priority_keys in
// refdata order.
std::string priority_message() {
  std::vector<std::string> keys = priority_keys();
  std::sort(keys.begin(), keys.end());
  return "priority は " + text::join(keys, ", ") + " のいずれかです";
}

// The leading "" lets an empty tone pass the one_of check, although the error message lists only
// the named tones.
std::vector<std::string> tone_choices() {
  std::vector<std::string> out{""};
  out.insert(out.end(), refdata::TONES.begin(), refdata::TONES.end());
  return out;
}

const char* const SENDER_PROFILE_FIELDS[] = {
    "sender_name", "sender_email", "company_name", "department", "title", "phone", "company_url", "service_name",
    "service_summary", "strengths", "benefits", "track_record", "target_customers", "problems_solved", "cta",
    "signature", "sender_address",
};

// Only the listed members are type-checked. Each one may be missing, a string or null, and any
// other type is reported at loc + member name with code "string_type". Unlisted members pass
// through unchecked.
void check_sender_profile(Json& v, const Json& loc, Faults& faults) {
  for (const char* name : SENDER_PROFILE_FIELDS) {
    auto it = v.find(name);
    if (it == v.end() || it->is_string() || it->is_null()) continue;
    Json member_loc = loc;
    member_loc.push_back(name);
    faults.add(member_loc, "文字列で指定してください", "string_type");
  }
}

// The campaign's "rate" is read as RateConfig by every send: refuse what it cannot read now
// rather than fail each send later.
void check_rate(Json& v, const Json& loc, Faults& faults) {
  // The InvalidArgument message becomes the fault text as is. Any other exception type is not
  // caught here.
  try {
    safety::RateConfig::from_dict(v);
  } catch (const InvalidArgument& e) {
    faults.add(loc, e.what());
  }
}

// A mail send needs a subject of 1 to 300 characters. For a form send the subject is optional and
// has no length bounds.
Field send_fields_subject(bool required) {
  if (required) {
    Field f = schema::required(schema::text("subject", "", "件名"));
    f.min_length = 1;
    f.max_length = 300;
    return f;
  }
  return schema::text("subject", "", "件名（フォームでは任意）");
}

// dry_run defaults to true, so a body that omits it performs no real send.
std::vector<Field> send_fields(bool email) {
  Field body = schema::required(schema::text("body", "", "本文"));
  body.min_length = 1;
  return {
      schema::required(schema::integer("company_id", nullptr, std::nullopt, std::nullopt, "送信先企業のID")),
      send_fields_subject(email),
      body,
      schema::boolean("dry_run", true, "true なら実際には送信しない"),
      schema::integer("campaign_id", nullptr, std::nullopt, std::nullopt, "関連するキャンペーンのID"),
  };
}

// Both bounds are always overwritten, so passing only `min` leaves the field with no upper limit.
Field with_length(Field f, std::optional<size_t> min, std::optional<size_t> max = std::nullopt) {
  f.min_length = min;
  f.max_length = max;
  return f;
}

}  // namespace

// The prefectures list takes precedence over region (see resolved_prefectures). corp_types
// defaults to the business corporation types, and limit is capped at refdata::MAX_RESULTS.
const schema::Schema SearchRequest{
    "SearchRequest",
    {
        schema::text("provider", "nta_bulk", "データ提供元のキー"),
        members_of(schema::list_of("industries", Type::String, Json::array(), "業種"), refdata::is_industry, "未知の業種: "),
        schema::checked(schema::text("region", "", "エリア（空、全国、または地方名）"),
                        [](Json& v, const Json& loc, Faults& faults) {
                          if (!known_region(v.get_ref<const std::string&>()))
                            faults.add(loc, "未知のエリア: " + v.get<std::string>());
                        }),
        members_of(schema::list_of("prefectures", Type::String, Json::array(), "都道府県（指定するとエリアより優先）"),
                   refdata::is_prefecture, "未知の都道府県: "),
        schema::list_of("cities", Type::String, Json::array(), "市区町村名の一部"),
        schema::text("keyword", "", "商号に含む語"),
        schema::list_of("exclude_keywords", Type::String, Json::array(), "商号に含むと除外する語"),
        members_of(schema::list_of("size_buckets", Type::String, Json::array(), "規模区分のキー"), refdata::is_size_bucket,
                   "未知の規模区分: "),
        schema::integer("employees_min", nullptr, 0, std::nullopt, "従業員数の下限"),
        schema::integer("employees_max", nullptr, 0, std::nullopt, "従業員数の上限"),
        schema::integer("capital_min", nullptr, 0, std::nullopt, "資本金の下限（円）"),
        schema::integer("capital_max", nullptr, 0, std::nullopt, "資本金の上限（円）"),
        schema::integer("founded_from", nullptr, 1800, 2200, "設立年の下限"),
        schema::integer("founded_to", nullptr, 1800, 2200, "設立年の上限"),
        schema::text("listed", "", "上場区分"),
        members_of(schema::list_of("corp_types", Type::String, refdata::BUSINESS_CORP_TYPES, "法人種別コード"),
                   refdata::is_corp_type, "未知の法人種別: "),
        schema::boolean("require_website", false, "Webサイトのある企業のみ"),
        schema::boolean("require_email", false, "メールアドレスのある企業のみ"),
        schema::boolean("require_form", false, "問い合わせフォームのある企業のみ"),
        schema::boolean("require_contact", false, "連絡手段のある企業のみ"),
        schema::boolean("exclude_sent", true, "送信済みの企業を除く"),
        schema::boolean("exclude_duplicates", true, "重複を除く"),
        schema::boolean("include_unknown_info", true, "情報不明の企業も含める"),
        schema::boolean("enrich", true, "公式サイトから連絡先を調べる"),
        schema::integer("limit", 25, 1, refdata::MAX_RESULTS, "取得件数"),
    },
    "企業検索の条件",
    nullptr,
};

const schema::Schema CsvImportRequest{
    "CsvImportRequest",
    {with_length(schema::required(schema::text("csv_text", "", "CSVの本文")), 1)},
    "CSVからの企業取り込み",
    nullptr,
};

const schema::Schema GenerateRequest{
    "GenerateRequest",
    {
        schema::required(schema::integer("company_id", nullptr, std::nullopt, std::nullopt, "企業のID")),
        schema::checked(schema::required(schema::object("sender_profile", Json::object(), "送信者情報")),
                        check_sender_profile),
        schema::one_of(schema::text("channel", "email", "送信経路"), {"email", "form"},
                       "channel は email か form を指定してください"),
        schema::integer("max_chars", nullptr, 100, 2000, "本文の最大文字数"),
        schema::one_of(schema::text("prefer", "auto", "文面の作り方"), {"auto", "template"},
                       "prefer は auto か template を指定してください"),
    },
    "営業文面の作成",
    nullptr,
};

// The defaults for priority ("email_first") and dedupe_days (90) match EvaluateOptions' defaults.
// The range for dedupe_days allows 0.
const schema::Schema CampaignCreate{
    "CampaignCreate",
    {
        with_length(schema::required(schema::text("name", "", "キャンペーン名")), 1, 200),
        schema::list_of("company_ids", Type::Integer, Json::array(), "対象企業のID"),
        schema::one_of(schema::text("mode", "dry_run", "送信モード"), {"dry_run", "approval", "auto"},
                       "mode は dry_run / approval / auto のいずれかです"),
        schema::object("sender_profile", Json::object(), "送信者情報"),
        schema::checked(schema::object("rate", Json::object(), "送信制限"), check_rate),
        schema::one_of(schema::text("priority", "email_first", "送信経路の優先順位"), priority_keys(), priority_message()),
        schema::integer("dedupe_days", 90, 0, 3650, "重複送信を防ぐ日数"),
        schema::integer("form_max_chars", 500, 100, 2000, "フォーム文面の最大文字数"),
        schema::one_of(schema::text("tone", "丁寧", "文面のトーン"), tone_choices(),
                       "tone は " + text::join(refdata::TONES, ", ") + " のいずれかです"),
    },
    "キャンペーンの作成",
    nullptr,
};

const schema::Schema ApproveRequest{
    "ApproveRequest",
    {
        schema::list_of("target_ids", Type::Integer, Json::array(), "対象のID"),
        schema::boolean("approve", true, "true で承認、false で承認取り消し"),
        schema::text("approved_by", "local-user", "承認者"),
    },
    "送信対象の承認",
    nullptr,
};

const schema::Schema ExecuteRequest{
    "ExecuteRequest",
    {
        schema::boolean("confirm_understood_risks", false, "完全自動送信の警告を理解したことの確認"),
        schema::text("confirm_text", "", "確認の文"),
    },
    "キャンペーンの実行",
    nullptr,
};

// The five kinds are the same as safety::SUPPRESSION_KINDS. Here the value is only checked for
// length, between 1 and 500 characters.
const schema::Schema SuppressionCreate{
    "SuppressionCreate",
    {
        schema::one_of(schema::required(schema::text("kind", "", "種別")),
                       {"email", "domain", "company", "corporate_number", "keyword"},
                       "kind は email/domain/company/corporate_number/keyword です"),
        with_length(schema::required(schema::text("value", "", "値")), 1, 500),
        schema::text("reason", "", "理由"),
    },
    "送信禁止リストへの登録",
    nullptr,
};

const schema::Schema SendEmailRequest{"SendEmailRequest", send_fields(true), "メールの個別送信", nullptr};

const schema::Schema SendFormRequest{"SendFormRequest", send_fields(false), "問い合わせフォームの個別送信", nullptr};

// to_address must be at least 3 characters. The ownership confirmation defaults to false.
const schema::Schema SmtpTestRequest{
    "SmtpTestRequest",
    {
        with_length(schema::required(schema::text("to_address", "", "テスト送信先")), 3),
        schema::boolean("confirm_owned_address", false, "自分のアドレスであることの確認"),
    },
    "SMTPのテスト送信",
    nullptr,
};

// A non-empty prefectures array wins and its non-string items are dropped. Otherwise the region's
// prefecture list is returned, and an empty list results when the region has none. For example,
// {"prefectures": ["東京都"], "region": "…"} gives ["東京都"] and ignores the region.
std::vector<std::string> resolved_prefectures(const Json& req) {
  std::vector<std::string> out;
  const Json prefectures = req.value("prefectures", Json::array());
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

}  // namespace voramo::schemas
