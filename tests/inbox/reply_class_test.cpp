// What a reply says about the offer, when an out-of-office writer is back, and the roads an
// opt-out takes: inside an automatic reply, from a mail program's unsubscribe button, from a
// colleague of the address we wrote to.
#include <gtest/gtest.h>

#include "app/inbox/inbox.h"

using namespace voramo;
using namespace voramo::inbox;
using replies::ReplyClass;

namespace {

const std::string OUR_ID = "<s1@sender.co.jp>";

class Sent : public SentMail {
 public:
  static SentRef ours() {
    SentRef r;
    r.send_result_id = 11;
    r.destination = "info@client.co.jp";
    r.method = "email";
    r.subject = "勤怠管理のご提案";
    r.message_id = OUR_ID;
    r.company_id = 5;
    r.campaign_id = 3;
    return r;
  }
  std::optional<SentRef> by_message_id(const std::string& id) override {
    return id == OUR_ID ? std::optional<SentRef>(ours()) : std::nullopt;
  }
  std::vector<SentRef> sends_to(const std::string& a) override {
    return a == "info@client.co.jp" ? std::vector<SentRef>{ours()} : std::vector<SentRef>{};
  }
  std::optional<SentRef> latest_to_domain(const std::string& d) override {
    return d == "client.co.jp" ? std::optional<SentRef>(ours()) : std::nullopt;
  }
};

std::string reply(const std::string& body, const std::string& extra = "", const std::string& from = "info@client.co.jp",
                  const std::string& subject = "Re: 勤怠管理のご提案") {
  return "From: " + from + "\r\nTo: sales@sender.co.jp\r\nSubject: " + subject + "\r\nMessage-ID: <r@client.co.jp>\r\n" +
         "In-Reply-To: " + OUR_ID + "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0900\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n\r\n> 突然のご連絡失礼いたします。\r\n";
}

}  // namespace

