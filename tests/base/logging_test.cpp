/*
 * Checks secret redaction of JSON values and of free text, logger name resolution under the voramo
 * root, and size-based log rotation that keeps five numbered backups.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/base/logging.h"
#include "app/base/secrets.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::ScopedEnv;
using voramo::testing::TempDir;
namespace fs = std::filesystem;

TEST(Redact, MappingsListsAndNestedValues) {
  // Field names match whatever their case, nested objects and arrays are walked, and a matched
  // value of any type, number or boolean too, becomes "***" unless it is an empty string.
  const Json in = Json::parse(R"({"Password": "hunter22", "user": "yamada", "token": "", "nested": {"api_key": 5},
                                  "list": [{"secret": true}, {"smtpPassword": "plainvalue"}]})");
  const Json out = secrets::redact(in);
  EXPECT_EQ(out["Password"], "***");
  EXPECT_EQ(out["user"], "yamada");
  EXPECT_EQ(out["token"], "");
  EXPECT_EQ(out["nested"]["api_key"], "***");
  EXPECT_EQ(out["list"][0]["secret"], "***");
  // Not a secret field name (whole name compared): only text patterns apply.
  EXPECT_EQ(out["list"][1]["smtpPassword"], "plainvalue");
  EXPECT_EQ(in["Password"], "hunter22");  // the argument is not changed
}

TEST(Redact, TextPatternsAndSecretValues) {
  // The SMTP password set here is masked wherever it appears in text, while the five-character API
  // key is left as it is.
  ScopedEnv env({{"SMTP_PASSWORD", "s3cretpw"}, {"OPENAI_API_KEY", "abcde"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"password: hunter2 and more", "password=*** and more"},
      {"API-KEY=xyz123", "API-KEY=***"},
      {"Token : abc", "Token=***"},
      {"login with s3cretpw now", "login with *** now"},
      {"short abcde stays", "short abcde stays"},
      {"key sk-ABCdef_12-345 end", "key *** end"},
      {"sk-short", "sk-short"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::redact(std::string_view(c.in)), c.out) << c.in;
}

TEST(Logging, NamesResolveUnderTheRoot) {
  // A name without the root prefix gets it, and both spellings return the same logger object.
  EXPECT_EQ(&logging::get_logger("api"), &logging::get_logger("voramo.api"));
  EXPECT_EQ(logging::get_logger("api").name(), "voramo.api");
  EXPECT_EQ(logging::get_logger().name(), "voramo");
}

TEST(Logging, SixthRotationDropsTheOldest) {
  TempDir dir;
  logging::RotatingFile file(dir.path() / "app.log");
  const std::string line(99'999, 'x');
  // 20 lines of 100,000 bytes fill one file; write enough for seven files.
  for (int round = 0; round < 7; ++round) {
    // Each line is 100,000 bytes: a two-character round tag such as "r3", 99,997 x's and a
    // newline.
    for (int i = 0; i < 20; ++i) file.write("r" + std::to_string(round) + line.substr(2) + "\n");
  }
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(fs::exists(dir.path() / ("app.log." + std::to_string(i)))) << i;
  EXPECT_FALSE(fs::exists(dir.path() / "app.log.6"));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_LT(fs::file_size(e.path()), 2'000'000u);
  // The tag at the start of a file tells which round the file begins with, and the live file holds
  // the newest round.
  std::ifstream newest(dir.path() / "app.log");
  std::string first;
  std::getline(newest, first);
  EXPECT_EQ(first.substr(0, 2), "r6");
  std::ifstream oldest(dir.path() / "app.log.5");
  std::getline(oldest, first);
  EXPECT_EQ(first.substr(0, 2), "r1");  // round 0 is gone
}
