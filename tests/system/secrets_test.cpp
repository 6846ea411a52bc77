// Secrets never leave where they are kept: unique values for every password, key and token are
// given to the system, every flow that uses them is driven (including services that echo the
// key back in an error), and then every API answer and every file the system wrote is searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "app/api/frame.h"
#include "app/api/server.h"
#include "app/base/models.h"
#include "app/sources/provider.h"
#include "support/gbiz_standin.h"
#include "support/smtp_fixture.h"
#include "platform/keyring.h"
#include "support/campaign_world.h"
#include "support/chat_stand_in.h"
#include "support/dovecot.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace voramo;
using namespace voramo::testing;
using namespace std::chrono_literals;

namespace {

struct Canaries {
  std::string smtp, openai, gbiz, imap;

  static Canaries make() {
    std::random_device rd;
    const auto tag = [&] {
      char buf[17];
      std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
      return std::string(buf);
    };
    // The key looks like a real one, so pattern-based masking alone would not be tested.
    return {"canary-smtp-" + tag(), "sk-canary" + tag(), "canary-gbiz-" + tag(), "canary-imap-" + tag()};
  }
  std::vector<std::pair<const char*, std::string>> all() const {
    return {{"SMTP password", smtp}, {"OpenAI key", openai}, {"gBizINFO token", gbiz}, {"IMAP password", imap}};
  }
};

// Everything the user could see or that stays on disk, searched for every canary.
class Exposure {
 public:
  explicit Exposure(const Canaries& c) : canaries_(c) {}

  void answer(const std::string& what, const std::string& body) {
    ++answers_;
    for (const auto& [name, value] : canaries_.all())
      EXPECT_EQ(body.find(value), std::string::npos) << name << " in the answer of " << what << ": " << body.substr(0, 400);
  }

  // Every file below `root`, whatever it is: database, journal, logs, evidence, exports, backups.
  void files(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      ++files_;
      if (std::getenv("VORAMO_SECRETS_LIST")) std::printf("  searched %s\n", e.path().c_str());
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& [name, value] : canaries_.all())
        EXPECT_EQ(bytes.find(value), std::string::npos) << name << " in " << e.path();
    }
  }

  void report(const char* pass) const {
    std::printf("[secrets] %s: %d answers and %d files searched\n", pass, answers_, files_);
  }

 private:
  Canaries canaries_;
  int answers_ = 0;
  int files_ = 0;
};

// The chat service refusing the key the way the real one does: by quoting it.
ChatStandIn::Answer refusal_quoting(const std::string& key) {
  return {401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"(. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","code":"invalid_api_key"}})", 0, {}};
}

Json gbiz_item() {
  return {{"corporate_number", "2010001000001"}, {"name", "ひかり精機株式会社"}, {"location", "東京都大田区蒲田1-1-1"}};
}

std::string reply_mail(const std::string& to) {
  return "From: 担当者 <info@alpha.localhost>\r\nTo: " + to +
         "\r\nSubject: Re: ご案内\r\nMessage-ID: <r1@alpha.localhost>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n今後のご連絡は不要です。\r\n";
}

// Every service that takes a secret, each expecting its canary: the SMTP server checks the
// password, the chat service refuses the key by quoting it, the mailbox holds one reply.
struct Services {
  SmtpServer smtp;
  ChatStandIn chat;
  GbizStandIn gbiz;
  Dovecot imap;

  explicit Services(const Canaries& c)
      : smtp({"--auth", "user:" + c.smtp}), gbiz(c.gbiz), imap(std::nullopt, c.imap) {
    chat.script({refusal_quoting(c.openai)});
    gbiz.set_items({gbiz_item()});
    imap.deliver(reply_mail("info@sender.localhost"));
  }
};

}  // namespace

