// The contact-form corpus: small pages modelled on the forms Japanese company sites run
// (tests/fixtures/forms/corpus/<form>/), each with what a dry run and a real send must give.
// Shared by the corpus test and the timing program.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/messages/generator.h"
#include "app/sending/form_sender.h"
#include "support/campaign_world.h"
#include "support/test_support.h"

namespace voramo::testing {

struct CorpusCase {
  const char* form;
  const char* dry;   // result of the dry run
  const char* real;  // result of the real send
  // Entries fields_filled must hold after the dry run; "<absent>" for a key that must not be there.
  std::vector<std::pair<std::string, std::string>> fields;
  // Fragments of the body the site received (a leading "!" for one it must not hold).
  std::vector<std::string> posted;
  // "METHOD /path" requests the real send must never make.
  std::vector<std::string> never;
  // A part of the reason both runs must give (empty: not checked).
  const char* reason = "";
  // The fault of the sender this form was added for (empty for the forms it always held).
  const char* covers = "";
};

inline const std::filesystem::path& corpus_dir() {
  static const std::filesystem::path dir = voramo::testing::tests_dir() / "fixtures" / "forms" / "corpus";
  return dir;
}

// The message a form target of a campaign gets: the template writer's own output for the
// sample sender, several paragraphs with blank lines between them.
inline const std::string& corpus_message() {
  static const std::string body = [] {
    auto profile = generator::SenderProfile::from_dict(sample_profile());
    profile.company_name = "株式会社ボラモ";
    profile.sender_email = "taro@voramo.localhost";
    profile.department = "営業部";
    profile.title = "部長";
    models::Company company;
    company.name = "株式会社サンプル精工";
    company.prefecture = "大阪府";
    company.industry = "製造業";
    company.industry_certainty = "確定";
    return generator::generate_template(company, profile, "form", 500).body;
  }();
  return body;
}

inline formsender::FormPayload corpus_payload() {
  formsender::FormPayload p;
  p.company_name = "株式会社ボラモ";
  p.name = "山田 太郎";
  p.department = "営業部";
  p.title = "部長";
  p.email = "taro@voramo.localhost";
  p.phone = "03-1234-5678";
  p.subject = "業務効率化のご提案";
  p.body = corpus_message();
  return p;
}

inline const std::vector<CorpusCase>& form_corpus() {
  static const std::string kMail = "taro%40voramo.localhost";
  // The message's first characters as a form posts them (突然の).
  static const std::string kHead = "%E7%AA%81%E7%84%B6%E3%81%AE";
  static const std::vector<CorpusCase> cases = {
      {"cf7_ajax", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"email", "taro@voramo.localhost"}, {"subject", "業務効率化のご提案"}},
       {"your-email=" + kMail}, {}},
      {"cf7_confirm_back_first", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {}, {"POST /index.html"}},
      {"mw_wp_form", "dry_run", "success", {{"name", "山田 太郎"}}, {"email=" + kMail}, {}},
      {"consent_required", "dry_run", "success", {{"consent", "同意チェック"}}, {"privacy=1"}, {}},
      {"header_search", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail},
       {"GET /search.html"}},
      {"confirm_modify_first", "dry_run", "success", {}, {}, {"POST /index.html"}},
      {"image_button", "dry_run", "success", {}, {"email=" + kMail, "!reset.x"}, {}},
      {"link_button", "dry_run", "success", {}, {"email=" + kMail}, {}},
      {"button_no_type", "dry_run", "success", {}, {"email=" + kMail}, {}},
      {"dl_layout", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"email", "taro@voramo.localhost"}, {"phone", "03-1234-5678"}},
       {"f3=" + kMail, "f4=03-1234-5678"}, {}},
      {"title_is_subject", "dry_run", "success", {{"subject", "業務効率化のご提案"}, {"title", "<absent>"}}, {}, {}},
      {"naiyou_line", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"naiyou=&", "shosai=" + kHead}, {}},
      {"header_newsletter", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail},
       {"POST /newsletter.html"}},
      {"radio_category", "dry_run", "success", {{"category", "営業・ご提案"}}, {"kind=proposal"}, {}},
      {"radio_no_fit", "review", "review", {}, {}, {"POST /thanks.html"}},
      {"select_category", "dry_run", "success", {{"category", "その他"}}, {"type=%E3%81%9D%E3%81%AE%E4%BB%96"}, {}},
      {"select_prefecture", "review", "review", {}, {}, {"POST /thanks.html"}},
      {"intro_thanks_script", "dry_run", "unknown", {}, {}, {}},
      {"intro_thanks_navigates", "dry_run", "success", {}, {}, {}},
      {"slow_completion", "dry_run", "success", {}, {}, {}},
      // An error word on a page without the form proves no refusal: the message may be in.
      {"error_after", "dry_run", "unknown", {}, {}, {}},
      {"confirm_dialog", "dry_run", "success", {}, {"email=" + kMail}, {}},
      {"onchange_submits", "dry_run", "success", {{"category", "sales"}, {"consent", "同意チェック"}},
       {"category=sales", "agree=1"}, {}},
      {"iframe_hosted", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail}, {}},
      {"iframe_same_origin", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail}, {}},
      {"late_form", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail}, {}},
      {"furigana_required", "review", "review", {{"name", "山田 太郎"}}, {}, {"POST /thanks.html"}},
      {"table_td_labels", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"email", "taro@voramo.localhost"}, {"phone", "03-1234-5678"},
        {"subject", "業務効率化のご提案"}},
       {"c3=" + kMail}, {}},
      {"ec_package", "review", "review", {{"name", "<absent>"}}, {}, {"POST /thanks.html"}},
      {"aria_labelled", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"email", "taro@voramo.localhost"}}, {"q3=" + kMail}, {}},
      {"div_rows", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"phone", "03-1234-5678"}, {"email", "taro@voramo.localhost"}},
       {"a4=" + kMail}, {}},
      {"placeholders", "dry_run", "success",
       {{"company", "株式会社ボラモ"}, {"name", "山田 太郎"}, {"email", "taro@voramo.localhost"}}, {"p3=" + kMail}, {}},
      {"confirm_refusal", "dry_run", "review", {}, {}, {"POST /done.html"}},
      {"thanks_with_notes", "dry_run", "success", {}, {}, {}},
      {"silent_after", "dry_run", "unknown", {}, {}, {}},
      {"never_loads_after", "dry_run", "unknown", {}, {}, {}},
      {"refusal_intro", "review", "review", {}, {}, {"POST /thanks.html"}},
      // Added with the third round of form faults; `covers` names the fault each was made for.
      {"confirm_hidden_only", "dry_run", "success", {}, {"naiyou=" + kHead, "mail=" + kMail}, {}, "", "confirm"},
      {"confirm_readonly_echo", "dry_run", "success", {}, {"body=" + kHead, "email=" + kMail}, {}, "", "confirm"},
      {"onpage_confirm", "dry_run", "success", {}, {"honbun=" + kHead, "mail=" + kMail}, {}, "", "confirm"},
      {"recruit_form_above", "dry_run", "success", {{"email", "taro@voramo.localhost"}}, {"email=" + kMail},
       {"POST /entry.html"}, "", "form choice"},
      {"two_forms_unclear", "review", "review", {}, {}, {"POST /catalog.html", "POST /seminar.html"},
       "問い合わせフォームを特定できません", "form choice"},
      {"maxlength_body", "review", "review", {}, {}, {"POST /thanks.html"}, "お問い合わせ内容", "cut message"},
      {"maxlength_fits", "dry_run", "success", {}, {"tx=" + kHead}, {}, "", "cut message"},
      {"notes_first", "dry_run", "success", {}, {"bikou=&", "naiyou=" + kHead}, {}, "", "body field"},
      {"notes_required", "review", "review", {}, {}, {"POST /thanks.html"}, "その他・備考", "body field"},
      {"confirm_link_send", "dry_run", "success", {}, {"toiawase=" + kHead}, {}, "", "send control"},
      {"role_button_send", "dry_run", "success", {}, {"addr=" + kMail, "msg=" + kHead}, {}, "", "send control"},
      {"button_outside_form", "dry_run", "success", {}, {"inquiry=" + kHead}, {"GET /index.html"}, "", "send control"},
      {"select_goyouken", "dry_run", "success", {{"category", "3"}}, {"youken=3"}, {}, "", "category"},
      {"radio_koumoku", "dry_run", "success", {{"category", "その他"}}, {"koumoku=etc"}, {}, "", "category"},
      {"select_support_kind", "dry_run", "success", {{"category", "other"}}, {"kind=other"}, {}, "", "category"},
      {"select_no_fit_kind", "review", "review", {}, {}, {"POST /thanks.html"}, "カテゴリ", "category"},
      {"refusal_not_handled", "review", "review", {}, {}, {"POST /thanks.html"}, "対応しておりません", "refusal"},
      {"near_miss_hours", "dry_run", "success", {}, {"email=" + kMail}, {}, "", "refusal"},
      {"js_validation_refuses", "dry_run", "failed", {}, {}, {"POST /thanks.html"}, "", "failed only when refused"},
      {"server_refuses_422", "dry_run", "failed", {}, {}, {}, "", "failed only when refused"},
      {"rerender_200", "dry_run", "unknown", {}, {}, {}, "", "failed only when refused"},
      {"thanks_error_word", "dry_run", "success", {}, {}, {}, "", "failed only when refused"},
      {"thanks_echo_newsletter", "dry_run", "unknown", {}, {}, {"POST /newsletter.html"}, "", "no second press"},
      {"thanks_echo_no_form", "dry_run", "unknown", {}, {}, {"GET /copy.html"}, "", "no second press"},
  };
  return cases;
}

}  // namespace voramo::testing
