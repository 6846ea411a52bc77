// Template messages: profile, facts, sanitizing, length control and the choice of writer.
#include <gtest/gtest.h>

#include <functional>

#include "app/base/config.h"
#include "app/messages/disclosure.h"
#include "app/base/errors.h"
#include "app/messages/generator.h"
#include "platform/text.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::generator;
using voramo::testing::ScopedEnv;

namespace {

// A complete profile: nothing required is missing, and its company, address, phone and mail cover
// every part of the sender disclosure. So template mails built from it carry no warnings.
SenderProfile sample_profile() {
  SenderProfile p;
  p.sender_name = "山田太郎";
  p.sender_email = "yamada@example.co.jp";
  p.company_name = "株式会社サンプル";
  p.sender_address = "東京都千代田区丸の内1-1-1";
  p.department = "営業部";
  p.title = "課長";
  p.phone = "03-1234-5678";
  p.company_url = "https://example.co.jp";
  p.service_name = "クラウド勤怠";
  p.service_summary = "勤怠管理をクラウドで一元化するサービスです。";
  p.cta = "15分ほどオンラインでお話しできますでしょうか。";
  return p;
}

// Registry-sourced company with a source address; facts drawn from the registry cite that address
// rather than the source name.
models::Company sample_company() {
  models::Company c;
  c.id = 1;
  c.name = "株式会社テスト工業";
  c.corporate_number = "1234567890123";
  c.prefecture = "東京都";
  c.industry = "製造";
  c.industry_certainty = "確定";
  c.source = "nta_bulk";
  c.source_url = "https://www.houjin-bangou.nta.go.jp/";
  return c;
}

// Flattens each fact to 項目=値@出典, one per line, so a whole fact list can be compared as one string.
std::string fact_text(const Json& facts) {
  std::vector<std::string> rows;
  for (const auto& f : facts)
    rows.push_back(f["項目"].get<std::string>() + "=" + f["値"].get<std::string>() + "@" + f["出典"].get<std::string>());
  return text::join(rows, "\n");
}

}  // namespace

TEST(SenderProfile, FromDictAndMissingRequired) {
  // Unknown keys are ignored and null becomes an empty string. A number becomes its decimal text,
  // and absent keys keep their defaults.
  Json d = {{"sender_name", "佐藤"}, {"unknown_key", "x"}, {"cta", nullptr}, {"phone", 312345}, {"tone", "簡潔"}};
  SenderProfile p = SenderProfile::from_dict(d);
  EXPECT_EQ(p.sender_name, "佐藤");
  EXPECT_EQ(p.cta, "");
  EXPECT_EQ(p.phone, "312345");
  EXPECT_EQ(p.tone, "簡潔");
  EXPECT_EQ(p.length, "標準");  // absent keeps the default
  EXPECT_EQ(p.personalization, "中");
  // Listed in the profile's field order. The sender name was given, so it is absent from the list.
  EXPECT_EQ(p.missing_required(), (std::vector<std::string>{"送信者メール", "会社名", "サービス名", "サービス概要", "CTA"}));

  SenderProfile q = sample_profile();
  EXPECT_TRUE(q.missing_required().empty());
  // Whitespace alone counts as missing. generate refuses before writing anything and names both
  // fields.
  q.sender_name = "  ";
  q.cta = "";
  try {
    generate(sample_company(), q);
    FAIL() << "a profile without sender name and CTA must be refused";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "営業文生成設定が不足しています: 送信者名、CTA");
  }
}

