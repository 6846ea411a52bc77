// The command-line tool as a user runs it: installed beside its shared files, with an empty
// home folder, against the stand-in of the corporate-number site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/pg.h"
#include "platform/sqlite.h"
#include "support/postgres.h"
#include "support/search_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voramo::Json;
using voramo::testing::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "prefix" / "bin");
    fs::copy_file(VORAMO_CLI_BIN, bin());
    put(dir_.path() / "prefix" / "share" / "voramo" / "app" / "static" / "index.html", "<!doctype html>");
    fs::create_directories(dir_.path() / "home");
  }

  fs::path bin() const { return dir_.path() / "prefix" / "bin" / "voramo-cli"; }
  // Where an installed build keeps the user's data.
  fs::path user_root() const { return dir_.path() / "xdg" / "Voramo"; }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  voramo::process::RunResult cli(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    voramo::process::Options o;
    o.argv = {bin().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", (dir_.path() / "home").string()},
             {"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
             {"KELVARO_DATA_DIR", std::nullopt},
             {"KELVARO_LOG_DIR", std::nullopt},
             {"KELVARO_EVIDENCE_DIR", std::nullopt},
             {"DATABASE_URL", std::nullopt}};
    if (!database_.empty()) o.env["DATABASE_URL"] = database_;
    for (const auto& [k, v] : extra) o.env[k] = v;
    return voramo::process::run(o, 120s);
  }

  TempDir dir_;
  // The team's database when the tests run on PostgreSQL (the data folder keeps the rest).
  const std::string database_ = voramo::testing::new_postgresql_database();
};

const char* kCompanies =
    "会社名,都道府県,メール,企業URL\n"
    "株式会社アルファ,東京都,info@alpha.localhost,https://www.alpha.localhost/\n"
    "ベータ株式会社,大阪府,contact@beta.localhost,https://www.beta.localhost/\n";

}  // namespace

TEST_F(Cli, ImportsExportsAndKeepsToTheListsInTheUsersFolder) {
  put(file("companies.csv"), kCompanies);
  auto r = cli({"companies", "import", file("companies.csv").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"imported\": 2"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(user_root() / "data" / "voramo.db"));

  r = cli({"companies", "export", "--output", file("out.csv").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string csv = slurp(file("out.csv"));
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(csv.find("株式会社アルファ"), std::string::npos);
  EXPECT_NE(csv.find("ベータ株式会社"), std::string::npos);

  r = cli({"companies", "export", "--ids", "2"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("株式会社アルファ"), std::string::npos);
  EXPECT_NE(r.output.find("ベータ株式会社"), std::string::npos);

  r = cli({"suppression", "add", "--kind", "domain", "--value", "beta.localhost", "--reason", "先方の依頼"});
  ASSERT_EQ(r.status, 0) << r.output;
  put(file("suppress.csv"), "kind,value,reason\nemail,info@alpha.localhost,電話で依頼\nphone,123,\n");
  r = cli({"suppression", "import", file("suppress.csv").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"added\": 1"), std::string::npos) << r.output;
  r = cli({"suppression", "export"});
  EXPECT_NE(r.output.find("beta.localhost"), std::string::npos);
  EXPECT_NE(r.output.find("info@alpha.localhost"), std::string::npos);

  r = cli({"history", "export", "--output", file("history.csv").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(slurp(file("history.csv")).empty());

  r = cli({"backup"});
  ASSERT_EQ(r.status, 0) << r.output;
  const Json backup = Json::parse(r.output);
  EXPECT_TRUE(fs::exists(backup["path"].get<std::string>()));
  EXPECT_EQ(fs::path(backup["path"].get<std::string>()).parent_path(), user_root() / "data");
}

TEST_F(Cli, ChangesNothingWhileVoramoRunsButStillReads) {
  put(file("companies.csv"), kCompanies);
  ASSERT_EQ(cli({"companies", "import", file("companies.csv").string()}).status, 0);
  // A live process (this test) holds the single-instance lock, as the window or server would.
  put(user_root() / "data" / "app.lock", std::to_string(::getpid()));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"companies", "import", file("companies.csv").string()},
           {"suppression", "add", "--kind", "email", "--value", "x@y.localhost"},
           {"campaign", "create", "--name", "試験", "--company-ids", "1"},
           {"backup"}}) {
    const auto r = cli(args);
    EXPECT_EQ(r.status, 3) << args[0] << " " << args[1] << "\n" << r.output;
    EXPECT_NE(r.output.find("Voramo が起動中のため"), std::string::npos) << r.output;
  }
  const auto r = cli({"companies", "export"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("株式会社アルファ"), std::string::npos);
  // The lock still names the running instance.
  EXPECT_EQ(slurp(user_root() / "data" / "app.lock"), std::to_string(::getpid()));
}

TEST_F(Cli, SearchesThenDryRunsACampaignButNeverSendsForReal) {
  voramo::testing::GatedNtaSite site;
  site.set_rows("東京都", {{.number = "1000000000001", .name = "株式会社アルファ"},
                          {.number = "1000000000003", .name = "株式会社ベータ建設"}});
  const std::map<std::string, std::string> nta = {{"NTA_BASE_URL", site.base_url()}};

  auto r = cli({"search", "--prefectures", "東京都", "--no-enrich", "--format", "json", "--output",
                file("found.json").string()},
               nta);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("検索が終わりました: 2 件"), std::string::npos) << r.output;
  const Json found = Json::parse(slurp(file("found.json")));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["name"], "株式会社アルファ");

  r = cli({"search", "--prefectures", "東京都", "--no-enrich"}, nta);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("株式会社ベータ建設"), std::string::npos);

  put(file("companies.csv"), kCompanies);
  ASSERT_EQ(cli({"companies", "import", file("companies.csv").string()}).status, 0);
  r = cli({"campaign", "create", "--name", "年末のご挨拶", "--company-ids", "3,4"});
  ASSERT_EQ(r.status, 0) << r.output;
  const long long cid = Json::parse(r.output)["campaign"]["id"].get<long long>();

  r = cli({"campaign", "dry-run", std::to_string(cid)});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("外部への送信は行いません"), std::string::npos);

  r = cli({"campaign", "status", std::to_string(cid)});
  ASSERT_EQ(r.status, 0) << r.output;
  const Json detail = Json::parse(r.output);
  ASSERT_FALSE(detail["runs"].empty());
  EXPECT_EQ(detail["runs"][0]["dry_run"], true);
  EXPECT_NE(detail["runs"][0]["status"], "running");

  r = cli({"campaign", "execute", std::to_string(cid)});
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_NE(r.output.find("画面から実行してください"), std::string::npos);
  r = cli({"history", "export"});
  EXPECT_EQ(r.output.find(",false,"), std::string::npos) << "a real send was recorded:\n" << r.output;
}

