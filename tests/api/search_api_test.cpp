// Searches, stored companies and reference data through a real voramo-server, with the
// corporate-number site and company websites played by stand-ins on loopback.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/api/companies.h"
#include "app/base/models.h"
#include "app/api/requests.h"
#include "support/gbiz_standin.h"
#include "support/search_fixtures.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::CompanySites;
using voramo::testing::eventually;
using voramo::testing::GatedNtaSite;
using voramo::testing::NtaRow;
using voramo::testing::ScopedEnv;
using voramo::testing::ServerProcess;
using voramo::testing::TempDir;

namespace {

// Points this test process's models at the server's database.
class ServerDb {
 public:
  // The engine is reset before DATABASE_URL changes, so the next session opens the server's
  // database. When the server reports no database URL, the SQLite file under its root at
  // data/voramo.db is used.
  explicit ServerDb(const ServerProcess& srv) {
    models::reset_engine();
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"DATABASE_URL", srv.database_url().empty() ? "sqlite:///" + (srv.root() / "data" / "voramo.db").string()
                                                    : srv.database_url()}});
    config::reload_settings();
  }
  // Runs the constructor's steps in reverse: drop the engine, restore the environment, then reload
  // the settings, so later code in this process goes back to its own database.
  ~ServerDb() {
    models::reset_engine();
    env_.reset();
    config::reload_settings();
  }

 private:
  // Held as an optional so the environment is set only after the engine reset and restored before
  // the settings reload.
  std::optional<ScopedEnv> env_;
};

// Query values such as Japanese names, "%" or "0%" are URL-encoded so the server sees them
// literally.
std::string q(const std::string& v) { return http::url_encode(v); }