// Secrets given through the environment, driven through a real server process.
TEST(Secrets, NoSecretFromTheEnvironmentIsShownStoredOrLogged) {
  const Canaries c = Canaries::make();
  Exposure seen(c);
  Services services(c);
  // Plain references: lambdas below capture them (a structured binding cannot be captured
  // by every compiler this builds with).
  SmtpServer& smtp = services.smtp;
  ChatStandIn& chat = services.chat;
  GbizStandIn& gbiz = services.gbiz;
  Dovecot& imap = services.imap;

  std::map<std::string, std::optional<std::string>> env = imap.env();
  env.insert({{"SMTP_HOST", "localhost"}, {"SMTP_PORT", std::to_string(smtp.port())}, {"SMTP_USERNAME", "user"},
              {"SMTP_PASSWORD", c.smtp}, {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"},
              {"OPENAI_API_KEY", c.openai}, {"OPENAI_BASE_URL", chat.base_url()},
              {"GBIZINFO_API_TOKEN", c.gbiz}, {"GBIZINFO_BASE_URL", gbiz.base_url()}});
  ServerProcess srv(env);
  const auto get = [&](const std::string& path) {
    const auto r = srv.get(path);
    seen.answer("GET " + path, r.body);
    return r;
  };
  const auto post = [&](const std::string& path, const Json& body) {
    const auto r = srv.post_json(path, body);
    seen.answer("POST " + path, r.body);
    return r;
  };

  ASSERT_EQ(post("/api/companies/import", {{"csv_text", "会社名,メール,都道府県\n株式会社アルファ,info@alpha.localhost,東京都\n"}}).status, 200);
  const long long company = get("/api/companies").json()["companies"][0]["id"];
  for (const char* path : {"/api/settings", "/api/connections", "/api/getting-started", "/api/refdata", "/api/browser/status",
                           "/api/inbox/status", "/api/autoresponder"})
    get(path);
  const Json smtp_test = {{"to_address", "me@sender.localhost"}, {"confirm_owned_address", true}};
  const auto tested = post("/api/send/smtp-test", smtp_test);
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(smtp.saw("LOGIN ok"));

  // The chat service quotes the key back in its refusal; the preview falls back to the template.
  const auto generated = post("/api/messages/generate", {{"company_id", company}, {"sender_profile", sample_profile()}});
  EXPECT_EQ(generated.status, 200) << generated.body;
  EXPECT_GE(chat.received().size(), 1u);

  const auto started = post("/api/companies/search", {{"provider", "gbizinfo"}, {"keyword", "株式会社"},
                                                       {"prefectures", {"東京都"}}, {"enrich", false}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string search = "/api/companies/search/" + started.json()["search_run_id"].dump();
  Json state;
  EXPECT_TRUE(eventually([&] { return (state = get(search).json())["status"] != "running"; }, 60s));
  EXPECT_EQ(state["status"], "done") << state.dump();

  // A real campaign over SMTP.
  const Json go = {{"confirm_understood_risks", true}, {"confirm_text", "完全自動送信を有効にします"}};
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"calendar", open_calendar()}}}}).status, 200);
  post("/api/settings/enable-auto-send", go);
  // The global mode binds every run: real sends need it off テスト送信のみ.
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "auto"}}}}).status, 200);
  const auto created = post("/api/campaigns", {{"name", "秋の案内"}, {"company_ids", {company}}, {"mode", "auto"},
                                               {"sender_profile", sample_profile()}, {"rate", open_rate()}});
  ASSERT_EQ(created.status, 200) << created.body;
  const long long cid = created.json()["campaign"]["id"];
  const std::string campaign = "/api/campaigns/" + std::to_string(cid);
  ASSERT_EQ(post(campaign + "/execute", go).status, 200);
  EXPECT_TRUE(eventually([&] { return get(campaign).json()["runs"][0]["status"] != "running"; }, 60s));
  EXPECT_TRUE(eventually([&] { return smtp.saw("MESSAGE "); }, 30s)) << "the campaign delivered nothing";

  // The inbox and the autoresponder log in with the IMAP password.
  const auto checked = post("/api/inbox/check", Json::object());
  EXPECT_EQ(checked.status, 200) << checked.body;
  post("/api/autoresponder/run", Json::object());

  for (const std::string& path :
       {std::string("/api/history"), std::string("/api/history/export"), std::string("/api/companies/export"),
        std::string("/api/suppression-list/export"), std::string("/api/audit-logs?limit=500"), std::string("/api/dashboard"),
        std::string("/api/runs"), campaign, std::string("/api/inbox/events"), std::string("/api/logs/path"),
        "/api/companies/" + std::to_string(company), "/api/companies/" + std::to_string(company) + "/evidence-pack"})
    get(path);
  EXPECT_EQ(post("/api/backup", Json::object()).status, 200);

  srv.stop();  // the log and the database are complete on disk
  seen.files(srv.root());
  // What went out by mail carries no secret either.
  int mails = 0;
  for (const auto& e : smtp.events()) mails += e.rfind("MESSAGE ", 0) == 0;
  for (int n = 1; n <= mails; ++n) {
    std::ifstream in(smtp.message(n), std::ios::binary);
    const std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen.answer("mail " + std::to_string(n), mail);
  }
  seen.report("environment");
}