TEST_F(Cli, ExplainsMistakesInJapaneseWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "使い方: voramo-cli"},
      {{"--help"}, 0, "終了コード"},
      {{"search", "--help"}, 0, "--prefectures"},
      {{"launch"}, 2, "不明なコマンドです: launch"},
      {{"companies", "export", "--colour", "red"}, 2, "不明なオプションです: --colour"},
      {{"companies", "export", "--output"}, 2, "--output の値を指定してください"},
      {{"companies", "import"}, 2, "引数の数が違います"},
      {{"companies", "import", "/no/such/file.csv"}, 1, "ファイルを開けません"},
      {{"search", "--limit", "many"}, 2, "--limit は整数で指定してください"},
      {{"search", "--prefectures", "火星"}, 1, "未知の都道府県: 火星"},
      {{"campaign", "status", "999"}, 1, "キャンペーンが見つかりません"},
      {{"campaign", "create", "--name", "x"}, 2, "対象企業を --company-ids か --search-run で指定してください"},
      {{"suppression", "add", "--kind", "phone", "--value", "1"}, 1, "kind は email/domain/company/corporate_number/keyword です"},
  };
  for (const auto& c : cases) {
    const auto r = cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << line << "\n" << r.output;
  }
}

// A team moving to one shared PostgreSQL database: a desktop's records (here a database of an
// earlier version) are copied once and compared table by table.
TEST_F(Cli, CopiesTheRecordsIntoAnEmptyPostgresqlDatabaseAndChecksEveryTable) {
  voramo::testing::Postgres server;
  server.create_database("team");
  const std::string url = server.url("team", false);  // the password comes from PGPASSWORD
  const std::map<std::string, std::string> password{{"PGPASSWORD", voramo::testing::Postgres::PASSWORD}};
  fs::create_directories(user_root() / "data");
  fs::copy_file(voramo::testing::tests_dir() / "fixtures" / "legacy" / "voramo_before_reason_codes.db",
                user_root() / "data" / "voramo.db");

  auto r = cli({"database", "copy-to", url}, password);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("で、行数とチェックサムがコピー元と一致しました"), std::string::npos) << r.output;

  // Counted on each side by their own means, every table holds the same rows.
  voramo::sqlite::Connection local((user_root() / "data" / "voramo.db").string());
  voramo::pg::Connection team(server.url("team"));
  const auto count_local = [&](const std::string& t) {
    auto st = local.prepare("SELECT count(*) FROM " + t);
    st.step();
    return st.get_int(0);
  };
  const auto count_team = [&](const std::string& t) {
    return std::get<long long>(team.query("SELECT count(*) FROM " + t).get(0, 0));
  };
  for (const char* t : {"companies", "send_results", "suppression", "campaigns", "campaign_targets", "audit_logs"}) {
    EXPECT_EQ(count_team(t), count_local(t)) << t;
    EXPECT_NE(r.output.find(std::string(t) + ": "), std::string::npos) << r.output;
  }
  EXPECT_EQ(count_team("companies"), 4);
  const auto names = team.query("SELECT name FROM companies ORDER BY id");
  auto st = local.prepare("SELECT name FROM companies ORDER BY id");
  for (int i = 0; st.step(); ++i) EXPECT_EQ(names.text(i, 0), st.get_text(0));
  // Rows made in the shared database are numbered after the copied ones.
  const auto next = team.query("INSERT INTO companies (name) VALUES ('新規株式会社') RETURNING id");
  EXPECT_EQ(std::get<long long>(next.get(0, 0)), 5);

  // A database that already holds records is refused and left as it was.
  r = cli({"database", "copy-to", url}, password);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("既に記録があります"), std::string::npos) << r.output;
  EXPECT_EQ(count_team("companies"), 5);

  // A wrong password and an address of another kind: refused, the password never shown.
  server.create_database("empty");
  r = cli({"database", "copy-to", "postgresql://voramo:not-the-pass-42@127.0.0.1:" + std::to_string(server.port()) + "/empty"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("PostgreSQL に接続できません（postgresql://voramo:***@"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("not-the-pass-42"), std::string::npos) << r.output;
  r = cli({"database", "copy-to", "mysql://h/db"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("postgresql:// で始まる"), std::string::npos) << r.output;
  voramo::pg::Connection empty(server.url("empty"));
  EXPECT_EQ(empty.query("SELECT to_regclass('companies') IS NULL").text(0, 0), "t");
}