// The search answers 200 at once with the run's id while the job goes on in the background.
Json start(ServerProcess& srv, const Json& body) {
  const auto r = srv.post_json("/api/companies/search", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// Polls until the job itself has written its end state (a stop request marks the run
// "stopped" at once, while the job still finishes its record).
Json finished(ServerProcess& srv, long long id) {
  // The loop waits for one of the job's three final phases, for up to 60 seconds. A status of
  // "stopped" alone is not enough, because a stop request sets it before the job has ended.
  Json state;
  const bool ended = eventually(
      [&] {
        state = srv.get("/api/companies/search/" + std::to_string(id)).json();
        const std::string phase = state.value("phase", "");
        return phase == "完了" || phase == "停止しました" || phase == "失敗";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(ended) << state.dump();
  return state;
}

std::vector<std::string> names(const Json& companies) {
  std::vector<std::string> out;
  for (const auto& c : companies) out.push_back(c["name"].get<std::string>());
  return out;
}

Json import_csv(ServerProcess& srv, const std::string& csv) {
  const auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// site is declared before srv, and members are initialized in declaration order, so
// site.base_url() exists when the server is started with it as NTA_BASE_URL.
struct Served {
  GatedNtaSite site;
  ServerProcess srv{{{"NTA_BASE_URL", site.base_url()}}};
};

}  // namespace

// ---- searches -------------------------------------------------------------------------------

TEST(SearchApi, FullSearchRanksResultsMergesAStoredCompanyAndHonoursDuplicates) {
  Served f;
  // Six rows for one prefecture: a normal row, one marked hidden, one with an industry word in its
  // name, an exact repeat of the first row, one with a closing date, and the company already
  // stored from the CSV.
  f.site.set_rows("東京都", {
                               {.number = "1000000000001", .name = "株式会社アルファ"},
                               {.number = "1000000000002", .name = "株式会社隠れ", .hidden = "1"},
                               {.number = "1000000000003", .name = "株式会社ベータ建設"},
                               {.number = "1000000000001", .name = "株式会社アルファ"},
                               {.number = "1000000000004", .name = "株式会社閉鎖", .closed = "2020-01-01"},
                               {.number = "1000000000005", .name = "ガンマ株式会社"},
                           });
  // Stored earlier from the user's file, without a corporate number.
  import_csv(f.srv, "会社名,都道府県,メール\nガンマ株式会社,東京都,info@gamma.localhost\n");

  // enrich false keeps the job from visiting any website, so only the corporate-number data and
  // the stored record shape the results.
  const Json started = start(f.srv, {{"prefectures", {"東京都"}}, {"enrich", false}});
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["message"], "バックグラウンドで検索を開始しました");
  const long long id = started["search_run_id"];
  const Json done = finished(f.srv, id);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["phase"], "完了");
  EXPECT_EQ(done["provider"], "nta_bulk");
  EXPECT_EQ(done["error"], nullptr);
  // The counters add up: 6 rows read, 3 results kept, the repeated row passed over; nothing
  // was left unread.
  EXPECT_EQ(done["scanned"], 6);
  EXPECT_EQ(done["fetched"], 3);
  EXPECT_EQ(done["excluded"], 1);
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["warnings"], Json::array());
  EXPECT_EQ(done["params"]["prefectures"], Json({"東京都"}));
  // The scanned ガンマ row merged into the CSV company. The result gains the corporate number and
  // keeps the imported email, and the stored total stays at 3 instead of 4.
  EXPECT_EQ(names(done["results"]), (std::vector<std::string>{"株式会社アルファ", "株式会社ベータ建設", "ガンマ株式会社"}));
  const Json& gamma = done["results"][2];
  EXPECT_EQ(gamma["corporate_number"], "1000000000005");
  EXPECT_EQ(gamma["email"], "info@gamma.localhost");
  EXPECT_EQ(gamma["safety_status"], "送信可");
  EXPECT_EQ(gamma["send_method"], "email");
  EXPECT_EQ(gamma["match_reason"], "所在地: 東京都千代田区 / 業種情報なし（公的データに業種は含まれません）");
  // The industry is 推定 here, set apart from the 確定 of records that list business items.
  EXPECT_EQ(done["results"][1]["industry"], "建設");
  EXPECT_EQ(done["results"][1]["industry_certainty"], "推定");
  EXPECT_EQ(f.srv.get("/api/companies").json()["total"], 3);

  // Paging of the results; a limit above 500 is capped, not refused.
  const Json page = f.srv.get("/api/companies/search/" + std::to_string(id) + "?offset=1&limit=1").json();
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(names(page["results"]), std::vector<std::string>{"株式会社ベータ建設"});
  // limit=1000 is capped at the 500 maximum instead of refused, so all three results still come
  // back.
  EXPECT_EQ(f.srv.get("/api/companies/search/" + std::to_string(id) + "?limit=1000").json()["results"].size(), 3u);

  // Without duplicate exclusion the same company comes back with the next rank.
  const Json again = finished(f.srv, start(f.srv, {{"prefectures", {"東京都"}}, {"enrich", false},
                                                   {"exclude_duplicates", false}})["search_run_id"]);
  // With exclude_duplicates off, the repeated row is kept as well: 4 results. The third result is
  // the same company as the first.
  ASSERT_EQ(again["total"], 4);
  EXPECT_EQ(again["results"][2]["id"], again["results"][0]["id"]);

  // Requiring a mail address with enrichment off skips the companies without one, yet they
  // stay stored and judged.
  const Json mail = finished(f.srv, start(f.srv, {{"prefectures", {"東京都"}}, {"enrich", false},
                                                  {"require_email", true}})["search_run_id"]);
  // Only ガンマ has an address without enrichment, so it alone is returned. The unjudged count of 0
  // shows that every stored company still got a safety verdict.
  EXPECT_EQ(mail["status"], "done");
  EXPECT_EQ(names(mail["results"]), std::vector<std::string>{"ガンマ株式会社"});
  const Json unjudged = f.srv.get("/api/companies?safety=" + q("未判定")).json();
  EXPECT_EQ(unjudged["total"], 0);
}

TEST(SearchApi, APrefectureThatCouldNotBeReadIsAWarningBesideTheFinishedRun) {
  Served f;
  f.site.set_rows("東京都", {{.number = "1200000000001", .name = "株式会社警告"}});
  // No rows are set for 北海道, so reading that prefecture fails while 東京都 succeeds.
  const Json done = finished(f.srv, start(f.srv, {{"prefectures", {"北海道", "東京都"}}, {"enrich", false}})["search_run_id"]);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["error"], nullptr);
  ASSERT_EQ(done["warnings"].size(), 1u) << done.dump();
  // rfind with position 0 tests only the prefix, since the error text after it may vary.
  EXPECT_EQ(done["warnings"][0].get<std::string>().rfind("北海道のデータ取得に失敗: ", 0), 0u) << done["warnings"];
  EXPECT_EQ(names(done["results"]), std::vector<std::string>{"株式会社警告"});
}