namespace {

// The operating system's credential store, kept in memory; requests come from several threads.
class MemoryStore : public keyring::Store {
 public:
  std::string get(const std::string&, const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? "" : it->second;
  }
  bool set(const std::string&, const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    values_[name] = value;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace

// Secrets entered on the connection settings screen go to the credential store; the system
// runs in this process (as the command-line tool does) so the store can be an in-memory one.
TEST(Secrets, NoSecretFromTheCredentialStoreIsShownStoredOrLogged) {
  const Canaries c = Canaries::make();
  Exposure seen(c);
  Services services(c);
  // Plain references: lambdas below capture them (a structured binding cannot be captured
  // by every compiler this builds with).
  SmtpServer& smtp = services.smtp;
  ChatStandIn& chat = services.chat;
  GbizStandIn& gbiz = services.gbiz;
  Dovecot& imap = services.imap;

  TempDir root;
  auto imap_env = imap.env();
  imap_env["IMAP_PASSWORD"] = std::nullopt;
  imap_env.insert({{"KELVARO_DATA_DIR", (root.path() / "data").string()}, {"KELVARO_LOG_DIR", (root.path() / "logs").string()},
                   {"KELVARO_EVIDENCE_DIR", (root.path() / "evidence").string()}, {"KELVARO_NO_CONSOLE_LOG", "1"},
                   {"DATABASE_URL", std::nullopt}, {"SMTP_PASSWORD", std::nullopt}, {"OPENAI_API_KEY", std::nullopt},
                   {"GBIZINFO_API_TOKEN", std::nullopt}, {"SMTP_HOST", "localhost"}, {"SMTP_PORT", std::to_string(smtp.port())},
                   {"SMTP_USERNAME", "user"}, {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"},
                   {"OPENAI_BASE_URL", chat.base_url()}, {"GBIZINFO_BASE_URL", gbiz.base_url()}});
  ScopedEnv env(imap_env);
  keyring::install(std::make_shared<MemoryStore>());
  models::init_db();
  providers::register_default_providers();

  const auto call = [&](const std::string& method, const std::string& target, const Json& body = nullptr) {
    const auto r = api::call(method, target, body.is_null() ? "" : json::dumps(body));
    seen.answer(method + " " + target, r.body);
    return r;
  };
  const auto saved = call("PUT", "/api/connections",
                          {{"values", {{"SMTP_PASSWORD", c.smtp}, {"OPENAI_API_KEY", c.openai},
                                       {"GBIZINFO_API_TOKEN", c.gbiz}, {"IMAP_PASSWORD", c.imap}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(call("POST", "/api/companies/import", {{"csv_text", "会社名,メール,都道府県\n株式会社アルファ,info@alpha.localhost,東京都\n"}}).status, 200);
  const long long company = json::loads(call("GET", "/api/companies").body)["companies"][0]["id"];
  for (const char* path : {"/api/settings", "/api/connections", "/api/getting-started", "/api/inbox/status"}) call("GET", path);
  const auto tested = call("POST", "/api/send/smtp-test", {{"to_address", "me@sender.localhost"}, {"confirm_owned_address", true}});
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(smtp.saw("LOGIN ok")) << "the SMTP password from the store was not used";
  EXPECT_EQ(call("POST", "/api/messages/generate", {{"company_id", company}, {"sender_profile", sample_profile()}}).status, 200);
  ASSERT_GE(chat.received().size(), 1u);
  EXPECT_EQ(chat.received()[0].authorization, "Bearer " + c.openai) << "the key from the store was not used";
  const auto started = call("POST", "/api/companies/search", {{"provider", "gbizinfo"}, {"keyword", "株式会社"},
                                                               {"prefectures", {"東京都"}}, {"enrich", false}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string search = "/api/companies/search/" + json::loads(started.body)["search_run_id"].dump();
  Json state;
  EXPECT_TRUE(eventually([&] { return (state = json::loads(call("GET", search).body))["status"] != "running"; }, 60s));
  EXPECT_EQ(state["status"], "done") << state.dump();
  const auto checked = call("POST", "/api/inbox/check", Json::object());
  EXPECT_EQ(checked.status, 200) << checked.body;
  for (const char* path : {"/api/audit-logs?limit=500", "/api/history/export", "/api/inbox/events", "/api/dashboard"}) call("GET", path);

  keyring::install(nullptr);
  seen.files(root.path());
  seen.report("credential store");
}