TEST(Sanitize, MarksSymbolsBlankLinesAndWordLists) {
  struct Case {
    std::string in, banned, required, out;
    std::vector<std::string> warnings;
  };
  // Traced: a run of ! or ? becomes one full-width mark, while a single one stays as typed.
  // Decorative stars and squares go, but ※ stays. Runs of blank lines shrink to one, and the ends
  // are trimmed. Built-in words such as 限定 and 100% are removed everywhere, with one warning each.
  // The user's banned list is split on 、, commas and line ends and then trimmed. A missing
  // required phrase only warns; the text is left as it is.
  const std::vector<Case> cases = {
      {"すごい!!!本当？?", "", "", "すごい！本当？", {}},
      {"注目!です?", "", "", "注目!です?", {}},
      {"★★お知らせ☆■ ※注意", "", "", "お知らせ ※注意", {}},
      {"a\n\n\n\n\nb\n\nc", "", "", "a\n\nb\n\nc", {}},
      {"  \n本文\n  ", "", "", "本文", {}},
      {"期間限定の今だけ価格、限定品", "", "", "期間の価格、品",
       {"禁止表現『限定』を検出したため削除しました", "禁止表現『今だけ』を検出したため削除しました"}},
      {"弊社は業界No.1で満足度100%", "", "", "弊社はで満足度",
       {"禁止表現『業界No.1』を検出したため削除しました", "禁止表現『100%』を検出したため削除しました"}},
      {"激安セール、激安です", " 激安 、\n,", "", "セール、です", {"禁止表現『激安』を検出したため削除しました"}},
      {"無料相談", "", "無料相談、導入事例\n", "無料相談", {"必須表現『導入事例』が本文に含まれていません"}},
  };
  for (const auto& c : cases) {
    SenderProfile p = sample_profile();
    p.banned_expressions = c.banned;
    p.required_expressions = c.required;
    auto [out, warnings] = _sanitize(c.in, p);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(warnings, c.warnings) << c.in;
  }
}

TEST(AsSentence, PhraseOrSentence) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"工数削減", "導入により工数削減が見込めます。"},
      {"  工数を削減できます ", "工数を削減できます。"},
      {"工数を削減しました", "工数を削減しました。"},
      {"お試しください", "お試しください。"},
      {"工数を削減します。", "工数を削減します。"},
      {"大幅に改善！", "大幅に改善！"},
      {"改善しますか?", "改善しますか?"},
      {"   ", ""},
  };
  // The entry is trimmed first. A bare noun phrase is set into the pattern at {}, and text already
  // ending as a verb or request just gets 。. A closing mark is kept, and blank input gives an
  // empty string.
  for (const auto& [entry, expected] : cases) EXPECT_EQ(_as_sentence(entry, "導入により{}が見込めます。"), expected) << entry;
}

