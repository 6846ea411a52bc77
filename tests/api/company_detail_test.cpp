// One company in full, the user's edits of its contact fields, and the look-up of contacts on
// its website, through a real voramo-server with company websites played on loopback.
#include <gtest/gtest.h>

#include "support/search_fixtures.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::CompanySites;
using voramo::testing::eventually;
using voramo::testing::ServerProcess;

namespace {

// Posts the CSV to the import endpoint and returns the id of the first company in the list. A
// failed import is only an EXPECT, so the list is still read afterwards. The second test needs the
// list to show the company just imported first, or both of its imports would return the same id.
long long import_one(ServerProcess& srv, const std::string& csv) {
  const auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
  EXPECT_EQ(r.status, 200) << r.body;
  return srv.get("/api/companies").json()["companies"][0]["id"].get<long long>();
}

// Reads the audit trail straight from the server's database, ordered by id, which is the order of
// insertion. Tests use it to count what was stored, not only what the API answered.
std::vector<std::string> audit_actions(const ServerProcess& srv) {
  return voramo::testing::ServerDatabase(srv).column("SELECT action FROM audit_logs ORDER BY id");
}

}  // namespace

TEST(CompanyDetail, EditsAreCheckedFieldByFieldAndTheVerdictIsRecomputed) {
  ServerProcess srv;
  // A company from the national files: nothing to reach it by, so it cannot be sent to.
  const long long id = import_one(srv, "会社名,都道府県\n株式会社詳細,東京都\n");
  const std::string path = "/api/companies/" + std::to_string(id);
  Json d = srv.get(path).json();
  EXPECT_EQ(d["company"]["safety_status"], "送信不可");
  EXPECT_EQ(d["history_count"], 0);
  EXPECT_FALSE(d["reasons"].empty());

  // Each case changes one field and expects a 422 whose first detail entry has loc ["body", field]
  // and a message containing the words. The memo is 2001 characters, one over its limit. The name
  // is refused outright, and the number for industry is refused because it is not text.
  struct Refusal {
    Json body;
    std::string field, words;
  } refusals[] = {
      {{{"email", "info(at)example.jp"}}, "email", "メールアドレスの形ではありません"},
      {{{"website", "javascript:alert(1)"}}, "website", "http:// または https://"},
      {{{"contact_form_url", "www.example.jp/contact"}}, "contact_form_url", "http:// または https://"},
      {{{"phone", "電話してね"}}, "phone", "電話番号は数字とハイフン"},
      {{{"memo", std::string(2001, 'a')}}, "memo", "2000 文字以内"},
      {{{"name", "別の会社"}}, "name", "この項目は変更できません"},
      {{{"industry", 5}}, "industry", "文字列で指定してください"},
  };
  for (const auto& c : refusals) {
    const auto r = srv.send("PATCH", path, json::dumps(c.body));
    // ASSERT stops the loop on a wrong status before detail[0] is read from a body that may not
    // have it.
    ASSERT_EQ(r.status, 422) << c.body.dump() << r.body;
    EXPECT_EQ(r.json()["detail"][0]["loc"], Json({"body", c.field}));
    EXPECT_TRUE(text::contains(r.json()["detail"][0]["msg"].get<std::string>(), c.words)) << r.body;
  }
  EXPECT_EQ(srv.send("PATCH", "/api/companies/999999", R"({"memo": "x"})").status, 404);
  // The seven refusals and the 404 all leave the audit trail holding only the import.
  EXPECT_EQ(audit_actions(srv), std::vector<std::string>{"companies.import"}) << "refusals store nothing";

  // A corporate address makes the company reachable by mail; the method follows the verdict.
  auto ok = srv.send("PATCH", path, json::dumps(Json{{"email", " info@shousai.co.jp "}, {"industry", "製造"}, {"memo", "展示会で名刺交換"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  d = ok.json();
  EXPECT_EQ(d["company"]["email"], "info@shousai.co.jp");
  EXPECT_EQ(d["company"]["safety_status"], "送信可");
  EXPECT_EQ(d["company"]["send_method"], "email");
  EXPECT_EQ(d["company"]["industry_certainty"], "確定");
  EXPECT_EQ(d["company"]["domain"], "shousai.co.jp");
  // A fresh GET shows the memo was stored, not merely echoed in the PATCH answer.
  EXPECT_EQ(srv.get(path).json()["company"]["memo"], "展示会で名刺交換");

  // A personal mail service is refused by the verdict, and empty text clears a field.
  d = srv.send("PATCH", path, json::dumps(Json{{"email", "someone@gmail.com"}})).json();
  EXPECT_EQ(d["company"]["safety_status"], "送信不可");
  // An empty string and a null both clear a field to null.
  d = srv.send("PATCH", path, json::dumps(Json{{"email", ""}, {"memo", nullptr}})).json();
  EXPECT_EQ(d["company"]["email"], nullptr);
  EXPECT_EQ(d["company"]["memo"], nullptr);
  EXPECT_EQ(audit_actions(srv).back(), "company.update");
  // Four entries: the import and the three accepted PATCHes above.
  EXPECT_EQ(audit_actions(srv).size(), 4u);
}

TEST(CompanyDetail, ContactsAreLookedUpOnTheWebsitesOfTheChosenCompanies) {
  CompanySites sites;
  // The root page shows an address in its text and links to /contact, which holds a form with a
  // text area and a submit button. This gives the look-up both an email and a form to find.
  sites.page("miraiweb", "",
             "<html><body><p>お問い合わせは info@miraiweb.localhost まで</p>"
             "<a href=\"/contact\">お問い合わせ</a></body></html>");
  sites.page("miraiweb", "contact",
             "<html><body><form method=\"post\"><textarea name=\"body\"></textarea>"
             "<button type=\"submit\">送信</button></form></body></html>");
  ServerProcess srv;
  const long long with_site = import_one(srv, "会社名,都道府県\n株式会社未来ウェブ,東京都\n");
  const long long without_site = import_one(srv, "会社名,都道府県\n株式会社サイトなし,大阪府\n");
  // Only the first company gets a website. The second stays without one to produce the other
  // outcome.
  ASSERT_EQ(srv.send("PATCH", "/api/companies/" + std::to_string(with_site), json::dumps(Json{{"website", sites.url("miraiweb")}})).status, 200);

  // An empty id list is a 400, while ids sent as a string are a 422 because the type is wrong.
  EXPECT_EQ(srv.post_json("/api/companies/enrich", {{"ids", Json::array()}}).status, 400);
  EXPECT_EQ(srv.post_json("/api/companies/enrich", {{"ids", "1,2"}}).status, 422);
  // The look-up runs as a job. Its id is polled through state_path until the status is "done", for
  // at most 60 seconds.
  const auto started = srv.post_json("/api/companies/enrich", {{"ids", {with_site, without_site}}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string state_path = "/api/companies/enrich/" + std::to_string(started.json()["id"].get<long long>());
  Json state;
  ASSERT_TRUE(eventually([&] {
    state = srv.get(state_path).json();
    return state["status"] == "done";
  }, std::chrono::seconds(60))) << state.dump();
  EXPECT_EQ(state["total"], 2);
  EXPECT_EQ(state["done"], 2);
  // Results follow the order of the ids sent: first the company with a site, then the one without.
  EXPECT_TRUE(text::contains(state["results"][0]["outcome"].get<std::string>(), "メールアドレス（info@miraiweb.localhost）")) << state.dump();
  EXPECT_TRUE(text::contains(state["results"][1]["outcome"].get<std::string>(), "公式サイトが登録されていない")) << state.dump();

  const Json found = srv.get("/api/companies/" + std::to_string(with_site)).json()["company"];
  EXPECT_EQ(found["email"], "info@miraiweb.localhost");
  // The form URL is the site URL with "contact" appended, so sites.url must end in a slash.
  EXPECT_EQ(found["contact_form_url"], sites.url("miraiweb") + "contact");
  // After the look-up, the verdict is recomputed from the new contacts.
  EXPECT_NE(found["safety_status"], "未判定");
  EXPECT_EQ(srv.get("/api/companies/enrich/999").status, 404);
}

TEST(CompanyDetail, AReimportWithAnAddressLiftsTheRefusalForWantOfContacts) {
  ServerProcess srv;
  import_one(srv, "会社名,都道府県\n株式会社再取込,東京都\n");
  EXPECT_EQ(srv.get("/api/companies").json()["companies"][0]["safety_status"], "送信不可");
  // The same company from the user's file with an address: no longer refused for want of one.
  const long long id = import_one(srv, "会社名,都道府県,メール\n株式会社再取込,東京都,info@saitori.co.jp\n");
  const Json c = srv.get("/api/companies/" + std::to_string(id)).json()["company"];
  EXPECT_EQ(c["safety_status"], "送信可") << c.dump();
  EXPECT_EQ(c["email"], "info@saitori.co.jp");
}
