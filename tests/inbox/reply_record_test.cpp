// What one batch of replies leaves in the database: each reply tied to its send, target,
// campaign and company, opt-outs and bounces on the suppression list, and the chat API's
// second opinion asked only about what the rules left open.
#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/base/models.h"
#include "app/inbox/inbox.h"
#include "support/chat_stand_in.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(in_process_environment());

std::string reply(const std::string& from, int n, const std::string& body) {
  return "From: " + from + "\r\nSubject: Re: ご提案\r\nMessage-ID: <r" + std::to_string(n) + "@client.localhost>\r\n"
         "In-Reply-To: <s" + std::to_string(n) + "@sender.localhost>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0900\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// A campaign with one run; send n went to info{n}@c{n}.localhost through target n.
void seed(int sends) {
  auto s = models::session_scope();
  s.exec("INSERT INTO campaigns (id, name, mode, status) VALUES (4, '冬のご案内', 'approval', 'done')");
  s.exec("INSERT INTO runs (id, campaign_id, mode, status, dry_run) VALUES (8, 4, 'approval', 'done', 0)");
  for (int n = 1; n <= sends; ++n) {
    const std::string i = std::to_string(n);
    s.exec("INSERT INTO companies (id, name, email) VALUES (?, ?, ?)", {static_cast<long long>(n), "会社" + i, "info" + i + "@c" + i + ".localhost"});
    s.exec("INSERT INTO campaign_targets (id, campaign_id, company_id, status) VALUES (?, 4, ?, 'sent')",
           {static_cast<long long>(n), static_cast<long long>(n)});
    s.exec("INSERT INTO send_results (id, run_id, target_id, company_id, company_name, method, destination, subject, message_id, "
           "result, dry_run, sent_at) VALUES (?, 8, ?, ?, ?, 'email', ?, 'ご提案', ?, 'success', 0, ?)",
           {static_cast<long long>(n), static_cast<long long>(n), static_cast<long long>(n), "会社" + i,
            "info" + i + "@c" + i + ".localhost", "<s" + i + "@sender.localhost>", clock::utcnow_text()});
  }
  s.commit();
}

}  // namespace

TEST(ReplyRecord, RepliesAreStoredWithTheirSendAndTheChatApiOnlyJudgesOpenOnes) {
  TestDatabase db;
  ChatStandIn chat;
  ScopedEnv env({{"OPENAI_API_KEY", "sk-test-replies"}, {"OPENAI_BASE_URL", chat.base_url()}});
  config::reload_settings();
  seed(4);
  chat.script({ChatStandIn::completion(R"({"class": "interested", "sure": true})"),
               ChatStandIn::completion(R"({"class": "opt_out", "sure": true})")});

  const auto r = inbox::process({
      mail::parse(reply("info1@c1.localhost", 1, "承知しました。社内で共有させていただきます。")),
      mail::parse(reply("info2@c2.localhost", 2, "もうこういうのは勘弁してください")),
      mail::parse(reply("info3@c3.localhost", 3, "配信停止してください")),
      mail::parse(reply("info4@c4.localhost", 4, "詳しい資料をお送りください")),
  });
  config::reload_settings();
  EXPECT_EQ(r.checked, 4);
  EXPECT_EQ(r.opt_outs, 2);
  EXPECT_EQ(r.interested, 2);
  // Only the two replies the rules could not class went to the chat API.
  ASSERT_EQ(chat.received().size(), 2u);
  EXPECT_NE(chat.received()[0].body.find("承知しました"), std::string::npos);

  auto s = models::session_scope();
  const auto events = models::select<models::InboxEvent>(s, "ORDER BY id");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].reply_class, "interested");
  EXPECT_EQ(events[0].class_source, "ai");
  EXPECT_EQ(events[0].ai_class, "interested");
  EXPECT_EQ(events[0].send_result_id, 1);
  EXPECT_EQ(events[0].campaign_id, 4);
  EXPECT_EQ(events[0].target_id, 1);
  EXPECT_EQ(events[0].company_id, 1);
  EXPECT_EQ(events[0].channel, "email");
  EXPECT_EQ(events[0].body_text, "承知しました。社内で共有させていただきます。");
  // The model's opt-out is honoured at once and left for a person to confirm.
  EXPECT_EQ(events[1].kind, "opt_out");
  EXPECT_EQ(events[1].needs_review, true);
  EXPECT_TRUE(events[1].suppression_id.has_value());
  // The rules' opt-out and the interested reply were not asked about.
  EXPECT_EQ(events[2].kind, "opt_out");
  EXPECT_EQ(events[2].class_source, "rules");
  EXPECT_FALSE(events[2].ai_class.has_value());
  EXPECT_EQ(events[3].reply_class, "interested");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM suppression WHERE source = 'reply'"), 2);
}

TEST(ReplyRecord, AFailingChatApiLeavesTheRulesClass) {
  TestDatabase db;
  ChatStandIn chat;
  ScopedEnv env({{"OPENAI_API_KEY", "sk-test-replies"}, {"OPENAI_BASE_URL", chat.base_url()}});
  config::reload_settings();
  seed(1);
  chat.script({ChatStandIn::error(500)});
  const auto r = inbox::process({mail::parse(reply("info1@c1.localhost", 1, "承知しました。"))});
  config::reload_settings();
  EXPECT_EQ(r.replies, 1);
  auto s = models::session_scope();
  const auto e = models::select<models::InboxEvent>(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reply_class, "other");
  EXPECT_EQ(e[0].class_source, "rules");
}