TEST(SearchApi, ARefusalNoticeOnTheWebsiteBlocksTheCompany) {
  Served f;
  CompanySites sites;
  // The top page carries a refusal notice, a description meta tag and a link to the contact page;
  // the contact page has a form the enrichment can find.
  sites.page("kotowari", "",
             "<html><head><meta name=\"description\" content=\"ことわり工業の公式サイトです\"></head><body>"
             "<p>営業目的のお問い合わせはご遠慮ください。</p><a href=\"/contact\">お問い合わせ</a></body></html>");
  sites.page("kotowari", "contact",
             "<html><body><form method=\"post\"><textarea name=\"body\"></textarea>"
             "<button type=\"submit\">送信</button></form></body></html>");
  f.site.set_rows("東京都", {{.number = "1100000000001", .name = "ことわり工業株式会社"}});
  // Importing the website first means the scanned company has a site for the enrichment (on by
  // default) to read.
  import_csv(f.srv, "会社名,都道府県,企業URL\nことわり工業株式会社,東京都," + sites.url("kotowari") + "\n");

  // require_contact drops the company from the results because its verdict leaves no send method.
  // It is still stored, with the form URL and description read from the site.
  const Json done =
      finished(f.srv, start(f.srv, {{"prefectures", {"東京都"}}, {"require_contact", true}})["search_run_id"]);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["total"], 0) << "skipped: the verdict's method is none";
  // This is the only stored company, so index 0 is ことわり工業.
  const Json c = f.srv.get("/api/companies").json()["companies"][0];
  EXPECT_EQ(c["safety_status"], "送信不可");
  EXPECT_TRUE(text::contains(c["safety_reason"].get<std::string>(), "公式サイトに営業お断りの記載があります（"))
      << c["safety_reason"];
  EXPECT_EQ(c["contact_form_url"], sites.url("kotowari") + "contact");
  EXPECT_EQ(c["description"], "ことわり工業の公式サイトです");
  EXPECT_EQ(c["domain"], "kotowari.localhost");
}

TEST(SearchApi, AStopDuringTheScanEndsStoppedKeepingTheResults) {
  Served f;
  f.site.set_rows("北海道", {{.number = "1200000000001", .name = "株式会社北一", .pref = "北海道"},
                             {.number = "1200000000002", .name = "株式会社北二", .pref = "北海道"}});
  f.site.set_rows("青森県", {{.number = "1200000000003", .name = "株式会社青森", .pref = "青森県"}});
  // hold keeps the answer for 青森県 back until release, so the job can be caught in the middle of
  // the scan.
  f.site.hold("青森県");
  const long long id =
      start(f.srv, {{"region", "東北"}, {"prefectures", {"北海道", "青森県"}}, {"enrich", false}})["search_run_id"];
  // By the time 青森県 is requested, both 北海道 rows are stored, which is why the total reads 2.
  ASSERT_TRUE(eventually([&] { return f.site.requested("青森県"); }, std::chrono::seconds(30)));
  EXPECT_EQ(f.srv.get("/api/companies/search/" + std::to_string(id)).json()["total"], 2);

  // The stop is answered at once: the status becomes stopped with the phase that marks a stop
  // request as received, while the job is still waiting on the held prefecture.
  const auto stop = f.srv.post_json("/api/companies/search/" + std::to_string(id) + "/stop", Json::object());
  EXPECT_EQ(stop.json(), Json({{"stopped", true}}));
  const Json asked = f.srv.get("/api/companies/search/" + std::to_string(id)).json();
  EXPECT_EQ(asked["status"], "stopped");
  EXPECT_EQ(asked["phase"], "停止要求を受け付けました");

  // Releasing the held answer lets the job notice the stop and finish. It ends with the 北海道
  // results and stores nothing from 青森県.
  f.site.release("青森県");
  const Json done = finished(f.srv, id);
  EXPECT_EQ(done["status"], "stopped");
  EXPECT_EQ(done["phase"], "停止しました");
  EXPECT_EQ(names(done["results"]), (std::vector<std::string>{"株式会社北一", "株式会社北二"}));
  EXPECT_EQ(f.srv.get("/api/companies").json()["total"], 2) << "nothing read after the stop";
}

