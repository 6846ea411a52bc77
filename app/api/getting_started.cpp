#include "app/api/getting_started.h"

#include "app/companies/directory.h"
#include "app/base/app_settings.h"
#include "app/base/config.h"
#include "app/messages/generator.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "app/sending/sender_domain.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

Json step(const char* key, const char* title, bool done, std::string detail, const char* href, const char* link,
          std::string warning = {}) {
  Json s = Json::object();
  s["key"] = key;
  s["title"] = title;
  s["done"] = done;
  s["detail"] = std::move(detail);
  s["href"] = href;
  s["link"] = link;
  s["warning"] = warning.empty() ? Json(nullptr) : Json(std::move(warning));
  return s;
}

// Ticked from the last check of section 10 (no DNS here): done once it found nothing to mend
// for the sender address, SMTP server and DNS server in use now.
Json sender_domain_step(models::Session& s) {
  const char* title = "送信ドメインの設定（SPF・DMARC・MX）を確認する";
  const auto in = sender_domain::current_inputs(s);
  const auto last = sender_domain::last_report(s);
  const bool current = last && last->value("sender_email", "") == in.sender_email &&
                       last->value("smtp_host", "") == in.smtp_host && last->value("dns_server", "") == in.dns.server;
  if (!current)
    return step("sender_domain", title, false,
                last ? "送信元または SMTP サーバが変わりました。もう一度確認してください"
                     : "まだ確認していません。システム設定の「送信ドメインの確認」で確認してください",
                "#/settings?tab=connections", "接続設定へ");
  const std::string status = last->value("status", "");
  std::string problems;
  for (const auto& l : last->value("lines", Json::array()))
    if (l.value("level", "") == "error") problems += (problems.empty() ? "" : "、") + l.value("title", "");
  const bool done = status != "error";
  return step("sender_domain", title, done,
              done ? last->value("summary", "確認済みです") : "要対応: " + problems, "#/settings?tab=connections", "接続設定へ");
}

// The profile's address (signature, form e-mail field) and the SMTP sender (the From header)
// are two settings; replies go to whichever the company answers, so a difference is said.
std::string sender_mismatch(const Json& profile, const std::string& smtp_sender) {
  const std::string mine = text::lower_ascii(text::trim(profile.value("sender_email", "")));
  const std::string from = text::lower_ascii(text::trim(smtp_sender));
  if (mine.empty() || from.empty() || mine == from) return {};
  return "送信者情報のメール（" + mine + "）と SMTP の送信元（" + from +
         "）が違います。署名とフォームには前者、メールの From には後者が使われます";
}

}  // namespace

Reply get_getting_started(Request&) {
  auto s = models::session_scope();
  const Json profile = app_settings::load(s).sender_profile();
  auto missing = generator::SenderProfile::from_dict(profile).missing_required();
  // The screen names this field in Japanese.
  for (auto& m : missing)
    if (m == "CTA") m = "行動喚起";
  // A source is usable for outreach once it can bring contacts: gBizINFO with its token, or
  // companies that already have a website, mail address or form (a CSV or the user's own edits).
  const bool gbiz = !config::get_settings()->gbizinfo_token().empty();
  const auto ready = directory::readiness(s);
  const long long reachable = ready.reachable, companies = ready.companies, reviewed = ready.reviewed;
  const Json smtp = config::smtp_config_status();

  Json steps = Json::array();
  steps.push_back(step("profile", "送信者情報を登録する", missing.empty(),
                       missing.empty() ? "登録済みです" : "未入力: " + text::join(missing, "、"), "#/profile",
                       "営業文生成設定へ", sender_mismatch(profile, config::get_settings()->sender_email)));
  steps.push_back(step("provider", "連絡先の取れるデータ提供元を用意する", gbiz || reachable > 0,
                       gbiz ? "gBizINFO を利用できます"
                       : reachable ? "公式サイトや連絡先のある企業が登録されています"
                                   : "国税庁データには連絡先がありません。gBizINFO のトークンを設定するか、公式サイト入りの CSV を取り込んでください",
                       gbiz || reachable ? "#/search" : "#/settings?tab=connections", gbiz || reachable ? "企業検索へ" : "接続設定へ"));
  steps.push_back(step("search", "企業を検索して企業リストを作る", companies > 0,
                       companies ? "企業が登録されています" : "まだ企業がありません", "#/search", "企業検索へ"));
  steps.push_back(step("message", "営業文をプレビューで確認する", reviewed > 0,
                       reviewed ? "確認済みです" : "企業を選んで営業文を作成し、内容を確認してください", "#/profile",
                       "営業文生成設定へ"));
  steps.push_back(step("connection", "メール送信の接続設定を済ませる", smtp.value("configured", false),
                       smtp.value("configured", false) ? "SMTP は送信できる状態です" : "SMTP の設定が不足しています",
                       "#/settings?tab=connections", "接続設定へ"));
  steps.push_back(sender_domain_step(s));
  bool all = true;
  for (const auto& st : steps) all = all && st["done"].get<bool>();
  Json out = Json::object();
  out["done"] = all;
  out["steps"] = std::move(steps);
  return Reply::json(out);
}

}  // namespace voramo::api
