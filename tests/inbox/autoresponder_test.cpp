// The autoresponder's decision in its order, and the reply it builds.
#include <gtest/gtest.h>

#include "app/inbox/autoresponder.h"
#include "platform/mime.h"

using namespace voramo;
using namespace voramo::autoresponder;

namespace {

// `headers` must end in CRLF; the added CRLF is the blank line that ends the header block.
mail::ParsedMail mail_of(const std::string& headers, const std::string& body = "体験版を試したいです") {
  return mail::parse(headers + "\r\n" + body + "\r\n");
}

}  // namespace

// Each case lets exactly one rule decide. When several could apply, the earlier check in the
// decision order gives the reason; for example suppressed and already-replied together report the
// suppression.
TEST(AutoresponderDecide, ChecksInOrderFirstThatAppliesDecides) {
  const struct {
    std::string headers, body;
    bool suppressed, already;
    bool reply;
    std::string reason;
  } cases[] = {
      {"Subject: x\r\n", "体験版", false, false, false, "差出人アドレスを特定できません"},
      {"From: nobody\r\n", "体験版", false, false, false, "差出人アドレスを特定できません"},
      // Auto-Submitted: "no" is a person's mail; any other value names itself.
      {"From: a@b.jp\r\nAuto-Submitted: no\r\n", "体験版", false, false, true, "体験版の請求と判断しました（「体験版」）"},
      {"From: a@b.jp\r\nAuto-Submitted:  Auto-Replied \r\n", "体験版", false, false, false,
       "自動送信されたメールです（Auto-Submitted: auto-replied）"},
      {"From: a@b.jp\r\nPrecedence: BULK\r\n", "体験版", false, false, false, "一斉配信メールです（Precedence: bulk）"},
      {"From: a@b.jp\r\nPrecedence: first-class\r\n", "体験版", false, false, true, "体験版の請求と判断しました（「体験版」）"},
      {"From: a@b.jp\r\nList-Unsubscribe: <mailto:x@b.jp>\r\n", "体験版", false, false, false,
       "配信システムからのメールです（List-Unsubscribe）"},
      {"From: a@b.jp\r\nX-Autorespond: yes\r\nList-Id: <l.b.jp>\r\n", "体験版", false, false, false,
       "配信システムからのメールです（List-Id）"},
      {"From: a@b.jp\r\nList-Post:\r\n", "体験版", false, false, true, "体験版の請求と判断しました（「体験版」）"},
      {"From: NoReply@b.jp\r\n", "体験版", false, false, false, "返信不可のアドレスです（noreply@b.jp）"},
      {"From: no-reply@b.jp\r\n", "体験版", false, false, false, "返信不可のアドレスです（no-reply@b.jp）"},
      {"From: noreply+orders@b.jp\r\n", "体験版", false, false, false, "返信不可のアドレスです（noreply+orders@b.jp）"},
      {"From: mailer-daemon@b.jp\r\n", "体験版", false, false, false, "返信不可のアドレスです（mailer-daemon@b.jp）"},
      {"From: system.alerts@b.jp\r\n", "体験版", false, false, false, "返信不可のアドレスです（system.alerts@b.jp）"},
      {"From: rooted@b.jp\r\n", "体験版", false, false, true, "体験版の請求と判断しました（「体験版」）"},
      {"From: a@b.jp\r\n", "体験版", true, true, false, "配信停止リストに登録されている相手です"},
      {"From: a@b.jp\r\n", "体験版", false, true, false, "この相手には既に返信済みです"},
      // Keywords in list order; the search ignores letter case, in subject or body.
      {"From: a@b.jp\r\nSubject: FREE TRIAL please\r\n", "ダウンロードも", false, false, true,
       "体験版の請求と判断しました（「ダウンロード」）"},
      {"From: a@b.jp\r\nSubject: Free TRIAL please\r\n", "hello", false, false, true,
       "体験版の請求と判断しました（「trial」）"},
      {"From: a@b.jp\r\nSubject: =?ISO-2022-JP?B?" + mime::base64_encode("\x1b$BBN83HG\x1b(B") + "?=\r\n", "hello",
       false, false, true, "体験版の請求と判断しました（「体験版」）"},
      {"From: a@b.jp\r\nSubject: ご相談\r\n", "見積もりをお願いします", false, false, false,
       "体験版の請求と判断できる語句がありません"},
  };
  // Suppression and earlier replies are passed in through the options rather than looked up, so
  // every case runs without a database.
  for (const auto& c : cases) {
    DecideOptions o;
    o.suppressed = c.suppressed;
    o.already_replied = c.already;
    const Decision d = decide(mail_of(c.headers, c.body), o);
    EXPECT_EQ(d.should_reply, c.reply) << c.headers;
    EXPECT_EQ(d.reason, c.reason) << c.headers;
  }

  // The sender is lower-cased, with the encoded display name and the blanks inside the angle
  // brackets dropped; the Message-ID keeps its brackets and the subject comes back as plain text.
  const Decision d = decide(mail_of("From: =?utf-8?b?" + mime::base64_encode("佐藤") +
                                    "?= < Sato@Example.JP >\r\nMessage-ID: <m1@example.jp>\r\nSubject: Trial\r\n"));
  EXPECT_EQ(d.sender, "sato@example.jp");
  EXPECT_EQ(d.message_id, "<m1@example.jp>");
  EXPECT_EQ(d.subject, "Trial");
}

