/*
 * Checks and applies a person's edits to a stored company's contact fields. check validates a JSON
 * object member by member against the RULES table and collects faults without writing anything.
 * apply, meant to run after a clean check, lays the trimmed values over the company, recomputes
 * its domain, judges it again through rejudge, then updates the row and adds a "company.update"
 * audit entry without committing.
 */
#include "app/companies/edit.h"

#include "app/companies/merge.h"
#include "app/rules/safety.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace voramo::company_edit {

// apply walks this list, so the names it returns come in this order; a name here with no matching
// RULES row would pass apply but be refused by check.
const std::vector<std::string> EDITABLE = {"website", "email", "contact_form_url", "phone", "industry", "memo"};

namespace {

struct Rule {
  const char* name;
  const char* label;
  size_t max_chars;
};
// Each limit counts UTF-8 characters of the trimmed value, not bytes; a member whose key matches
// no row is refused as extra_forbidden.
constexpr Rule RULES[] = {
    {"website", "公式サイト", 500},     {"email", "メールアドレス", 254}, {"contact_form_url", "問い合わせフォーム", 500},
    {"phone", "電話番号", 30},          {"industry", "業種", 50},        {"memo", "メモ", 2000},
};

// How the verdict words a refusal for want of any usable contact.

bool web_address(std::string_view v) {
  const std::string l = text::lower(v);
  const size_t rest = l.rfind("https://", 0) == 0 ? 8 : l.rfind("http://", 0) == 0 ? 7 : 0;
  if (!rest || l.size() <= rest) return false;
  for (unsigned char ch : v)
    if (ch <= ' ') return false;
  return !safety::extract_domain(v).empty();
}

bool phone_number(std::string_view v) {
  size_t digits = 0;
  for (char ch : v) {
    if (ch >= '0' && ch <= '9') ++digits;
    else if (!(ch == '-' || ch == '+' || ch == '(' || ch == ')' || ch == ' ')) return false;
  }
  // "03-1234-5678" has 10 digits and passes; "12-34" has 4 and fails; any letter fails at once.
  return digits >= 6;
}

// Every name not listed falls through to memo, so callers must pass only EDITABLE names.
models::OptText& field_of(models::Company& c, std::string_view name) {
  if (name == "website") return c.website;
  if (name == "email") return c.email;
  if (name == "contact_form_url") return c.contact_form_url;
  if (name == "phone") return c.phone;
  if (name == "industry") return c.industry;
  return c.memo;
}

}  // namespace

validation::Faults check(const Json& changes) {
  validation::Faults f;
  if (!changes.is_object()) {
    f.add(Json::array({"body"}), "JSON オブジェクトで指定してください", "dict_type");
    return f;
  }
  // The loop goes on after a fault, so every bad member is reported in one answer.
  for (const auto& [key, value] : changes.items()) {
    const Rule* rule = nullptr;
    for (const auto& r : RULES)
      if (key == r.name) rule = &r;
    if (!rule) {
      f.add(Json::array({"body", key}), "この項目は変更できません（変更できるのは公式サイト・メールアドレス・問い合わせフォーム・電話番号・業種・メモです）", "extra_forbidden");
      continue;
    }
    // Null and text that is empty after trimming skip every check, since they mean "clear the
    // field".
    if (value.is_null()) continue;
    if (!value.is_string()) {
      f.add(Json::array({"body", key}), std::string(rule->label) + "は文字列で指定してください", "string_type");
      continue;
    }
    const std::string v = text::trim(value.get<std::string>());
    if (v.empty()) continue;
    const auto loc = Json::array({"body", key});
    // The else-if chain gives at most one fault per member, with the length checked first.
    if (text::utf8_length(v) > rule->max_chars)
      f.add(loc, std::string(rule->label) + "は " + std::to_string(rule->max_chars) + " 文字以内で入力してください", "string_too_long");
    else if ((key == "website" || key == "contact_form_url") && !web_address(v))
      f.add(loc, std::string(rule->label) + "は http:// または https:// で始まるアドレスで入力してください", "value_error");
    else if (key == "email" && !mail_address::regex().full_match(v))
      f.add(loc, "メールアドレスの形ではありません（例: info@example.co.jp）", "value_error");
    else if (key == "phone" && !phone_number(v))
      f.add(loc, "電話番号は数字とハイフンで入力してください（例: 03-1234-5678）", "value_error");
  }
  return f;
}

void rejudge(models::Session& s, models::Company& c, const models::Company* before) {
  safety::rejudge(s, c, safety::load_suppression(s), safety::EvaluateOptions{}, before);
}

std::vector<std::string> apply(models::Session& s, models::Company& c, const Json& changes) {
  // The copy taken before any change lets rejudge compare the old and new company.
  const models::Company before = c;
  std::vector<std::string> changed;
  Json detail_changes = Json::object();
  for (const auto& name : EDITABLE) {
    auto it = changes.find(name);
    if (it == changes.end()) continue;
    models::OptText next;
    // Any value that is not a string, null included, leaves next empty and so clears the field.
    if (it->is_string()) {
      std::string v = text::trim(it->get<std::string>());
      if (!v.empty()) next = std::move(v);
    }
    models::OptText& slot = field_of(c, name);
    // An unchanged field is left out of the returned names and the audit's changes; the audit
    // entry is still written when nothing changed.
    if (slot == next) continue;
    slot = next;
    changed.push_back(name);
    detail_changes[name] = next ? Json(*next) : Json(nullptr);
    // What a person typed is known, not guessed.
    if (name == "industry") c.industry_certainty = next ? "確定" : "不明";
  }
  // Recomputed after the loop because website or email may have just changed.
  c.domain = search::company_domain(c);
  rejudge(s, c, &before);
  models::update(s, c);
  Json detail = Json::object();
  // Dereferences the id, so the company must already be stored.
  detail["company_id"] = *c.id;
  detail["changes"] = std::move(detail_changes);
  detail["safety_status"] = c.safety_status.value_or("");
  models::audit(s, "company.update", detail);
  return changed;
}

}  // namespace voramo::company_edit