TEST(CompanyFacts, OrderSourcesAndCertainty) {
  models::Company c = sample_company();
  c.address = "東京都千代田区1-1";
  c.employees = 120;
  c.employees_certainty = "推定";
  c.website = "https://test.example";
  c.description = std::string(250, 'a');
  c.services = "部品加工";
  c.press_url = "https://test.example/news";
  // Registry facts come first, then website facts. The corporate number always cites the registry
  // site by name, and the description is cut from 250 to 200 characters. Certainty shows in the
  // label; website-drawn facts cite the website, while the press release cites its own address.
  EXPECT_EQ(fact_text(_company_facts(c)),
            "会社名=株式会社テスト工業@https://www.houjin-bangou.nta.go.jp/\n"
            "法人番号=1234567890123@国税庁法人番号公表サイト\n"
            "所在地=東京都千代田区1-1@https://www.houjin-bangou.nta.go.jp/\n"
            "業種（確定）=製造@https://www.houjin-bangou.nta.go.jp/\n"
            "従業員数（推定）=120人@https://www.houjin-bangou.nta.go.jp/\n"
            "公式サイト=https://test.example@https://test.example\n"
            "事業概要=" + std::string(200, 'a') + "@https://test.example\n"
            "サービス内容=部品加工@https://test.example\n"
            "プレスリリース=https://test.example/news@https://test.example/news");

  // Unknown industry is no fact; a head count of 0 still is, under its own certainty; without a
  // source address the source name stands in, but the head count then has no source.
  models::Company u;
  u.name = "有限会社ゼロ";
  u.prefecture = "大阪府";
  u.industry = "小売";
  u.industry_certainty = "不明";
  u.employees = 0;
  u.employees_certainty = "不明";
  u.source = "csv_import";
  u.description = "店舗運営";
  // With no corporate number there is no number row, and with no website the description row's
  // source is empty.
  EXPECT_EQ(fact_text(_company_facts(u)),
            "会社名=有限会社ゼロ@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "所在地=大阪府@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "従業員数（不明）=0人@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "事業概要=店舗運営@");
  const Json facts = _company_facts(u);
  // Serialized compactly, with the members in the order 項目, 値, 出典.
  EXPECT_EQ(json::dumps(facts[0]), R"({"項目":"会社名","値":"有限会社ゼロ","出典":"利用者が取り込んだCSV（公的データでの確認なし）"})");
}

TEST(SignatureAndOptOut, BuiltOrReplaced) {
  SenderProfile p = sample_profile();
  // Lines run: company, address, department with title, name, mail, phone, URL.
  EXPECT_EQ(_signature_block(p),
            "--\n株式会社サンプル\n東京都千代田区丸の内1-1-1\n営業部 課長\n山田太郎\nEmail: yamada@example.co.jp\nTEL: 03-1234-5678\n"
            "https://example.co.jp");
  p.department = "";
  p.phone = "";
  p.company_url = "";
  // Empty fields drop their lines; the title then stands alone on its line.
  EXPECT_EQ(_signature_block(p), "--\n株式会社サンプル\n東京都千代田区丸の内1-1-1\n課長\n山田太郎\nEmail: yamada@example.co.jp");
  p.signature = "山田\n\n株式会社サンプル";
  // A profile signature replaces the built block verbatim, blank lines included.
  EXPECT_EQ(_signature_block(p), "山田\n\n株式会社サンプル");

  EXPECT_EQ(_unsubscribe_block(p),
            "今後この件でのご連絡が不要な場合は、本メールへ「配信停止」とご返信ください。以後お送りいたしません。");
  p.unsubscribe_note = "配信停止はこちらへ";
  // A profile note likewise replaces the default opt-out sentence.
  EXPECT_EQ(_unsubscribe_block(p), "配信停止はこちらへ");
}

TEST(Template, EmailBodySubjectsAndEvidence) {
  models::Company c = sample_company();
  c.description = "精密部品の製造";
  SenderProfile p = sample_profile();
  p.strengths = "導入の手軽さ";
  p.benefits = "集計作業を減らせます";
  p.track_record = "300社";
  GeneratedMessage m = generate_template(c, p);
  // Seven blocks: addressee, self-introduction, a relation drawn from the prefecture and a certain
  // industry, the service with strength, benefit and record, the CTA with a refusal sentence, the
  // signature, and the opt-out.
  EXPECT_EQ(m.body,
            "株式会社テスト工業 ご担当者様\n"
            "\n"
            "突然のご連絡失礼いたします。株式会社サンプルの山田太郎と申します。\n"
            "\n"
            "東京都を拠点に事業をされていることを公開情報で拝見しました。製造分野での取り組みにも関心を持っております。\n"
            "そのうえで、業務の負荷やコストの課題に関してお役に立てる可能性があると考えご連絡しました。\n"
            "\n"
            "弊社が提供する「クラウド勤怠」は、勤怠管理をクラウドで一元化するサービスです。\n"
            "特徴は導入の手軽さです。\n"
            "集計作業を減らせます。\n"
            "これまでの導入実績: 300社\n"
            "\n"
            "15分ほどオンラインでお話しできますでしょうか。\n"
            "ご不要でしたら、その旨ご返信いただければ以後ご連絡は差し控えます。\n"
            "\n" +
                _signature_block(p) +
                "\n\n"
                "今後この件でのご連絡が不要な場合は、本メールへ「配信停止」とご返信ください。以後お送りいたしません。");
  // Subjects: the service with the sender's company, then the addressee with industry and service,
  // then a short consultation subject. The first one becomes subject.
  EXPECT_EQ(m.subjects, (std::vector<std::string>{"クラウド勤怠のご案内（株式会社サンプル）",
                                                  "株式会社テスト工業様の製造に関するご提案：クラウド勤怠",
                                                  "クラウド勤怠のご相談"}));
  EXPECT_EQ(m.subject, m.subjects[0]);
  EXPECT_EQ(m.generator, "template");
  EXPECT_EQ(m.evidence, _company_facts(c));
  EXPECT_TRUE(m.warnings.empty());
  EXPECT_EQ(m.char_count, static_cast<long long>(text::utf8_length(m.body)));
  std::vector<std::string> keys;
  const Json dict = m.as_dict();
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // as_dict must keep this member order, which is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"subjects", "subject", "body", "generator", "evidence", "warnings", "char_count"}));

  // Without benefits nothing repeats the summary; a summary given as a phrase is completed.
  SenderProfile bare = sample_profile();
  // Cuts the service block out of a body, from its opening words to the next blank line.
  const auto service_block = [&](const std::string& body) {
    const size_t from = body.find("弊社が提供する");
    return body.substr(from, body.find("\n\n", from) - from);
  };
  EXPECT_EQ(service_block(generate_template(c, bare).body), "弊社が提供する「クラウド勤怠」は、勤怠管理をクラウドで一元化するサービスです。");
  bare.service_summary = "勤怠管理の一元化";
  // A summary given as a noun phrase is completed with を実現するサービスです。
  EXPECT_EQ(service_block(generate_template(c, bare).body),
            "弊社が提供する「クラウド勤怠」は、勤怠管理の一元化を実現するサービスです。");

  // A form has no addressee line, and its opt-out is no reply to a mail.
  GeneratedMessage f = generate_template(c, p, "form");
  EXPECT_TRUE(text::starts_with(f.body, "突然のご連絡失礼いたします。")) << f.body;
  const std::string mail_optout = "本メールへ「配信停止」とご返信ください。以後お送りいたしません。";
  const std::string form_optout = "yamada@example.co.jp までその旨お知らせください。以後お送りいたしません。";
  // The form body is the mail body without its addressee block, with the opt-out sentence pointing
  // at the sender's mail instead of asking for a reply.
  std::string expected_form = m.body.substr(std::string("株式会社テスト工業 ご担当者様\n\n").size());
  expected_form.replace(expected_form.find(mail_optout), mail_optout.size(), form_optout);
  EXPECT_EQ(f.body, expected_form);
  EXPECT_EQ(f.subjects, m.subjects);
}

TEST(Template, RelationSentencesByCertainty) {
  struct Case {
    std::optional<std::string> prefecture, industry, certainty, description;
    std::string relation, subject_industry;
  };
  // Traced: a guessed industry is hedged with an apology. An unknown one is left out, and the
  // description, cut from 70 to 60 characters, is quoted instead. A prefecture with a description
  // names both; with nothing, a generic sentence is used. The subject uses the industry whatever
  // its certainty, and 事業 when there is none.
  const std::vector<Case> cases = {
      {std::nullopt, "IT", "推定", std::nullopt,
       "ITに関わる事業と拝察しております（誤りでしたらご容赦ください）。", "IT"},
      {std::nullopt, "IT", "不明", std::string(70, 'x'), "公式サイトに記載の「" + std::string(60, 'x') + "」を拝見しました。",
       "IT"},
      {"北海道", std::nullopt, std::nullopt, "酪農", "北海道を拠点に事業をされていることを公開情報で拝見しました。公式サイトに記載の「酪農」にも関心を持っております。",
       "事業"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "公開されている情報を拝見いたしました。", "事業"},
  };
  for (const auto& k : cases) {
    models::Company c;
    c.name = "株式会社ケース";
    c.prefecture = k.prefecture;
    c.industry = k.industry;
    c.industry_certainty = k.certainty;
    c.description = k.description;
    GeneratedMessage m = generate_template(c, sample_profile());
    // The relation sentence must be its own block line, directly before the line that starts with
    // そのうえで.
    EXPECT_TRUE(text::contains(m.body, "\n\n" + k.relation + "\nそのうえで")) << m.body;
    EXPECT_EQ(m.subjects[1], "株式会社ケース様の" + k.subject_industry + "に関するご提案：クラウド勤怠");
  }
}

// Facts from the user's own CSV name the CSV as their source, and the letter says them as
// known, never as seen; the person the list names is greeted by name.
TEST(Template, FactsOfAUsersListAreTheirsAndThePersonIsGreeted) {
  models::Company c = sample_company();
  c.source = "csv_import";
  c.source_url = "ユーザー取込CSV";
  c.contact_name = "佐藤 花子様";
  // For CSV companies, every row cites the CSV label and ignores source_url. The corporate number
  // is flagged for checking.
  EXPECT_EQ(fact_text(_company_facts(c)),
            "会社名=株式会社テスト工業@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "法人番号（番号要確認）=1234567890123@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "所在地=東京都@利用者が取り込んだCSV（公的データでの確認なし）\n"
            "業種（確定）=製造@利用者が取り込んだCSV（公的データでの確認なし）");
  const GeneratedMessage m = generate_template(c, sample_profile());
  // contact_name is used as given, honorific included, in place of the generic addressee.
  EXPECT_TRUE(text::starts_with(m.body, "株式会社テスト工業 佐藤 花子様\n\n")) << m.body;
  EXPECT_FALSE(text::contains(m.body, "拝見")) << m.body;
  // Facts are said as known, with 存じます, rather than as seen.
  EXPECT_TRUE(text::contains(m.body, "\n\n東京都を拠点に事業をされていると存じます。製造の分野でご活躍と存じます。\nそのうえで")) << m.body;
  // Without facts, a CSV company is not told we read its public information either.
  models::Company bare;
  bare.name = "株式会社空";
  bare.source = "csv_import";
  EXPECT_TRUE(text::contains(generate_template(bare, sample_profile()).body, "\n\n貴社の事業に関心を持っております。\nそのうえで"));
}

TEST(Shrink, DropsEarliestExplanationAndKeepsAddressesWhole) {
  const std::string head(10, 'H'), a(100, 'A'), b(100, 'B'), c(100, 'C'), t(50, 'T');
  // 10 + 3×100 + 3×50 characters, plus six separators of two characters each, gives 472.
  const std::string body = text::join({head, a, b, c, t, t, t}, "\n\n");  // 472 characters
  ASSERT_EQ(text::utf8_length(body), 472u);
  EXPECT_EQ(_shrink(body, 472), body);
  // Traced: dropping A (100 + 2) gives 370 ≤ 400. A limit of 300 also needs B dropped, giving 268,
  // and 200 needs C, giving 166. The first block and the last three are never dropped.
  EXPECT_EQ(_shrink(body, 400), text::join({head, b, c, t, t, t}, "\n\n"));
  EXPECT_EQ(_shrink(body, 300), text::join({head, c, t, t, t}, "\n\n"));
  EXPECT_EQ(_shrink(body, 200), text::join({head, t, t, t}, "\n\n"));
  // With nothing left to drop, 166 > 100 and no web address, so the text is cut to its first 100
  // characters.
  EXPECT_EQ(_shrink(body, 100), text::utf8_prefix(text::join({head, t, t, t}, "\n\n"), 100));

  // An address in the kept blocks is never cut: the text stays over the limit.
  const std::string sig = "--\nhttps://example.co.jp";
  const std::string with_url = text::join({head, a, t, sig, t}, "\n\n");
  // A is dropped. The rest is still over 50, but the signature holds a web address, so no cut is
  // made.
  EXPECT_EQ(_shrink(with_url, 50), text::join({head, t, sig, t}, "\n\n"));
  // Three blocks or fewer are left alone however long they are.
  const std::string short_body = text::join({a, b, c}, "\n\n");
  EXPECT_EQ(_shrink(short_body, 50), short_body);
  // Japanese text is cut by characters, not bytes.
  const std::string jp = text::join({"件", "あ", "い", "う", "え", "お"}, "\n\n");
  // Dropping あ and い leaves 件, う, え, お at ten characters, still over 4 with nothing more to drop.
  // So the first four characters remain: 件, two line ends and う.
  EXPECT_EQ(_shrink(jp, 4), "件\n\nう");
}

TEST(Template, LongBodyLosesSelfIntroductionThenRelationThenService) {
  models::Company c = sample_company();
  c.description = "精密部品の製造";
  SenderProfile p = sample_profile();
  p.problems_solved = std::string(200, 'P');  // relation block grows
  p.service_summary = std::string(250, 'S');  // service block grows
  // A signature that carries the sender disclosure itself: nothing is appended.
  p.signature = "株式会社サンプル 山田太郎\n東京都千代田区丸の内1-1-1\nEmail: yamada@example.co.jp\nhttps://example.co.jp";
  // A limit of 2000 leaves all seven blocks untouched, giving the full length.
  const GeneratedMessage full = generate_template(c, p, "email", 2000);
  const auto blocks = text::split(full.body, "\n\n");
  ASSERT_EQ(blocks.size(), 7u);
  const long long total = full.char_count;
  ASSERT_GT(total, 700);

  auto blocks_of = [&](std::optional<long long> limit) { return text::split(generate_template(c, p, "email", limit).body, "\n\n"); };
  const auto without = [&](std::initializer_list<size_t> dropped) {
    std::vector<std::string> out;
    for (size_t i = 0; i < blocks.size(); ++i)
      if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) out.push_back(blocks[i]);
    return out;
  };
  // Each dropped block also takes one two-character separator with it.
  const long long intro = static_cast<long long>(text::utf8_length(blocks[1])) + 2;
  const long long relation = static_cast<long long>(text::utf8_length(blocks[2])) + 2;
  // One character over drops only the self-introduction; each further step down drops the next
  // block, first the relation, then the service.
  EXPECT_EQ(blocks_of(total - 1), without({1}));
  EXPECT_EQ(blocks_of(total - intro - 1), without({1, 2}));
  EXPECT_EQ(blocks_of(total - intro - relation - 1), without({1, 2, 3}));
  // Head and tail alone still too long, but the signature holds an address: kept whole.
  EXPECT_EQ(blocks_of(100), without({1, 2, 3}));

  // The default length bound is 600, named in the warning.
  const GeneratedMessage standard = generate_template(c, p);
  // Without a limit, the 標準 bound of 600 applies and is named in the warning.
  EXPECT_EQ(standard.warnings, (std::vector<std::string>{"文字数上限(600)に合わせて調整しました"}));
  EXPECT_LE(standard.char_count, 600);
  EXPECT_TRUE(text::starts_with(standard.body, "株式会社テスト工業 ご担当者様\n\n"));
  // The greeting and the opt-out survive shortening.
  EXPECT_TRUE(text::ends_with(standard.body, _unsubscribe_block(p)));
  EXPECT_EQ(standard.char_count, static_cast<long long>(text::utf8_length(standard.body)));
}