// Known placeholders are replaced wherever they appear, `{name}` twice here, and `{other}` is left
// as written. The name is the local part of the sender's address.
TEST(AutoresponderReply, TemplateAndDefaultBodyFromTheSenderProfile) {
  Decision d;
  d.sender = "tanaka@client.jp";
  auto [subject, body] = build_reply(d, "https://dl.example.jp/v1", "https://product.example.jp", DEFAULT_SUBJECT,
                                     std::string("{name} 様 {download_url} {product_url} {other} {name}"));
  EXPECT_EQ(subject, "【Voramo】体験版のご案内");
  EXPECT_EQ(body, "tanaka 様 https://dl.example.jp/v1 https://product.example.jp {other} tanaka");

  // A value holding a placeholder is not expanded again.
  d.sender = "";
  // With an empty sender the name falls back to the default addressee. The download URL is itself
  // `{name}` and stays literal, so substitution makes a single pass over the template.
  std::tie(subject, body) = build_reply(d, "{name}", "", "件名", std::string("{name}/{download_url}"));
  EXPECT_EQ(body, "ご担当者/{name}");

  // The signature lists the company, the street address, then the e-mail and TEL on one line, and
  // last the URL; the company name also appears in the opening lines.
  const Json profile = {{"company_name", "株式会社サンプル"},
                        {"sender_email", "support@sample.jp"},
                        {"phone", "03-0000-0000"},
                        {"company_url", "https://sample.jp"},
                        {"sender_address", "東京都千代田区1-1"}};
  const std::string tpl = default_body(profile);
  EXPECT_EQ(tpl.substr(0, tpl.find('\n')), "{name} 様");
  EXPECT_NE(tpl.find("お問い合わせいただき、ありがとうございます。\n株式会社サンプル Voramo サポート窓口です。\n\n"),
            std::string::npos);
  EXPECT_NE(tpl.find("■ ダウンロード\n{download_url}\n\n■ 体験版でできること\n  ・企業検索（実在企業を法人番号付きで取得）\n"),
            std::string::npos);
  EXPECT_NE(tpl.find("■ 製品ページ\n{product_url}\n\nご不明な点がございましたら、本メールへご返信ください。\n"
                     "担当者が確認のうえご回答いたします。\n\n--\n株式会社サンプル\n東京都千代田区1-1\n"
                     "support@sample.jp / TEL 03-0000-0000\nhttps://sample.jp\n"),
            std::string::npos);
  EXPECT_TRUE(tpl.ends_with("https://sample.jp\n"));
  // With no separate product URL, the company URL stands in for it.
  EXPECT_EQ(default_product_url(profile), "https://sample.jp");
  // Without a profile: no organisation is invented.
  EXPECT_TRUE(default_body().ends_with("担当者が確認のうえご回答いたします。\n\n--\n"));
}

// Each entry breaks one type or range rule: keywords as a string, a non-string keyword, a limit
// given as text, a negative limit, a fractional cooling-off, a numeric URL, or an array in place
// of an object. A limit of 0 is accepted.
TEST(AutoresponderSettings, MalformedSectionValuesAreRefused) {
  const Json bad[] = {
      {{"keywords", "体験版"}},
      {{"keywords", {"体験版", 3}}},
      {{"daily_limit", "20"}},
      {{"daily_limit", -1}},
      {{"cooldown_days", 1.5}},
      {{"download_url", 5}},
      Json::array(),
  };
  for (const auto& b : bad) EXPECT_ANY_THROW(validate_section(b)) << b.dump();
  EXPECT_NO_THROW(validate_section({{"keywords", {"体験版"}}, {"daily_limit", 0}, {"cooldown_days", 30}, {"enabled", true}}));
}

// Delivery reports, a null Return-Path and out-of-office or failure subjects are refused even when
// the body holds a keyword. An ordinary Return-Path, or a subject that is merely about the trial,
// still gets a reply.
TEST(AutoresponderDecide, AutomaticMailOfEveryKindIsNeverAnswered) {
  const std::string report_body =
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n体験版のご案内は届きませんでした\r\n"
      "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.b.jp\r\n\r\n"
      "Final-Recipient: rfc822; x@c.jp\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--b--";
  const struct {
    std::string headers, body;
    bool reply;
  } cases[] = {
      {"From: a@b.jp\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n", report_body, false},
      {"From: a@b.jp\r\nReturn-Path: <>\r\n", "体験版", false},
      {"From: a@b.jp\r\nReturn-Path: <a@b.jp>\r\n", "体験版", true},
      {"From: a@b.jp\r\nSubject: 自動返信: 体験版について\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: 不在のお知らせ\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: Out of Office: trial\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: Undelivered Mail Returned to Sender\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: Delivery Status Notification (Failure)\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: 配信不能のお知らせ\r\n", "体験版", false},
      {"From: a@b.jp\r\nSubject: 体験版のダウンロード方法\r\n", "体験版", true},
  };
  for (const auto& c : cases) {
    // Default options: nobody is suppressed or already answered, so only the mail itself decides.
    const Decision d = decide(mail_of(c.headers, c.body));
    EXPECT_EQ(d.should_reply, c.reply) << c.headers << " → " << d.reason;
  }
}