TEST(ReplyClass, WhatTheAnswerSaysAboutTheOffer) {
  const struct {
    const char* text;
    ReplyClass expected;
  } cases[] = {
      {"資料をお送りいただけますか。", ReplyClass::Interested},
      {"一度詳しくお話を伺いたいです。", ReplyClass::Interested},
      {"来週火曜の午後でしたら打ち合わせ可能です。", ReplyClass::Interested},
      {"料金表をいただけますでしょうか", ReplyClass::Interested},
      {"オンラインで説明を聞きたいです", ReplyClass::Interested},
      {"興味があります。", ReplyClass::Interested},
      {"前向きに検討したいと思います", ReplyClass::Interested},
      {"お見積りをお願いします", ReplyClass::Interested},
      {"デモを見せていただけますか", ReplyClass::Interested},
      {"日程の候補をいただけますか", ReplyClass::Interested},
      {"Could you send me more details?", ReplyClass::Interested},
      {"We'd be interested in a demo.", ReplyClass::Interested},
      {"今回は見送りますが、資料だけお送りください", ReplyClass::Interested},
      {"今回は見送らせていただきます", ReplyClass::NotInterested},
      {"現在は必要ありません", ReplyClass::NotInterested},
      {"既に他社のサービスを利用しております", ReplyClass::NotInterested},
      {"興味はございません", ReplyClass::NotInterested},
      {"社内で対応しているため不要です", ReplyClass::NotInterested},
      {"検討しましたが、今回は見送ります", ReplyClass::NotInterested},
      {"ご提案ありがとうございます。残念ながら今回はご期待に添えません。", ReplyClass::NotInterested},
      {"Not interested, thanks.", ReplyClass::NotInterested},
      {"We already use a similar tool.", ReplyClass::NotInterested},
      {"担当者が変わりました。今後は佐藤までご連絡ください。", ReplyClass::Other},
      {"このメールはどこで私のアドレスを知りましたか？", ReplyClass::Other},
      {"ありがとうございます。社内で共有いたします。", ReplyClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_text("Re: 勤怠管理のご提案", c.text).reply_class, c.expected) << c.text;
  // Our own subject, quoted back in the reply's subject, says nothing about the answer.
  EXPECT_EQ(classify_text("Re: 資料をお送りします", "承知しました。").reply_class, ReplyClass::Other);
}

TEST(ReplyClass, ReturnDateOfOutOfOfficeReplies) {
  const std::string mail_day = "2026-12-16 01:00:00.000000";
  const struct {
    const char* text;
    const char* back;  // "" when none is stated
  } cases[] = {
      {"12月20日まで不在にしております。12月21日より順次対応いたします。", "2026-12-21"},
      {"夏季休業のため８月１３日～８月１６日はお休みをいただいております", "2027-08-17"},
      {"出張のため1/10（金）まで不在です", "2027-01-11"},
      {"年末年始休業：12月27日（土）から1月4日（日）まで", "2027-01-05"},
      {"2027年1月6日(水)より通常業務となります", "2027-01-06"},
      {"I am out of the office until Monday, December 21 with limited access to email.", "2026-12-22"},
      {"I'm currently on leave and will be back on 5 January 2027.", "2027-01-05"},
      {"不在にしております。戻りは未定です。", ""},
  };
  for (const auto& c : cases) {
    const auto d = return_date(c.text, mail_day);
    EXPECT_EQ(d.value_or(""), c.back) << c.text;
  }
}

TEST(ReplyClass, RepliesAreTiedAndClassed) {
  Sent sent;
  auto r = classify(mail::parse(reply("資料をお送りください。")), sent);
  EXPECT_EQ(r.kind, Kind::Reply);
  EXPECT_EQ(r.reply_class, ReplyClass::Interested);
  ASSERT_TRUE(r.send.has_value());
  EXPECT_EQ(r.send->send_result_id, 11);
  EXPECT_EQ(r.send->campaign_id, 3);
  EXPECT_EQ(r.tie, "message_id");
  EXPECT_EQ(r.fresh, "資料をお送りください。");

  // Out of office, with the day the writer is back.
  r = classify(mail::parse(reply("12月20日まで不在にしております。", "Auto-Submitted: auto-replied\r\n", "info@client.co.jp",
                                 "自動返信: 不在のお知らせ")),
               sent);
  EXPECT_EQ(r.kind, Kind::AutoReply);
  EXPECT_EQ(r.reply_class, ReplyClass::OutOfOffice);
  EXPECT_EQ(r.return_date, "2026-12-21");
  EXPECT_EQ(r.reason, "不在の自動返信（12月21日から戻り）");

  // An opt-out written inside an out-of-office reply counts as an opt-out.
  r = classify(mail::parse(reply("12月20日まで不在にしております。なお、今後の営業メールは不要です。", "Auto-Submitted: auto-replied\r\n")),
               sent);
  EXPECT_EQ(r.kind, Kind::OptOut);
  EXPECT_EQ(r.reply_class, ReplyClass::OptOut);

  // A terse no goes to a person.
  r = classify(mail::parse(reply("不要です。")), sent);
  EXPECT_EQ(r.kind, Kind::Reply);
  EXPECT_TRUE(r.needs_review);
  EXPECT_EQ(r.reply_class, ReplyClass::NotInterested);
}

TEST(ReplyClass, OptOutsByEveryRoad) {
  Sent sent;
  // A mail program's unsubscribe button: our List-Unsubscribe mailto, subject only, no reply headers.
  auto r = classify(mail::parse("From: info@client.co.jp\r\nTo: sales@sender.co.jp\r\nSubject: unsubscribe\r\n"
                                "Message-ID: <u1@client.co.jp>\r\n\r\n"),
                    sent);
  EXPECT_EQ(r.kind, Kind::OptOut);
  EXPECT_EQ(r.address, "info@client.co.jp");
  EXPECT_EQ(r.tie, "address");
  // Even from an address we never wrote to, the unsubscribe mail is honoured for its sender.
  r = classify(mail::parse("From: someone@else.example\r\nTo: sales@sender.co.jp\r\nSubject: unsubscribe\r\n\r\n"), sent);
  EXPECT_EQ(r.kind, Kind::OptOut);
  EXPECT_EQ(r.address, "someone@else.example");
  EXPECT_FALSE(r.send.has_value());
  // A new mail (no reply headers) from an address we wrote to, asking us to stop.
  r = classify(mail::parse("From: info@client.co.jp\r\nSubject: お願い\r\n\r\n今後のご連絡は不要です。\r\n"), sent);
  EXPECT_EQ(r.kind, Kind::OptOut);
  EXPECT_EQ(r.other_destination, "");
  // A colleague at the company's domain, writing fresh: both addresses are named.
  r = classify(mail::parse("From: Suzuki <suzuki@client.co.jp>\r\nSubject: 営業メールについて\r\n\r\n配信停止してください。\r\n"), sent);
  EXPECT_EQ(r.kind, Kind::OptOut);
  EXPECT_EQ(r.tie, "domain");
  EXPECT_EQ(r.address, "suzuki@client.co.jp");
  EXPECT_EQ(r.other_destination, "info@client.co.jp");
  // The same words from a stranger at a web-mail domain answer nothing of ours.
  r = classify(mail::parse("From: someone@gmail.com\r\nSubject: お願い\r\n\r\n配信停止してください。\r\n"), sent);
  EXPECT_EQ(r.kind, Kind::NotOurs);
}
