// AI-written messages against a loopback stand-in of the chat-completions endpoint.
#include <gtest/gtest.h>

#include "app/messages/chat_completions.h"
#include "app/base/config.h"
#include "app/messages/generator.h"
#include "platform/text.h"
#include "support/chat_stand_in.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::generator;
using voramo::testing::ChatStandIn;
using voramo::testing::ScopedEnv;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;
const char* const KEY = "sk-test-SECRETKEY0123456789";

// Holds only what generation requires plus a title: no postal address, phone, department or URL.
// So the signature sent in the request has no such lines, and every accepted mail answer ends with
// DISCLOSURE_WARNINGS naming the address.
SenderProfile profile() {
  SenderProfile p;
  p.sender_name = "山田太郎";
  p.sender_email = "yamada@example.co.jp";
  p.company_name = "株式会社サンプル";
  p.title = "課長";
  p.service_name = "クラウド勤怠";
  p.service_summary = "勤怠管理を一元化します。";
  p.cta = "ご相談ください。";
  return p;
}

// Name and corporate number only, so the request's facts are exactly those two rows. The number
// cites the registry site by name, while the name cites the raw source value.
models::Company company() {
  models::Company c;
  c.id = 7;
  c.name = "株式会社テスト工業";
  c.corporate_number = "1234567890123";
  c.source = "nta_bulk";
  return c;
}

Json answer_json(std::vector<std::string> subjects, const std::string& body) {
  return Json{{"subjects", subjects}, {"body", body}};
}

// What an answer without any sender line gets with profile(), which has no postal address.
const std::vector<std::string> DISCLOSURE_WARNINGS = {
    "本文に送信者表示が不足していたため追記しました: 送信者名または会社名、苦情・問い合わせ先（電話番号またはメール）、配信停止の受付アドレス",
    "送信者表示（特定電子メール法）が不足しています: 住所。このままでは実送信できません"};

class GeneratorAi : public ::testing::Test {
 protected:
  // Shortens the client's timing so retry and time-out cases run quickly; the 3000 ms slow answer
  // below then counts as a time-out. TearDown calls it again with zeros once the test ends.
  void SetUp() override { chat::_set_timing_for_tests(400, 5); }
  void TearDown() override { chat::_set_timing_for_tests(0, 0); }

  ChatStandIn stand_in;
  ScopedEnv env{{{"OPENAI_API_KEY", KEY}, {"OPENAI_BASE_URL", stand_in.base_url() + "/"}}};
};

}  // namespace

