/*
 * Checks the configuration layer: how environment text becomes booleans and integers with
 * fallbacks, how sqlite URLs are resolved against the base directory, where secrets come from,
 * which keys the public settings view shows, and how .env files are loaded and edited. Each case
 * sets variables through ScopedEnv, with std::nullopt meaning the variable is unset.
 * keyring::install swaps the credential store that settings read from, so the secrets test
 * installs its own stores and clears the store at the end.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/base/config.h"
#include "platform/dotenv.h"
#include "platform/keyring.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::ScopedEnv;
using voramo::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// In-memory credential store keyed by "service/name"; a missing entry reads as the empty string.
class MemoryStore : public keyring::Store {
 public:
  std::map<std::string, std::string> entries;
  std::string get(const std::string& service, const std::string& name) override {
    auto it = entries.find(service + "/" + name);
    return it == entries.end() ? "" : it->second;
  }
  bool set(const std::string& service, const std::string& name, const std::string& value) override {
    entries[service + "/" + name] = value;
    return true;
  }
};

// Throws on every call, so the test can show that store failures are absorbed: the password reads
// as empty and credential_set returns false.
class FailingStore : public keyring::Store {
 public:
  std::string get(const std::string&, const std::string&) override { throw std::runtime_error("locked"); }
  bool set(const std::string&, const std::string&, const std::string&) override { throw std::runtime_error("locked"); }
};
}  // namespace

// The fallback applies only when the variable is unset or empty. Otherwise the text is trimmed and
// matched regardless of case, so "TRUE " gives true and "Off" gives false. Any unrecognised word
// gives false even when the fallback is true, as the misspelt "ture" shows.
TEST(Config, BooleanRuleTable) {
  struct Case {
    std::optional<std::string> raw;
    bool fallback, expected;
  } cases[] = {{std::nullopt, true, true}, {"", true, true},       {"Off", true, false},  {"TRUE ", false, true},
               {"yes", false, true},       {"1", false, true},     {"on", false, true},   {"0", true, false},
               {"no", true, false},        {"ture", true, false}};
  for (const auto& c : cases) {
    ScopedEnv env({{"VORAMO_T_BOOL", c.raw}});
    EXPECT_EQ(config::_bool("VORAMO_T_BOOL", c.fallback), c.expected) << c.raw.value_or("(unset)");
  }
}

// The fallback 587 covers unset, empty, non-numeric and decimal text ("4.5"). Surrounding spaces
// are trimmed and an explicit sign is kept, so " 45 " gives 45, "+12" gives 12 and "-3" gives -3.
TEST(Config, IntegerRuleTable) {
  struct Case {
    std::optional<std::string> raw;
    long long expected;
  } cases[] = {{std::nullopt, 587}, {"", 587}, {"abc", 587}, {" 45 ", 45}, {"-3", -3}, {"4.5", 587}, {"+12", 12}};
  for (const auto& c : cases) {
    ScopedEnv env({{"VORAMO_T_INT", c.raw}});
    EXPECT_EQ(config::_int("VORAMO_T_INT", 587), c.expected) << c.raw.value_or("(unset)");
  }
}

TEST(Config, DatabaseUrlResolution) {
  const fs::path base = config::dirs().base_dir;
  // The process id keeps the scratch directory name distinct between concurrent runs.
  const std::string sub = "voramo-url-test-" + std::to_string(::getpid());
  // Surrounding spaces are trimmed and a relative path resolves under base_dir, so "./sub/x.db"
  // becomes base/sub/x.db, and the directory sub is created.
  const std::string resolved = config::_resolve_db_url("  sqlite:///./" + sub + "/x.db ");
  EXPECT_EQ(resolved, "sqlite:///" + (base / sub / "x.db").string());
  EXPECT_TRUE(fs::is_directory(base / sub));
  fs::remove_all(base / sub);

  // Parent steps are normalised: base/sub/../y.db resolves to base/y.db.
  EXPECT_EQ(config::_resolve_db_url("sqlite:///" + sub + "/../y.db"), "sqlite:///" + (base / "y.db").string());
  // Absolute paths (four slashes), the in-memory database, an empty sqlite path and non-sqlite
  // URLs all come back exactly as given.
  for (const char* unchanged : {"sqlite:////abs/path.db", "sqlite:///:memory:", "sqlite:///", "postgresql://u@h/db"})
    EXPECT_EQ(config::_resolve_db_url(unchanged), unchanged);
  EXPECT_EQ(config::_resolve_db_url("   "), "");
}

TEST(Config, SecretsComeFromEnvironmentThenCredentialStore) {
  auto store = std::make_shared<MemoryStore>();
  keyring::install(store);
  // The key matches MemoryStore's "service/name" form for service "voramo" and name
  // "smtp_password".
  store->entries["voramo/smtp_password"] = "from-keychain";
  {
    ScopedEnv env({{"SMTP_HOST", "smtp.example.jp"}, {"SMTP_USERNAME", "u"}, {"SMTP_PASSWORD", std::nullopt},
                   {"SENDER_EMAIL", std::nullopt}, {"GBIZINFO_API_TOKEN", ""}});
    const auto s = config::Settings::from_environment();
    EXPECT_EQ(s.smtp_password(), "from-keychain");
    // The settings view counts SMTP as configured while SENDER_EMAIL is unset, yet
    // smtp_config_status lists SENDER_EMAIL as missing, so the two checks use different key sets.
    EXPECT_TRUE(s.public_dict()["configured"]["smtp"].get<bool>());
    EXPECT_FALSE(s.public_dict()["configured"]["gbizinfo_token"].get<bool>());
    const Json status = config::smtp_config_status();
    EXPECT_EQ(status["missing_keys"], Json::array({"SENDER_EMAIL"}));
    EXPECT_FALSE(status["configured"].get<bool>());
    EXPECT_EQ(status.dump().find("from-keychain"), std::string::npos);
  }
  {
    // The environment password wins over the stored one, and an empty SMTP_HOST counts as missing,
    // listed before SENDER_EMAIL.
    ScopedEnv env({{"SMTP_HOST", ""}, {"SMTP_USERNAME", "u"}, {"SMTP_PASSWORD", "envpass1"}});
    const auto s = config::Settings::from_environment();
    EXPECT_EQ(s.smtp_password(), "envpass1");
    EXPECT_FALSE(s.public_dict()["configured"]["smtp"].get<bool>());
    EXPECT_EQ(s.public_dict().dump().find("envpass1"), std::string::npos);
    EXPECT_EQ(config::smtp_config_status()["missing_keys"], Json::array({"SMTP_HOST", "SENDER_EMAIL"}));
  }
  // A failing store reads as "not configured", never as an error.
  keyring::install(std::make_shared<FailingStore>());
  {
    ScopedEnv env({{"SMTP_PASSWORD", std::nullopt}});
    EXPECT_EQ(config::Settings::from_environment().smtp_password(), "");
    EXPECT_FALSE(config::credential_set("smtp_password", "x"));
  }
  // Clearing the store keeps the throwing store from reaching later tests.
  keyring::install(nullptr);
}

TEST(Config, PublicViewMembersInOrder) {
  // "x25" is not an integer, so the port falls back to 587.
  ScopedEnv env({{"SMTP_PORT", "x25"}, {"SMTP_TIMEOUT", " 45 "}, {"SMTP_USE_TLS", "Off"}});
  const auto s = config::Settings::from_environment();
  EXPECT_EQ(s.smtp_port, 587);
  EXPECT_EQ(s.smtp_timeout, 45);
  EXPECT_FALSE(s.smtp_use_tls);
  std::vector<std::string> keys;
  const Json view = s.public_dict();
  // The expected list relies on items() returning keys in the order public_dict inserted them.
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"app_env",      "default_dry_run", "sender_name",  "sender_email",
                                             "reply_to",     "smtp_host",       "smtp_port",    "smtp_username",
                                             "smtp_use_tls", "smtp_use_ssl",    "openai_model", "configured"};
  EXPECT_EQ(keys, expected);
}

TEST(Dotenv, LoadsWithoutOverridingUnlessAsked) {
  TempDir dir;
  const auto path = dir.path() / ".env";
  // The file mixes a comment line, an export prefix, a quoted value holding "#", an unquoted value
  // with a trailing comment and a malformed line. Only the three assignments should take effect.
  std::ofstream(path) << "# comment\nVORAMO_T_A=from-file\nexport VORAMO_T_B=\"quoted # kept\"\n"
                         "VORAMO_T_C=plain # trailing comment\nnot a line\n";
  ScopedEnv env({{"VORAMO_T_A", "from-env"}, {"VORAMO_T_B", std::nullopt}, {"VORAMO_T_C", std::nullopt}});
  // Without override, VORAMO_T_A keeps its existing environment value and only the unset variables
  // are filled.
  ASSERT_TRUE(dotenv::load(path.string(), false));
  EXPECT_STREQ(std::getenv("VORAMO_T_A"), "from-env");
  EXPECT_STREQ(std::getenv("VORAMO_T_B"), "quoted # kept");
  EXPECT_STREQ(std::getenv("VORAMO_T_C"), "plain");
  ASSERT_TRUE(dotenv::load(path.string(), true));
  EXPECT_STREQ(std::getenv("VORAMO_T_A"), "from-file");
  // A missing file makes load return false.
  EXPECT_FALSE(dotenv::load((dir.path() / "missing.env").string(), false));
}

// Empty text gets the line appended, and a replaced line keeps its place. With duplicates, earlier
// setting lines are dropped and the last is rewritten, with a newline added. std::nullopt removes
// setting lines but keeps commented ones. Quotes and backslashes are escaped, and a leading
// byte-order mark survives.
TEST(Dotenv, WithValueReplacesTheLastSettingLineAndKeepsTheRest) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"", "SMTP_HOST", "smtp.example.jp", "SMTP_HOST=\"smtp.example.jp\"\n"},
      {"# 送信\nSMTP_HOST=old\nSMTP_PORT=587\n", "SMTP_HOST", "new", "# 送信\nSMTP_HOST=\"new\"\nSMTP_PORT=587\n"},
      {"export SMTP_HOST=a\nX=1\nSMTP_HOST=b", "SMTP_HOST", "c", "X=1\nSMTP_HOST=\"c\"\n"},
      {"SMTP_HOST=a\n#SMTP_HOST=commented\n", "SMTP_HOST", std::nullopt, "#SMTP_HOST=commented\n"},
      {"SENDER_NAME=x\n", "SENDER_NAME", "山田 \"営業\" 部\\課", "SENDER_NAME=\"山田 \\\"営業\\\" 部\\\\課\"\n"},
      // A file saved with a byte-order mark: the key on its first line is still found.
      {"\xEF\xBB\xBFSMTP_HOST=old\nX=1\n", "SMTP_HOST", "new", "\xEF\xBB\xBFSMTP_HOST=\"new\"\nX=1\n"},
      {"\xEF\xBB\xBFSMTP_HOST=old\nX=1\n", "SMTP_HOST", std::nullopt, "\xEF\xBB\xBFX=1\n"},
  };
  for (const auto& c : cases) {
    const std::string out = dotenv::with_value(c.text, c.key, c.value);
    EXPECT_EQ(out, c.want) << c.text;
    // What is written reads back as the value given.
    std::optional<std::string> read;
    for (const auto& [k, v] : dotenv::parse(out))
      if (k == c.key) read = v;
    EXPECT_EQ(read, c.value) << out;
  }
}
