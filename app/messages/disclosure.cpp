/*
 * Builds the sender disclosure from the profile and the mail settings, finds which parts are
 * missing, and appends the lines a body lacks. complete_message chains these in order:
 * sender_disclosure, then ensure_lines on the body, then missing() for warnings. refusal_text and
 * warning_text render the same missing labels for a blocked send or a preview.
 */
#include "app/messages/disclosure.h"

#include "app/base/config.h"
#include "app/rules/safety.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace voramo::disclosure {

namespace {

const char* const LABEL_NAME = "送信者名または会社名";
const char* const LABEL_ADDRESS = "住所";
const char* const LABEL_CONTACT = "苦情・問い合わせ先（電話番号またはメール）";
const char* const LABEL_OPTOUT = "配信停止の受付アドレス";

// An empty value never counts as shown, so each caller guards emptiness separately. The check is a
// plain substring test.
bool shows(const std::string& body, const std::string& value) { return !value.empty() && text::contains(body, value); }

}  // namespace

std::vector<std::string> SenderDisclosure::missing() const {
  std::vector<std::string> out;
  if (name.empty()) out.emplace_back(LABEL_NAME);
  if (address.empty()) out.emplace_back(LABEL_ADDRESS);
  // The contact counts as missing only when both phone and email are empty.
  if (phone.empty() && email.empty()) out.emplace_back(LABEL_CONTACT);
  if (optout.empty()) out.emplace_back(LABEL_OPTOUT);
  return out;
}

std::string unsubscribe_address(const std::optional<std::string>& explicit_mailto) {
  const auto settings = config::get_settings();
  // Candidates are tried in order (explicit, reply-to, sender email), and the first whole address
  // after trimming wins.
  for (const std::string& candidate :
       {explicit_mailto.value_or(""), settings->reply_to, settings->sender_email}) {
    const std::string a = text::trim(candidate);
    // "info@" or a bare domain would give a refusal route that reaches nobody.
    if (!a.empty() && mail_address::regex().full_match(a)) return a;
  }
  return "";
}

SenderDisclosure sender_disclosure(const generator::SenderProfile& p) {
  SenderDisclosure d;
  std::vector<std::string> name;
  for (const auto* part : {&p.company_name, &p.sender_name})
    if (!text::trim(*part).empty()) name.push_back(text::trim(*part));
  d.name = text::join(name, " ");
  // name_key is the company when one is given, else the person. The body need only contain that,
  // not the joined name.
  d.name_key = name.empty() ? "" : name.front();
  d.address = text::trim(p.sender_address);
  d.phone = text::trim(p.phone);
  d.email = text::trim(p.sender_email);
  // An email that is not a whole address is dropped, so it neither counts as a contact nor serves
  // as the opt-out fallback.
  if (!d.email.empty() && !mail_address::regex().full_match(d.email)) d.email.clear();
  d.optout = unsubscribe_address(std::nullopt);
  // Without a usable settings address, the profile email takes refusals. When both are empty,
  // optout stays empty and missing() reports it.
  if (d.optout.empty()) d.optout = d.email;
  return d;
}

std::string refusal_text(const std::vector<std::string>& missing) {
  return "特定電子メール法で必要な送信者表示が不足しているため送信できません: " + text::join(missing, "、") +
         "（営業文生成設定の送信者情報、または送信元メールの設定で入力してください）";
}

std::string warning_text(const std::vector<std::string>& missing) {
  return "送信者表示（特定電子メール法）が不足しています: " + text::join(missing, "、") + "。このままでは実送信できません";
}

Ensured ensure_lines(const std::string& body, const SenderDisclosure& d) {
  Ensured out{body, {}};
  std::vector<std::string> lines;
  // The name counts as shown when the company (or, without one, the person) is named.
  if (!d.name.empty() && !shows(body, d.name_key)) {
    lines.push_back("送信者: " + d.name);
    out.appended.emplace_back(LABEL_NAME);
  }
  if (!d.address.empty() && !shows(body, d.address)) {
    lines.push_back("住所: " + d.address);
    out.appended.emplace_back(LABEL_ADDRESS);
  }
  // The contact line is added only when neither the phone nor the email appears in the body; a
  // body showing either one is enough.
  if ((!d.phone.empty() || !d.email.empty()) && !shows(body, d.phone) && !shows(body, d.email)) {
    std::vector<std::string> ways;
    if (!d.phone.empty()) ways.push_back("TEL " + d.phone);
    if (!d.email.empty()) ways.push_back("Email " + d.email);
    lines.push_back("お問い合わせ・苦情の連絡先: " + text::join(ways, " / "));
    out.appended.emplace_back(LABEL_CONTACT);
  }
  if (!d.optout.empty() && !shows(body, d.optout)) {
    lines.push_back("配信停止のご連絡先: " + d.optout);
    out.appended.emplace_back(LABEL_OPTOUT);
  }
  if (lines.empty()) return out;
  // Joined to the closing block (the opt-out sentence), so the blocks that shortening keeps
  // whole stay the same.
  std::string trimmed = text::trim(body);
  // A blank body gives just the lines. Otherwise, surrounding whitespace is trimmed before
  // joining.
  out.body = (trimmed.empty() ? "" : trimmed + "\n") + text::join(lines, "\n");
  return out;
}

void complete_message(generator::GeneratedMessage& msg, const generator::SenderProfile& p, const std::string& channel,
                      bool warn_appended) {
  // Forms get no lines and no warnings.
  if (channel == "form") return;
  const SenderDisclosure d = sender_disclosure(p);
  Ensured e = ensure_lines(msg.body, d);
  // The body and char_count change only when something was appended.
  if (!e.appended.empty()) {
    msg.body = std::move(e.body);
    msg.char_count = static_cast<long long>(text::utf8_length(msg.body));
    if (warn_appended) msg.warnings.push_back("本文に送信者表示が不足していたため追記しました: " + text::join(e.appended, "、"));
  }
  const auto missing = d.missing();
  // The missing-parts warning is added even after appending, since the appended lines cover only
  // values that exist.
  if (!missing.empty()) msg.warnings.push_back(warning_text(missing));
}

generator::SenderProfile with_current_address(generator::SenderProfile p, const Json& current_profile) {
  // Only a blank address is filled. A current profile that is not an object leaves p as given.
  if (text::trim(p.sender_address).empty() && current_profile.is_object())
    p.sender_address = generator::SenderProfile::from_dict(current_profile).sender_address;
  return p;
}

}  // namespace voramo::disclosure