TEST_F(GeneratorAi, RequestIsBuiltMemberByMember) {
  stand_in.script({ChatStandIn::completion(json::dumps(answer_json({"件名A"}, "本文です。")))});
  const GeneratedMessage m = generate(company(), profile(), "form", 500);

  const auto received = stand_in.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/chat/completions");
  EXPECT_EQ(received[0].authorization, std::string("Bearer ") + KEY);
  const Json req = received[0].json();
  // Collects the top-level keys in the order the parsed request yields them. The expected order is
  // not alphabetical, so this checks that members are sent, and kept, in build order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "response_format", "temperature"}));
  EXPECT_EQ(req["model"], config::get_settings()->openai_model);
  // Checked on the raw body: the serializer must write compactly, without spaces, and keep the
  // temperature as 0.6.
  EXPECT_TRUE(text::contains(received[0].body, R"("response_format":{"type":"json_object"},"temperature":0.6})"));
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(json::dumps(req["messages"][0]["role"]), R"("system")");
  EXPECT_EQ(req["messages"][0]["content"],
            "あなたは日本のBtoB法人営業の文章作成を支援するアシスタントです。\n"
            "必ず次の規則を守ってください。\n"
            "1. 「確認済みの公開情報」として与えられた事実のみを使う。それ以外の事実を推測して断定しない。\n"
            "2. 根拠のない称賛、過度な煽り、虚偽の実績、なりすまし、誤認させる表現を使わない。\n"
            "3. 大げさな表現、連続する感嘆符、不自然な記号、迷惑メール判定されやすい表現を使わない。\n"
            "4. 相手企業について不明な点は書かない（「貴社の急成長」等の未確認の断定は禁止）。\n"
            "5. 出力は必ず指定のJSON形式のみ。前後に説明文を付けない。\n"
            R"(出力JSON: {"subjects": ["要件が分かる件名", "企業に合わせた件名", "簡潔な件名"], "body": "本文"})"
            "\n"
            "本文の構成: 自然で短い挨拶 → 連絡した理由 → 相手企業との関連性 → 想定される課題 →\n"
            "提供できる価値 → 具体的だが押しつけないCTA → 送信者情報 → 配信停止方法。\n"
            "一文を長くしすぎず、最初の3行で連絡理由と価値が伝わるようにしてください。");
  EXPECT_EQ(req["messages"][1]["role"], "user");
  // The user message is itself JSON text, compared byte for byte. Empty profile fields are sent as
  // empty strings rather than left out, the channel text is the form one, and the signature holds
  // only the lines the profile can fill.
  EXPECT_EQ(req["messages"][1]["content"],
            R"({"確認済みの公開情報": [{"項目": "会社名", "値": "株式会社テスト工業", "出典": "nta_bulk"}, )"
            R"({"項目": "法人番号", "値": "1234567890123", "出典": "国税庁法人番号公表サイト"}], )"
            R"("送信者情報": {"送信者名": "山田太郎", "会社名": "株式会社サンプル", "部署名": "", "役職": "課長", )"
            R"("電話番号": "", "自社URL": "", "サービス名": "クラウド勤怠", "サービス概要": "勤怠管理を一元化します。", )"
            R"("主な強み": "", "導入メリット": "", "導入実績": "", "想定顧客": "", "解決できる課題": "", )"
            R"("CTA": "ご相談ください。", "署名": "--\n株式会社サンプル\n課長\n山田太郎\nEmail: yamada@example.co.jp"}, )"
            R"("文章条件": {"トーン": "丁寧（敬語を丁寧に使い、落ち着いた文体で書く）", "文字数": "300～500文字", )"
            R"("パーソナライズ強度": "中", "禁止表現": "", "必須表現": "", )"
            R"("配信停止の案内文": "今後この件でのご連絡が不要な場合は、本メールへ「配信停止」とご返信ください。以後お送りいたしません。", )"
            R"("送信チャネル": "問い合わせフォーム（件名欄・署名欄が無い場合がある）"}})");

  // One subject is filled up to three; the body is used as answered.
  EXPECT_EQ(m.generator, "openai");
  // Missing subjects are filled with the service-name subject, repeated as often as needed to
  // reach three.
  EXPECT_EQ(m.subjects, (std::vector<std::string>{"件名A", "クラウド勤怠のご案内", "クラウド勤怠のご案内"}));
  EXPECT_EQ(m.subject, "件名A");
  EXPECT_EQ(m.body, "本文です。");
  // Counted in characters: the body is five characters, though fifteen bytes in UTF-8.
  EXPECT_EQ(m.char_count, 5);
  EXPECT_EQ(m.evidence, _company_facts(company()));
  // No disclosure warnings here, unlike the mail cases: the form channel gets no sender lines
  // appended.
  EXPECT_TRUE(m.warnings.empty());
}