TEST(SearchApi, ASearchCutOffByAnUncleanExitIsStoppedAtTheNextStart) {
  // Both servers share this root, so the second server starts on the data the killed one left
  // behind.
  TempDir root;
  GatedNtaSite site;
  site.set_rows("北海道", {{.number = "1300000000001", .name = "株式会社途中", .pref = "北海道"}});
  site.set_rows("青森県", {{.number = "1300000000002", .name = "株式会社未着", .pref = "青森県"}});
  site.hold("青森県");
  long long id = 0;
  {
    ServerProcess srv({{"NTA_BASE_URL", site.base_url()}}, &root);
    id = start(srv, {{"prefectures", {"北海道", "青森県"}}, {"enrich", false}})["search_run_id"];
    ASSERT_TRUE(eventually([&] { return site.requested("青森県"); }, std::chrono::seconds(30)));
    // kill_now ends the process while the job is still waiting on 青森県, so the job never writes its
    // own end state.
    srv.child().kill_now();
  }
  // The held prefecture is released before the restart, so nothing is left waiting on the site.
  site.release("青森県");
  ServerProcess srv({{"NTA_BASE_URL", site.base_url()}}, &root);
  // The next start marks the run that was cut off as stopped with phase アプリ終了により中断, and keeps what
  // was stored before the kill.
  const Json state = srv.get("/api/companies/search/" + std::to_string(id)).json();
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_EQ(state["phase"], "アプリ終了により中断");
  EXPECT_EQ(names(state["results"]), std::vector<std::string>{"株式会社途中"});
}

// The path on which a search yields a usable contact: the corporate-data service knows the
// website, and the job's enrichment reads the mail and the contact form from it.
TEST(SearchApi, GbizinfoRecordsWithAWebsiteEndWithTheSitesMailAndForm) {
  voramo::testing::GbizStandIn service;
  CompanySites sites;
  sites.page("hikari", "",
             "<html><body><h1>ひかり精機株式会社</h1><p>お問い合わせ: info@hikari.localhost</p>"
             "<a href=\"/contact/\">お問い合わせ</a></body></html>");
  sites.page("hikari", "contact/",
             "<html><body><form method=\"post\" action=\"/contact/send\"><input name=\"name\">"
             "<input type=\"email\" name=\"email\"><textarea name=\"message\"></textarea>"
             "<button type=\"submit\">送信する</button></form></body></html>");
  // The first record has a website, an employee count and business items. The second has neither a
  // website nor a contact.
  service.set_items({
      {{"corporate_number", "2010001000001"}, {"name", "ひかり精機株式会社"}, {"location", "東京都大田区蒲田1-1-1"},
       {"company_url", sites.url("hikari")}, {"employee_number", 42}, {"business_items", {"製造業"}}},
      {{"corporate_number", "2010001000002"}, {"name", "株式会社サイトなし"}, {"location", "東京都港区芝1-1"}},
  });
  // The base URL and token point the server's gbizinfo provider at the service.
  ServerProcess srv{{{"GBIZINFO_BASE_URL", service.base_url()}, {"GBIZINFO_API_TOKEN", service.token()}}};

  const Json refdata = srv.get("/api/refdata").json();
  bool listed = false;
  // The provider must both be listed in the reference data and be reported as available with this
  // configuration.
  for (const auto& p : refdata["providers"])
    if (p["key"] == "gbizinfo") {
      listed = true;
      EXPECT_EQ(p["available"], true) << p.dump();
    }
  EXPECT_TRUE(listed) << refdata["providers"].dump();

  // enrich true makes the job read each record's website for a mail address and a contact form.
  const Json done = finished(srv, start(srv, {{"provider", "gbizinfo"}, {"keyword", "株式会社"},
                                              {"prefectures", {"東京都"}}, {"enrich", true}})["search_run_id"]);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["provider"], "gbizinfo");
  ASSERT_EQ(done["total"], 2) << done.dump();
  const Json& hikari = done["results"][0];
  EXPECT_EQ(hikari["name"], "ひかり精機株式会社");
  EXPECT_EQ(hikari["email"], "info@hikari.localhost");
  EXPECT_EQ(hikari["contact_form_url"], sites.url("hikari") + "contact/");
  EXPECT_EQ(hikari["safety_status"], "送信可");
  EXPECT_EQ(hikari["send_method"], "email");
  EXPECT_EQ(hikari["employees"], 42);
  // The employee count comes from the record, and the industry is 確定 because the record lists
  // business items.
  EXPECT_EQ(hikari["industry_certainty"], "確定");
  // Without a website there is nothing to read: the company is kept, without a contact.
  const Json& bare = done["results"][1];
  EXPECT_EQ(bare["email"], nullptr);
  EXPECT_EQ(bare["send_method"], "none");

  // The stored company carries the same.
  const Json stored = srv.get("/api/companies?q=" + q("ひかり")).json();
  ASSERT_EQ(stored["total"], 1);
  EXPECT_EQ(stored["companies"][0]["email"], "info@hikari.localhost");
  EXPECT_EQ(stored["companies"][0]["contact_form_url"], sites.url("hikari") + "contact/");
  EXPECT_EQ(stored["companies"][0]["safety_status"], "送信可");
  EXPECT_EQ(stored["companies"][0]["send_method"], "email");
}

