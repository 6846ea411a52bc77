// POST /api/messages/generate on a real server, with the chat service stood in on loopback.
#include <gtest/gtest.h>

#include "app/base/models.h"
#include "platform/text.h"
#include "support/chat_stand_in.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::ChatStandIn;
using voramo::testing::ServerProcess;
using voramo::testing::TestDatabase;

namespace {

// The key is given to the server. Its distinctive middle part is later searched for in the server
// log to show the key is never written there.
const char* const KEY = "sk-test-SECRETKEY0123456789";

// A complete sender profile. The 400 case below sends only the sender name, and the message lists
// the five missing fields in this order.
Json profile() {
  return Json{{"sender_name", "山田太郎"},       {"sender_email", "yamada@example.co.jp"},
              {"company_name", "株式会社サンプル"}, {"service_name", "クラウド勤怠"},
              {"service_summary", "勤怠管理を一元化します。"}, {"cta", "ご相談ください。"}};
}

}  // namespace

TEST(MessagesApi, PreviewRefusalsFallbackAndAudit) {
  TestDatabase db;
  long long company_id = 0;
  {
    // The company is written through the models session before the server starts, sharing
    // db.url(). Its stored fetched_at, with microseconds, comes back as "2026-01-02T03:04:05".
    auto s = models::session_scope();
    models::Company c;
    c.name = "株式会社テスト工業";
    c.prefecture = "東京都";
    c.fetched_at = "2026-01-02 03:04:05.000000";
    models::insert(s, c);
    s.commit();
    company_id = *c.id;
  }
  ChatStandIn stand_in;
  stand_in.script({ChatStandIn::error(401)});
  ServerProcess srv({{"DATABASE_URL", db.url()},
                     {"OPENAI_API_KEY", KEY},
                     {"OPENAI_BASE_URL", stand_in.base_url()}});

  struct Refusal {
    Json body;
    int status;
    std::string detail;  // the message, or for 422 the first entry's msg
  };
  // The cases are an id 100 past the real one, a partial profile, an unknown channel, an unknown
  // prefer value, max_chars one below 100, a CTA given as a number, and a missing company_id.
  const std::vector<Refusal> refusals = {
      {{{"company_id", company_id + 100}, {"sender_profile", profile()}}, 404, "企業が見つかりません"},
      {{{"company_id", company_id}, {"sender_profile", Json{{"sender_name", "山田"}}}},
       400,
       "営業文生成設定が不足しています: 送信者メール、会社名、サービス名、サービス概要、CTA"},
      {{{"company_id", company_id}, {"sender_profile", profile()}, {"channel", "fax"}}, 422,
       "channel は email か form を指定してください"},
      {{{"company_id", company_id}, {"sender_profile", profile()}, {"prefer", "openai"}}, 422,
       "prefer は auto か template を指定してください"},
      {{{"company_id", company_id}, {"sender_profile", profile()}, {"max_chars", 99}}, 422, "100 以上で指定してください"},
      {{{"company_id", company_id}, {"sender_profile", Json{{"cta", 5}}}}, 422, "文字列で指定してください"},
      {{{"sender_profile", profile()}}, 422, "必須項目です"},
  };
  for (const auto& r : refusals) {
    const auto reply = srv.post_json("/api/messages/generate", r.body);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    const Json detail = reply.json()["detail"];
    // A 422 carries an array of validation entries, of which the first msg is compared. Other
    // statuses carry a plain string.
    EXPECT_EQ(detail.is_array() ? detail[0]["msg"] : detail, r.detail) << reply.body;
  }
  // None of the refused requests reached the chat service.
  EXPECT_TRUE(stand_in.received().empty());

  // The service refuses the key: the preview falls back to the template and says why.
  Json body = {{"company_id", company_id}, {"sender_profile", profile()}, {"channel", "form"}, {"max_chars", nullptr}};
  auto reply = srv.post_json("/api/messages/generate", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json out = reply.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"company", "subjects", "subject", "body", "generator", "evidence", "warnings",
                                            "char_count"}));
  EXPECT_EQ(out["company"]["id"], company_id);
  EXPECT_EQ(out["company"]["industry"], "不明");
  EXPECT_EQ(out["company"]["size_bucket"], "unknown");
  EXPECT_EQ(out["company"]["fetched_at"], "2026-01-02T03:04:05");
  EXPECT_EQ(out["generator"], "template");
  EXPECT_TRUE(text::starts_with(out["body"].get<std::string>(), "突然のご連絡失礼いたします。"));
  EXPECT_EQ(out["warnings"].back(), "OpenAI での生成に失敗したためテンプレートで生成しました（AuthenticationError）");
  EXPECT_EQ(stand_in.received().size(), 1u);

  // The template asked for explicitly: no request to the service, no warning.
  body["prefer"] = "template";
  reply = srv.post_json("/api/messages/generate", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["warnings"], Json::array());
  // The count is still 1, so asking for the template skipped the service entirely.
  EXPECT_EQ(stand_in.received().size(), 1u);

  const std::string log = srv.read_log();
  EXPECT_TRUE(text::contains(log, "OpenAI 生成に失敗したためテンプレートへフォールバック: AuthenticationError")) << log;
  EXPECT_FALSE(text::contains(log, "SECRETKEY"));

  auto s = models::session_scope();
  const auto entries = models::select<models::AuditLog>(s, "WHERE action = ? ORDER BY id", {std::string("message.generate")});
  // Two entries, one for each accepted generation; the refusals recorded none. The detail holds
  // only the company id and the generator.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::loads(entries[0].detail.value_or("")),
            (Json{{"company_id", company_id}, {"generator", "template"}}));
}