TEST_F(GeneratorAi, LengthAskedForFollowsGuideAndLimit) {
  struct Case {
    std::string length;
    std::optional<long long> max_chars;
    std::string channel, asked, channel_text;
  };
  // Traced: 標準 alone asks 300～600, and a limit of 0 is treated as none. A limit of 150 gives
  // 100～150, and 短め asks 200～350. 長め with 2000 gives 500～2000 on a form, and an unknown guide
  // falls back to the standard range.
  const std::vector<Case> cases = {
      {"標準", std::nullopt, "email", "300～600文字", "メール"},
      {"標準", 0, "email", "300～600文字", "メール"},
      {"標準", 150, "email", "100～150文字", "メール"},
      {"短め", std::nullopt, "email", "200～350文字", "メール"},
      {"長め", 2000, "form", "500～2000文字", "問い合わせフォーム（件名欄・署名欄が無い場合がある）"},
      {"超長文", std::nullopt, "email", "300～600文字", "メール"},
  };
  stand_in.script({ChatStandIn::completion(json::dumps(answer_json({"件名"}, "本文")))});
  for (const auto& c : cases) {
    SenderProfile p = profile();
    p.length = c.length;
    p.tone = "簡潔";
    generate_openai(company(), p, c.channel, c.max_chars);
    // back() is this iteration's request, since recorded requests pile up over the loop.
    const Json user = json::loads(stand_in.received().back().json()["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(user["文章条件"]["文字数"], c.asked) << c.length;
    EXPECT_EQ(user["文章条件"]["送信チャネル"], c.channel_text);
    EXPECT_EQ(user["文章条件"]["トーン"], "簡潔（無駄を省き、短い文で要点だけを伝える）");
  }
}

TEST_F(GeneratorAi, AnswersAndFailures) {
  using A = ChatStandIn::Answer;
  A rate_limited = ChatStandIn::error(429);
  // A Retry-After of zero keeps the wait before the retry from slowing the test.
  rate_limited.headers["Retry-After"] = "0";
  A slow = ChatStandIn::completion(json::dumps(answer_json({"遅い"}, "遅い本文")));
  // Delayed beyond the time-out set in SetUp, so every try of it fails.
  slow.delay_ms = 3000;
  const A ok = ChatStandIn::completion(json::dumps(answer_json({"件名"}, "本文です。")));

  struct Case {
    std::string name;
    std::vector<A> script;
    size_t requests;
    std::string generator;
    std::string fallback_kind;  // empty when the AI message is used
    std::vector<std::string> subjects;
  };
  // Traced: five subjects with one empty keep the first three non-empty ones. 500s and 429s are
  // retried up to three requests in all, while a 401 is not retried. Malformed or empty content is
  // not retried and falls back to the template, with the error kind in the note.
  const std::vector<Case> cases = {
      {"four subjects, one empty",
       {ChatStandIn::completion(json::dumps(answer_json({"一", "", "二", "三", "四"}, "本文")))},
       1, "openai", "", {"一", "二", "三"}},
      {"500 then success", {ChatStandIn::error(500), ok}, 2, "openai", "", {"件名", "クラウド勤怠のご案内", "クラウド勤怠のご案内"}},
      {"429 then success", {rate_limited, ok}, 2, "openai", "", {"件名", "クラウド勤怠のご案内", "クラウド勤怠のご案内"}},
      {"text that is not JSON", {ChatStandIn::completion("承知しました。以下が本文です")}, 1, "template", "JSONDecodeError", {}},
      {"JSON that is not an object", {ChatStandIn::completion("[1, 2]")}, 1, "template", "InvalidAnswer", {}},
      {"empty body", {ChatStandIn::completion(json::dumps(answer_json({"件名"}, "")))}, 1, "template", "EmptyBody", {}},
      {"no content at all", {ChatStandIn::completion(nullptr)}, 1, "template", "EmptyBody", {}},
      {"answer without choices", {A{200, R"({"choices": []})", 0, {}}}, 1, "template", "APIResponseValidationError", {}},
      {"500 on every try", {ChatStandIn::error(500)}, 3, "template", "InternalServerError", {}},
      {"refused key is not retried", {ChatStandIn::error(401)}, 1, "template", "AuthenticationError", {}},
      {"time-out on every try", {slow}, 3, "template", "APITimeoutError", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the script also clears what was received; otherwise the per-case request counts
    // would add up.
    stand_in.script(c.script);
    // Default channel and limit. On failure, generate returns the template message instead of
    // throwing.
    const GeneratedMessage m = generate(company(), profile());
    EXPECT_EQ(stand_in.received().size(), c.requests);
    EXPECT_EQ(m.generator, c.generator);
    // Every warning, fallback notes included, is checked for the key's marker.
    for (const auto& w : m.warnings) EXPECT_FALSE(text::contains(w, "SECRETKEY")) << w;
    if (c.fallback_kind.empty()) {
      EXPECT_EQ(m.subjects, c.subjects);
      // The answer names no sender: the lines the profile can give are appended, the rest warned.
      EXPECT_EQ(m.warnings, DISCLOSURE_WARNINGS);
    } else {
      // The template message, its own warnings first, the fallback note last.
      const GeneratedMessage t = generate_template(company(), profile());
      EXPECT_EQ(m.body, t.body);
      EXPECT_EQ(m.subjects, t.subjects);
      ASSERT_EQ(m.warnings.size(), t.warnings.size() + 1);
      EXPECT_EQ(m.warnings.back(), "OpenAI での生成に失敗したためテンプレートで生成しました（" + c.fallback_kind + "）");
    }
  }
}

TEST_F(GeneratorAi, AnswerIsSanitizedThenShortened) {
  // Six blocks: a greeting, an explanation holding a doubled exclamation mark and a banned phrase,
  // a second explanation, the CTA, a signature and the opt-out line.
  const std::string long_body = text::join({"株式会社テスト工業 ご担当者様", std::string(80, 'a') + "!!必ず儲かる", std::string(80, 'b'),
                                            "ご相談ください。", "--\n山田太郎", "配信停止はご返信ください。"},
                                           "\n\n");
  stand_in.script({ChatStandIn::completion(json::dumps(answer_json({"件名1", "件名2", "件名3"}, long_body)))});
  SenderProfile p = profile();
  p.required_expressions = "無料診断";
  // At 100 characters, both explanation blocks are dropped before anything else is cut.
  const GeneratedMessage m = generate(company(), p, "email", 100);
  EXPECT_EQ(m.generator, "openai");
  std::vector<std::string> warnings = {"禁止表現『必ず儲かる』を検出したため削除しました",
                                       "必須表現『無料診断』が本文に含まれていません", "文字数上限(100)に合わせて調整しました"};
  warnings.insert(warnings.end(), DISCLOSURE_WARNINGS.begin(), DISCLOSURE_WARNINGS.end());
  // Warning order follows the steps: sanitizing, the required-expression check, shortening, then
  // the sender disclosure.
  EXPECT_EQ(m.warnings, warnings);
  // Shortened first, then the sender lines joined to the closing block: they are never cut.
  EXPECT_EQ(m.body,
            "株式会社テスト工業 ご担当者様\n\nご相談ください。\n\n--\n山田太郎\n\n配信停止はご返信ください。\n"
            "送信者: 株式会社サンプル 山田太郎\nお問い合わせ・苦情の連絡先: Email yamada@example.co.jp\n"
            "配信停止のご連絡先: yamada@example.co.jp");
  // Counted after the sender lines are added, so it may exceed the limit of 100.
  EXPECT_EQ(m.char_count, static_cast<long long>(text::utf8_length(m.body)));
}

// generate_openai throws instead of falling back, so each failure's kind and text can be
// inspected.
TEST_F(GeneratorAi, FailuresNeverCarryTheKey) {
  stand_in.script({ChatStandIn::error(401)});
  try {
    generate_openai(company(), profile());
    FAIL() << "a refused key must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "AuthenticationError");
    EXPECT_FALSE(text::contains(e.what(), "SECRETKEY")) << e.what();
  }

  // A loopback port with nothing listening makes the connection itself fail.
  ScopedEnv dead(Env{{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}});
  try {
    generate_openai(company(), profile());
    FAIL() << "an unreachable service must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "APIConnectionError");
    EXPECT_FALSE(text::contains(e.what(), "SECRETKEY")) << e.what();
  }

  // An unset key is refused with InvalidArgument before any request is made, a different type from
  // the service errors.
  ScopedEnv no_key(Env{{"OPENAI_API_KEY", std::nullopt}});
  try {
    generate_openai(company(), profile());
    FAIL() << "no key must fail";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "接続設定の「AI 文章作成（チャット API） › API キー」が未設定です");
  }
}

TEST_F(GeneratorAi, AnswerThatCarriesTheSenderLinesIsKeptAsIs) {
  SenderProfile p = profile();
  // With an address, the profile covers every disclosure part, so nothing is missing.
  p.sender_address = "大阪府大阪市北区1-2-3";
  const std::string body =
      "ご相談ください。\n\n株式会社サンプル 山田太郎\n住所 大阪府大阪市北区1-2-3\n"
      "配信停止・お問い合わせ: yamada@example.co.jp";
  stand_in.script({ChatStandIn::completion(json::dumps(answer_json({"件名"}, body)))});
  // The answer already shows the name, the address and a mail contact that also takes opt-outs, so
  // no line is appended and no warning is raised.
  const GeneratedMessage m = generate(company(), p);
  EXPECT_EQ(m.generator, "openai");
  EXPECT_EQ(m.body, body);
  EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
}