TEST(SearchApi, ProviderRefusalsAndUnknownRuns) {
  Served f;
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // An unknown provider is refused with 400 and a message. Schema faults are refused with 422, and
  // their detail is a fault list, so only the status is compared.
  const std::vector<Case> cases = {
      {{{"provider", "nope"}}, 400, "未知のデータ提供元: nope"},
      {{{"limit", 501}}, 422, ""},
      {{{"prefectures", {"東京都", "トウキョウ"}}}, 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = f.srv.post_json("/api/companies/search", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  // None of the refused requests created a run, so even id 1 is unknown.
  EXPECT_EQ(f.srv.get("/api/companies/search/1").status, 404) << "no run was created";
  EXPECT_EQ(f.srv.get("/api/companies/search/1").json()["detail"], "検索ジョブが見つかりません");

  // csv_import is listed, so it is accepted; its run then fails as an unknown source.
  const Json failed = finished(f.srv, start(f.srv, {{"provider", "csv_import"}})["search_run_id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["phase"], "失敗");
  EXPECT_EQ(failed["error"], "未知のデータ提供元: csv_import");

  // Stopping a run that does not exist still answers and is audited.
  EXPECT_EQ(f.srv.post_json("/api/companies/search/777/stop", Json::object()).json(), Json({{"stopped", true}}));
  // The audit rows are read straight from the server's database through ServerDb.
  ServerDb db(f.srv);
  auto s = models::session_scope();
  const auto stop_audit = models::first<models::AuditLog>(s, "WHERE action = 'search.stop'");
  ASSERT_TRUE(stop_audit);
  EXPECT_EQ(json::loads(*stop_audit->detail), Json::parse(R"({"search_run_id": 777})"));
  const auto start_audit = models::first<models::AuditLog>(s, "WHERE action = 'search.start'");
  ASSERT_TRUE(start_audit);
  // The start audit keeps only provider, limit, prefectures and keyword, with the defaults filled
  // in.
  EXPECT_EQ(json::loads(*start_audit->detail),
            Json::parse(R"({"provider":"csv_import","limit":25,"prefectures":[],"keyword":""})"));
}

TEST(SearchApi, WebsitesReadAtOnceIsASettingOfOneToThirtyTwo) {
  ServerProcess srv;
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["enrich_concurrency"], 8);
  // Zero, 33, a string, a fraction and null are all refused with the same message; only integers
  // from 1 to 32 are accepted.
  for (const Json& bad : {Json(0), Json(33), Json("8"), Json(2.5), Json(nullptr)}) {
    const auto r = srv.put_json("/api/settings", {{"settings", {{"enrich_concurrency", bad}}}});
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(r.json()["detail"], "enrich_concurrency は 1〜32 の整数です");
  }
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["enrich_concurrency"], 8) << "nothing stored by a refusal";
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"enrich_concurrency", 1}}}}).status, 200);
  EXPECT_EQ(srv.get("/api/settings").json()["app"]["enrich_concurrency"], 1);
}

TEST(SearchParams, EveryMemberInOrderWithSpacedSeparators) {
  Json body = requests::SearchRequest.validate(
      Json::parse(R"({"region": "四国", "keyword": "工業", "limit": 10, "employees_min": 5, "unknown": 1})"));
  // search_params_json writes every member in declaration order with ", " and ": " separators,
  // defaults included and the unknown member dropped.
  EXPECT_EQ(api::search_params_json(body),
            R"({"provider": "nta_bulk", "industries": [], "region": "四国", "prefectures": [], "cities": [], )"
            R"("keyword": "工業", "exclude_keywords": [], "size_buckets": [], "employees_min": 5, )"
            R"("employees_max": null, "capital_min": null, "capital_max": null, "founded_from": null, )"
            R"("founded_to": null, "listed": "", "corp_types": ["301", "302", "303", "304", "305", "399"], )"
            R"("require_website": false, "require_email": false, "require_form": false, "require_contact": false, )"
            R"("exclude_sent": true, "exclude_duplicates": true, "include_unknown_info": true, "enrich": true, )"
            R"("limit": 10})");
}

// ---- stored companies -------------------------------------------------------------------------