TEST(Generate, ChoiceOfWriterWithoutService) {
  const models::Company c = sample_company();
  const SenderProfile p = sample_profile();
  const std::string missing_key = "接続設定の「AI 文章作成（チャット API） › API キー」が未設定のためテンプレートで生成しました";
  {
    ScopedEnv env({{"OPENAI_API_KEY", std::nullopt}});
    // Without a key, both auto and template fall back to the template and end with the missing-key
    // warning, even when the template was asked for.
    for (const char* prefer : {"auto", "template"}) {
      GeneratedMessage m = generate(c, p, "email", std::nullopt, prefer);
      EXPECT_EQ(m.generator, "template");
      ASSERT_FALSE(m.warnings.empty());
      EXPECT_EQ(m.warnings.back(), missing_key) << prefer;
    }
  }
  {
    // A configured key is not used when the template is asked for: no request, no warning.
    ScopedEnv env({{"OPENAI_API_KEY", "sk-test-unused-0123456789"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9"}});
    // The base address points at a loopback port, so any request made would fail. None is made,
    // and no warning is added.
    GeneratedMessage m = generate(c, p, "email", std::nullopt, "template");
    EXPECT_EQ(m.generator, "template");
    EXPECT_TRUE(m.warnings.empty());
  }
}

// The template read as a recipient would, across many senders' own wordings: nothing said twice
// in a row, the user's phrases fitted with an ending that reads, no mail wording on a form, and
// what the website says of the company used when present.
TEST(Template, WordingReadsNaturallyForManySenderProfiles) {
  // Each variant edits a fresh sample profile, one wording style at a time.
  struct Variant {
    const char* what;
    std::function<void(SenderProfile&)> set;
  };
  const std::vector<Variant> variants = {
      {"benefit noun", [](SenderProfile& p) { p.benefits = "工数削減"; }},
      {"benefit verb", [](SenderProfile& p) { p.benefits = "残業時間を30%削減できる"; }},
      {"benefit adjective", [](SenderProfile& p) { p.benefits = "毎月の締め作業が速い"; }},
      {"benefit sentence", [](SenderProfile& p) { p.benefits = "集計作業を減らせます"; }},
      {"benefit closed", [](SenderProfile& p) { p.benefits = "集計の手間がなくなります。"; }},
      {"strength verb", [](SenderProfile& p) { p.strengths = "スマホから打刻できる"; }},
      {"strength noun", [](SenderProfile& p) { p.strengths = "導入の手軽さ"; }},
      {"summary noun", [](SenderProfile& p) { p.service_summary = "勤怠管理の一元化"; }},
      {"summary verb", [](SenderProfile& p) { p.service_summary = "勤怠管理を一元化する"; }},
      {"summary service", [](SenderProfile& p) { p.service_summary = "勤怠管理のクラウドサービス"; }},
      {"record and problem", [](SenderProfile& p) { p.track_record = "300社"; p.problems_solved = "紙の勤怠管理の手間"; }},
      {"own opt-out", [](SenderProfile& p) { p.unsubscribe_note = "配信停止をご希望の際はお知らせください。"; }},
  };
  models::Company full = sample_company();
  full.description = "精密部品の製造";
  models::Company site;
  site.name = "株式会社サイト";
  site.description = "金型の設計";
  site.services = "試作品の短納期対応";
  models::Company bare;
  bare.name = "株式会社ナシ";
  models::Company guessed = sample_company();
  guessed.industry_certainty = "推定";
  // Phrases that must not appear in two consecutive sentences.
  const std::vector<std::string> watched = {"拝見", "ご連絡しました", "見込めます", "期待できます", "特徴は"};

  for (const auto& v : variants) {
    SenderProfile p = sample_profile();
    v.set(p);
    // Companies with full registry facts, website facts only, a name only, and a guessed industry.
    for (const auto* c : {&full, &site, &bare, &guessed}) {
      for (const std::string channel : {"email", "form"}) {
        const std::string body = generate_template(*c, p, channel).body;
        SCOPED_TRACE(std::string(v.what) + " / " + c->name + " / " + channel + "\n" + body);
        // Sentences in order, across line ends.
        std::vector<std::string> sentences;
        // Sentences are split on line ends and on 。, dropping blank pieces.
        for (const auto& line : text::split(body, "\n")) {
          for (const auto& part : text::split(line, "。")) {
            if (!text::trim(part).empty()) sentences.push_back(part);
          }
        }
        for (size_t i = 1; i < sentences.size(); ++i)
          for (const auto& w : watched)
            EXPECT_FALSE(text::contains(sentences[i - 1], w) && text::contains(sentences[i], w))
                << "「" << w << "」 twice in a row: " << sentences[i - 1] << " / " << sentences[i];
        // A verb or adjective ending right before が見込めます means a predicate was set in the noun
        // slot.
        for (const char* end : {"る", "う", "く", "す", "つ", "む", "い", "た"})
          EXPECT_FALSE(text::contains(body, std::string(end) + "が見込めます")) << end;
        EXPECT_FALSE(text::contains(body, "るです。") || text::contains(body, "るを実現")) << "a verb forced into a noun slot";
        EXPECT_FALSE(text::contains(body, "。。"));
        const size_t service = body.find("弊社が提供する");
        ASSERT_NE(service, std::string::npos);
        // The service line, up to its line end, must close with 。.
        EXPECT_TRUE(text::ends_with(body.substr(service, body.find('\n', service) - service), "。")) << "service line ends";
        if (!p.benefits.empty()) {
          std::string own = p.benefits;
          // A trailing 。 is stripped, since the template may place the benefit before its own
          // punctuation.
          if (text::ends_with(own, "。")) own.resize(own.size() - std::string("。").size());
          EXPECT_TRUE(text::contains(body, own)) << "the user's benefit is kept";
        }
        if (channel == "form") EXPECT_FALSE(text::contains(body, "本メール"));
        // Facts from the website alone must still reach the text.
        if (c == &site) EXPECT_TRUE(text::contains(body, "金型の設計") && text::contains(body, "試作品の短納期対応"));
      }
    }
  }
}

// ---- sender disclosure ---------------------------------------------------------------------------

namespace {

using EnvMap = std::map<std::string, std::optional<std::string>>;

// The mail settings the refusal address comes from, read anew for the scope.
struct MailEnv {
  // Optional, so the destructor can drop the environment override before reading the settings
  // again. Construction reads them after the override is set.
  std::optional<ScopedEnv> env;
  explicit MailEnv(EnvMap v) : env(std::in_place, std::move(v)) { config::reload_settings(); }
  ~MailEnv() {
    env.reset();  // the environment restored first, then read again
    config::reload_settings();
  }
};

}  // namespace

TEST(SenderDisclosure, MissingPartsAreNamed) {
  // Both mail-settings addresses are unset, so the profile's mail is the only source of a refusal
  // address.
  MailEnv env(EnvMap{{"SENDER_EMAIL", std::nullopt}, {"REPLY_TO", std::nullopt}});
  const std::string name = "送信者名または会社名", address = "住所", contact = "苦情・問い合わせ先（電話番号またはメール）",
                    optout = "配信停止の受付アドレス";
  struct Case {
    std::string what;
    std::function<void(SenderProfile&)> change;
    std::vector<std::string> missing;
  };
  // Traced: a blank address is missing, and a person's name suffices without a company. A phone is
  // a contact but cannot take refusals. info@ is no usable mail, so the contact and the refusal
  // address are both missing.
  const std::vector<Case> cases = {
      {"complete", [](SenderProfile&) {}, {}},
      {"no address", [](SenderProfile& p) { p.sender_address = "  "; }, {address}},
      {"person without company", [](SenderProfile& p) { p.company_name = ""; }, {}},
      {"no name at all", [](SenderProfile& p) { p.company_name = p.sender_name = ""; }, {name}},
      {"phone alone is a contact", [](SenderProfile& p) { p.sender_email = ""; }, {optout}},
      {"nothing to reach", [](SenderProfile& p) { p.sender_email = "info@"; p.phone = ""; }, {contact, optout}},
  };
  for (const auto& k : cases) {
    SenderProfile p = sample_profile();
    k.change(p);
    EXPECT_EQ(disclosure::sender_disclosure(p).missing(), k.missing) << k.what;
  }
  // The reply address of the mail settings takes refusals even when the profile has no address.
  MailEnv reply(EnvMap{{"REPLY_TO", "stop@example.co.jp"}});
  SenderProfile p = sample_profile();
  p.sender_email = "";
  EXPECT_EQ(disclosure::sender_disclosure(p).optout, "stop@example.co.jp");
  EXPECT_TRUE(disclosure::sender_disclosure(p).missing().empty());
}

TEST(SenderDisclosure, MailsCarryEveryLineFormsAreLeftAlone) {
  // With both set, the refusal address comes from REPLY_TO, not SENDER_EMAIL.
  MailEnv env(EnvMap{{"SENDER_EMAIL", "info@example.co.jp"}, {"REPLY_TO", "stop@example.co.jp"}});
  const models::Company c = sample_company();

  // The template's own signature names the sender, the address and the contact; the refusal
  // address of the mail settings is added below the opt-out sentence.
  GeneratedMessage m = generate_template(c, sample_profile());
  EXPECT_TRUE(text::contains(m.body, "\n東京都千代田区丸の内1-1-1\n")) << m.body;
  // Only the refusal line is added, joined to the opt-out block, so the block count stays at
  // seven.
  EXPECT_TRUE(text::ends_with(m.body, _unsubscribe_block(sample_profile()) + "\n配信停止のご連絡先: stop@example.co.jp")) << m.body;
  EXPECT_TRUE(m.warnings.empty());
  EXPECT_EQ(m.char_count, static_cast<long long>(text::utf8_length(m.body)));
  EXPECT_EQ(text::split(m.body, "\n\n").size(), 7u) << "joined to the closing block";
  // Forms get none of the appended lines.
  EXPECT_FALSE(text::contains(generate_template(c, sample_profile(), "form").body, "stop@example.co.jp"));

  // A signature of its own without the disclosure gets the missing lines; a profile without an
  // address is warned about, never given an empty line.
  SenderProfile bare = sample_profile();
  bare.signature = "山田";
  bare.sender_address = "";
  m = generate_template(c, bare);
  // The contact line joins phone and mail with a slash; the empty address gets no line.
  EXPECT_TRUE(text::ends_with(m.body, "\nお問い合わせ・苦情の連絡先: TEL 03-1234-5678 / Email yamada@example.co.jp\n"
                                      "配信停止のご連絡先: stop@example.co.jp"))
      << m.body;
  EXPECT_FALSE(text::contains(m.body, "住所:"));
  EXPECT_EQ(m.warnings, (std::vector<std::string>{"送信者表示（特定電子メール法）が不足しています: 住所。このままでは実送信できません"}));

  // Appending is idempotent: a text that shows every value comes back unchanged.
  const auto d = disclosure::sender_disclosure(sample_profile());
  const auto once = disclosure::ensure_lines("本文です。", d);
  // All four lines are added to a plain text, in order: sender, address, contact, refusal.
  EXPECT_EQ(once.appended.size(), 4u);
  EXPECT_EQ(once.body,
            "本文です。\n送信者: 株式会社サンプル 山田太郎\n住所: 東京都千代田区丸の内1-1-1\n"
            "お問い合わせ・苦情の連絡先: TEL 03-1234-5678 / Email yamada@example.co.jp\n配信停止のご連絡先: stop@example.co.jp");
  // A second pass finds each value already present and adds nothing.
  const auto twice = disclosure::ensure_lines(once.body, d);
  EXPECT_TRUE(twice.appended.empty());
  EXPECT_EQ(twice.body, once.body);
}