TEST(CompaniesApi, ReferenceDataListsEverythingTheScreensNeed) {
  ServerProcess srv;
  const Json r = srv.get("/api/refdata").json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  // The keys are compared as an ordered list, so the order in which the reference data is written
  // is part of the contract.
  EXPECT_EQ(keys, (std::vector<std::string>{"regions", "prefectures", "industries", "size_buckets", "corp_types",
                                            "business_corp_types", "tones", "priorities", "result_counts",
                                            "max_results", "providers", "auto_confirm_text"}));
  EXPECT_EQ(r["prefectures"].size(), 47u);
  EXPECT_EQ(r["regions"]["四国"], Json({"徳島県", "香川県", "愛媛県", "高知県"}));
  EXPECT_EQ(r["max_results"], 500);
  EXPECT_EQ(r["auto_confirm_text"], "完全自動送信を有効にします");
  ASSERT_GE(r["providers"].size(), 2u);
  EXPECT_EQ(r["providers"][0]["key"], "nta_bulk");
  // csv_import is always the last provider and is reported as available.
  EXPECT_EQ(r["providers"].back()["key"], "csv_import");
  EXPECT_EQ(r["providers"].back()["available"], true);
}

TEST(CompaniesApi, ImportTwiceThenTheSecondTimeEveryRowIsUpdated) {
  ServerProcess srv;
  // The text starts with the byte-order mark, which the import must skip for the first column to
  // match.
  const std::string csv =
      "\xEF\xBB\xBF会社名,メール,都道府県,送信方法\n"
      "株式会社インポート,info@import.localhost,東京都,FAX\n"
      "有限会社フォーム,,大阪,form\n"
      ",orphan@x.localhost,東京都,\n";
  const Json first = import_csv(srv, csv);
  EXPECT_EQ(first["imported"], 2);
  EXPECT_EQ(first["updated"], 0);
  // Row numbers count the header as row 1. FAX is lowercased, found invalid and replaced by
  // undecided, while 大阪 is kept even though it is not in the prefecture list. The row with an
  // empty name is skipped.
  EXPECT_EQ(first["errors"], Json({"2行目: 送信方法『fax』は不正なため undecided にしました",
                                   "3行目: 都道府県『大阪』は一覧にありません（そのまま保持）",
                                   "4行目: 会社名が空のためスキップしました"}));
  EXPECT_EQ(first["expected_columns"].size(), 10u);
  // Importing the same text again matches both stored companies and updates them instead of adding
  // new ones.
  const Json second = import_csv(srv, csv);
  EXPECT_EQ(second["imported"], 0);
  EXPECT_EQ(second["updated"], 2);

  const Json list = srv.get("/api/companies").json();
  ASSERT_EQ(list["total"], 2);
  // The list is newest first, so index 1 is the first row of the CSV.
  const Json& mail = list["companies"][1];
  EXPECT_EQ(mail["name"], "株式会社インポート");
  EXPECT_EQ(mail["safety_status"], "送信可");
  EXPECT_EQ(mail["send_method"], "email") << "undecided became the verdict's method";
  EXPECT_EQ(list["companies"][0]["send_method"], "form");
  EXPECT_EQ(mail["source"], "csv_import");

  // When no row can be imported, the import answers 400 and lists every row's error joined by ";
  // ".
  const auto none = srv.post_json("/api/companies/import", {{"csv_text", "会社名,メール\n,a@b.localhost\n,\n"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["detail"], "取り込める行がありません: 2行目: 会社名が空のためスキップしました; 3行目: 会社名が空のためスキップしました");
  // An empty csv_text is refused with 422 by the schema before any row is read.
  EXPECT_EQ(srv.post_json("/api/companies/import", {{"csv_text", ""}}).status, 422);
  EXPECT_EQ(srv.get("/api/companies").json()["total"], 2) << "a refused import stores nothing";
}

TEST(CompaniesApi, ListFiltersCombineAndPage) {
  ServerProcess srv;
  import_csv(srv,
             "会社名,法人番号,都道府県,メール\n"
             "Acme Japan株式会社,5000000000001,東京都,info@acme.localhost\n"
             "株式会社100%テック,5000000000002,東京都,\n"
             "株式会社ACMEホールディングス,5000000000003,大阪府,\n"
             "株式会社空メール,5000000000004,大阪府,\n");
  {
    ServerDb db(srv);
    auto s = models::session_scope();
    // An empty-string email is written straight into the database, so has_email=false must cover
    // "" as well as a missing address.
    s.exec("UPDATE companies SET email = '' WHERE name = '株式会社空メール'");
    s.commit();
  }
  struct Case {
    std::string query;
    std::vector<std::string> names;  // newest first
    long long total;
  };
  // Each case gives the expected names and the total matches before paging. The acme cases match
  // both Acme and ACME, "0%" matches only the literal text, and 00 matches all four corporate
  // numbers once each. total ignores limit and offset.
  const std::vector<Case> cases = {
      {"", {"株式会社空メール", "株式会社ACMEホールディングス", "株式会社100%テック", "Acme Japan株式会社"}, 4},
      {"q=acme", {"株式会社ACMEホールディングス", "Acme Japan株式会社"}, 2},
      {"q=" + q("100%"), {"株式会社100%テック"}, 1},
      {"q=" + q("0%"), {"株式会社100%テック"}, 1},
      {"q=5000000000003", {"株式会社ACMEホールディングス"}, 1},
      // Matching in both the name and the number counts once.
      {"q=00", {"株式会社空メール", "株式会社ACMEホールディングス", "株式会社100%テック", "Acme Japan株式会社"}, 4},
      {"prefecture=" + q("大阪府") + "&q=acme", {"株式会社ACMEホールディングス"}, 1},
      {"has_email=true", {"Acme Japan株式会社"}, 1},
      {"has_email=false", {"株式会社空メール", "株式会社ACMEホールディングス", "株式会社100%テック"}, 3},
      {"safety=" + q("送信可"), {"Acme Japan株式会社"}, 1},
      {"limit=2&offset=1", {"株式会社ACMEホールディングス", "株式会社100%テック"}, 4},
      {"q=00&limit=2&offset=1", {"株式会社ACMEホールディングス", "株式会社100%テック"}, 4},
      {"q=00&offset=9", {}, 4},
      {"q=00&has_email=false&limit=1&offset=1", {"株式会社ACMEホールディングス"}, 3},
  };
  for (const auto& c : cases) {
    const auto r = srv.get("/api/companies?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(names(r.json()["companies"]), c.names) << c.query;
    EXPECT_EQ(r.json()["total"], c.total) << c.query;
  }
  // Out-of-range or unparsable query values are refused with 422, while limit=500, the maximum, is
  // accepted.
  for (const std::string bad : {"limit=501", "limit=x", "offset=-1", "has_email=maybe"})
    EXPECT_EQ(srv.get("/api/companies?" + bad).status, 422) << bad;
  EXPECT_EQ(srv.get("/api/companies?limit=500").status, 200);

  // The company object: every key, in its order.
  const Json c = srv.get("/api/companies?q=acme&prefecture=" + q("東京都")).json()["companies"][0];
  std::vector<std::string> keys;
  for (const auto& [k, _] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "corporate_number", "corporate_number_valid", "corp_type", "industry", "industry_certainty", "prefecture",
                      "city", "address", "postal_code", "size_bucket", "employees", "employees_certainty", "capital",
                      "revenue", "founded_year", "listed", "website", "email", "mail_delivery", "contact_form_url", "press_url", "phone",
                      "description", "services", "source", "source_url", "fetched_at", "confidence", "send_method",
                      "safety_status", "safety_reason", "match_reason", "memo", "domain", "legal_basis",
                      "safety_status_code", "safety_reason_code", "contact_name", "reading"}));
  EXPECT_TRUE(c["legal_basis"].is_null()) << "an imported address has no published source";
  EXPECT_EQ(c["industry"], "不明");
  EXPECT_EQ(c["size_bucket"], "unknown");
  EXPECT_EQ(c["listed"], "不明");
  EXPECT_EQ(c["match_reason"], "利用者が読み込んだCSV");
  // Character 10 is the separator between date and time in an ISO 8601 timestamp.
  EXPECT_EQ(c["fetched_at"].get<std::string>().substr(10, 1), "T");
}

TEST(CompaniesApi, DeleteKeepsCompaniesWithSendHistory) {
  ServerProcess srv;
  import_csv(srv,
             "会社名,メール\n株式会社削除A,a@del-a.localhost\n株式会社削除B,b@del-b.localhost\n"
             "株式会社のこる,c@keep.localhost\n");
  long long kept_id = 0;
  {
    ServerDb db(srv);
    auto s = models::session_scope();
    // B gets a campaign target and two real send results, which is what protects it from deletion.
    const auto b = models::first<models::Company>(s, "WHERE name = '株式会社削除B'");
    kept_id = *b->id;
    models::Campaign camp;
    camp.name = "春の案内";
    models::insert(s, camp);
    models::CampaignTarget t;
    t.campaign_id = camp.id;
    t.company_id = b->id;
    models::insert(s, t);
    for (int i = 0; i < 2; ++i) {
      models::SendResult r;
      r.company_id = b->id;
      r.target_id = t.id;
      r.result = "success";
      r.dry_run = false;
      models::insert(s, r);
    }
    s.commit();
  }
  // An empty id list with a blank keyword counts as no selection and is refused with 400.
  const auto refused = srv.post_json("/api/companies/delete", {{"ids", Json::array()}, {"keyword", "  "}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["detail"], "削除対象を ids または keyword で指定してください");
  // Members of the wrong kind are bad input, answered like any body that fails its checks.
  for (const auto& [body, member] : std::vector<std::pair<Json, std::string>>{
           {{{"ids", {"x"}}}, "ids"}, {{{"ids", {1e300}}}, "ids"}, {{{"ids", "1"}}, "ids"}, {{{"keyword", 3}}, "keyword"}}) {
    // A string id, 1e300 (not an integer) and a string in place of the list are schema faults,
    // answered 422 with loc naming the body member.
    const auto bad = srv.post_json("/api/companies/delete", body);
    EXPECT_EQ(bad.status, 422) << body.dump() << bad.body;
    EXPECT_EQ(bad.json()["detail"][0]["loc"], Json::array({"body", member})) << body.dump();
  }

  // The keyword matches A and B. A is deleted, B is kept with the reason counting its two send
  // results, and its target row stays.
  const auto r = srv.post_json("/api/companies/delete", {{"keyword", "削除"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["deleted"], 1);
  EXPECT_EQ(r.json()["kept"],
            Json::parse(R"([{"id": )" + std::to_string(kept_id) +
                        R"(, "name": "株式会社削除B", "reason": "送信履歴が2件あるため残しました"}])"));
  EXPECT_EQ(names(srv.get("/api/companies").json()["companies"]),
            (std::vector<std::string>{"株式会社のこる", "株式会社削除B"}));
  {
    ServerDb db(srv);
    auto s = models::session_scope();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM campaign_targets"), 1) << "the kept company's targets stay";
  }
  // ids and keyword together: both must hold.
  const auto both = srv.post_json("/api/companies/delete", {{"ids", {kept_id + 1}}, {"keyword", "削除"}});
  EXPECT_EQ(both.json()["deleted"], 0);
  EXPECT_EQ(srv.post_json("/api/companies/delete", {{"ids", {kept_id + 1}}}).json()["deleted"], 1);
}

TEST(CompaniesApi, ExportWritesTheChosenCompaniesAsUtf8CsvWithBom) {
  ServerProcess srv;
  import_csv(srv, "会社名,メール\n一番,info@1.localhost\n二番,info@2.localhost\n三番,info@3.localhost\n\"四番, 支店\",\n");
  // The ids list tolerates spaces and an empty entry, and the export holds only the three
  // companies chosen.
  const auto chosen = srv.get("/api/companies/export?ids=" + q("1, 2, ,3"));
  ASSERT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.headers.at("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(chosen.headers.at("Content-Disposition"), "attachment; filename=\"companies.csv\"");
  EXPECT_EQ(chosen.body.substr(0, 3), "\xEF\xBB\xBF");
  const auto lines = text::split(chosen.body.substr(3), "\r\n");
  // The lines are split on CR LF after the byte-order mark; the empty last element is what follows
  // the final CR LF.
  ASSERT_EQ(lines.size(), 5u);  // header, three rows, the empty rest after the last CR LF
  EXPECT_EQ(lines[0],
            "会社名,担当者名,メール,企業URL,プレスリリースURL,問い合わせフォームURL,送信方法,業種,都道府県,メモ,"
            "メール出典URL,メール出典取得日時,メール出典抜粋,メール出典SHA-256");
  // An imported address has no published source.
  EXPECT_EQ(lines[1], "一番,,info@1.localhost,,,,email,,,,出典なし,,,");

  const auto all = srv.get("/api/companies/export");
  // The full export quotes a name that contains a comma.
  EXPECT_TRUE(text::contains(all.body, "\"四番, 支店\",,,,,,")) << all.body;
  // A non-numeric entry in ids is refused with 400 instead of being skipped.
  const auto bad = srv.get("/api/companies/export?ids=1,a");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"], "ids はカンマ区切りの数値で指定してください");
}
