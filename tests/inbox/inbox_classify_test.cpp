// Replies to our own mails: opt-out phrasings (and near misses), delivery status
// notifications, automatic replies, and what makes a mail a reply to ours.
#include <gtest/gtest.h>

#include "app/inbox/inbox.h"

using namespace voramo;
using namespace voramo::inbox;

namespace {

// Message-ID of our one send. FakeSent matches it by exact string, angle brackets included, and
// reply() puts it in In-Reply-To.
const std::string OUR_ID = "<1765870000.42.99@sender.jp>";
// Replies take "Re: " before this subject. The subject fallback case uses "RE: " to show that the
// prefix check ignores case.
const std::string OUR_SUBJECT = "業務効率化のご提案（株式会社センダー）";

// An in-memory SentMail that knows one send only. Any other id, address or domain finds nothing,
// which is what makes the unknown sender and foreign report cases NotOurs.
class FakeSent : public SentMail {
 public:
  // Builds a new SentRef on each call. The tests compare its message_id and destination with what
  // classify reports.
  static SentRef ours() {
    SentRef r;
    r.send_result_id = 7;
    r.destination = "info@client.jp";
    r.method = "email";
    r.subject = OUR_SUBJECT;
    r.message_id = OUR_ID;
    r.company_id = 3;
    r.campaign_id = 2;
    return r;
  }
  std::optional<SentRef> by_message_id(const std::string& id) override {
    if (id == OUR_ID) return ours();
    return std::nullopt;
  }
  std::vector<SentRef> sends_to(const std::string& address) override {
    if (address == "info@client.jp") return {ours()};
    return {};
  }
  std::optional<SentRef> latest_to_domain(const std::string& domain) override {
    if (domain == "client.jp") return ours();
    return std::nullopt;
  }
};

// A reply to our mail, quoting it (with our own opt-out note) below the person's text.
std::string reply(const std::string& body, const std::string& extra_headers = "",
                  const std::string& subject = "Re: " + OUR_SUBJECT) {
  // CRLF headers, then extra_headers just before the blank line, then the body. The quoted
  // attribution and "> " lines after the body carry our own opt-out note, so a reply that only
  // quotes it must stay Kind::Reply.
  return "From: Client <info@client.jp>\r\nTo: sales@sender.jp\r\nSubject: " + subject +
         "\r\nMessage-ID: <r1@client.jp>\r\nIn-Reply-To: " + OUR_ID +
         "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0900\r\nContent-Type: text/plain; charset=utf-8\r\n" + extra_headers +
         "\r\n" + body +
         "\r\n\r\n2026年12月15日(火) 9:00 株式会社センダー <sales@sender.jp>:\r\n> 突然のご連絡失礼いたします。\r\n"
         "> 配信停止をご希望の場合は、本メールにその旨ご返信ください。\r\n";
}

// A delivery status notification for `original_id`, as Postfix writes them.
std::string dsn(const std::string& original_id, const std::string& status, const std::string& action,
                const std::string& recipient = "info@client.jp", bool headers_only = false) {
  // With headers_only the returned part is text/rfc822-headers with no body. The original
  // Message-ID must then be found from those headers alone.
  std::string returned = headers_only ? "Content-Type: text/rfc822-headers\r\n\r\n"
                                      : "Content-Type: message/rfc822\r\n\r\n";
  returned += "From: sales@sender.jp\r\nTo: " + recipient + "\r\nSubject: x\r\nMessage-ID: " + original_id + "\r\n";
  if (!headers_only) returned += "\r\nbody of our mail\r\n";
  // A three-part multipart/report: notification text, delivery-status fields, returned message.
  // The status string is repeated in the report's Message-ID and in Diagnostic-Code, and the
  // bounce reason check below quotes both.
  return "From: MAILER-DAEMON@mx.sender.jp (Mail Delivery System)\r\n"
         "Subject: Undelivered Mail Returned to Sender\r\nMessage-ID: <dsn-" + status + "@mx.sender.jp>\r\n"
         "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"BND\"\r\n\r\n"
         "--BND\r\nContent-Description: Notification\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "This is the mail system at host mx.sender.jp.\r\n\r\n"
         "--BND\r\nContent-Description: Delivery report\r\nContent-Type: message/delivery-status\r\n\r\n"
         "Reporting-MTA: dns; mx.sender.jp\r\nArrival-Date: Wed, 16 Dec 2026 10:00:00 +0900\r\n\r\n"
         "Final-Recipient: rfc822; " + recipient + "\r\nOriginal-Recipient: rfc822;" + recipient +
         "\r\nAction: " + action + "\r\nStatus: " + status +
         "\r\nDiagnostic-Code: smtp; 550 " + status + " <" + recipient + ">: Recipient address rejected\r\n\r\n"
         "--BND\r\nContent-Description: Undelivered Message\r\n" + returned + "\r\n--BND--\r\n";
}

}  // namespace

TEST(InboxOptOut, PhrasingsThatAskUsToStop) {
  // Each phrase is checked as the body under a normal reply subject, so only the body can trigger
  // the match.
  const char* yes[] = {
      "配信停止してください。",
      "配信停止希望",
      "配信停止をお願いします",
      "配信停止の方法を教えてください",  // asked as a question, still a request
      "メールの配信を停止してください",
      "配信 中止 願います",
      "今後の配信は不要です",
      "今後の連絡は不要です",
      "今後のご連絡はご遠慮ください",
      "今後一切のご案内は不要です",
      "今後とも連絡はしないでください",
      "ご連絡はお控えください",
      "営業メールは不要です",
      "メールを送らないでください",
      "二度とメールを送ってこないでください",
      "営業はお断りしております",
      "送信リストから削除してください",
      "宛先から外してください",
      "メールアドレスを削除してください",
      "購読を解除してください",
      "受信拒否します",
      "停止をお願いします",
      "送付停止を希望します",
      "メールを止めてください",
      "unsubscribe",
      "Please UNSUBSCRIBE me",
      "I want to opt out",
      "Please remove me from your list",
      "Take me off your mailing list",
      "Stop emailing us.",
      "Do not contact me again",
      "No more emails, thanks",
      "We no longer wish to receive these messages",
      "STOP",
  };
  // Streaming the text names the phrase that failed.
  for (const char* text : yes) EXPECT_TRUE(opt_out_phrase("Re: " + OUR_SUBJECT, text).has_value()) << text;

  // Stop words used in another sense, negated requests and ordinary requests, none of which may
  // match.
  const char* no[] = {
      "停止した件でご相談があります",
      "サーバ停止のお知らせを拝見しました",
      "配信停止は希望しません。引き続きお願いします",
      "今後ともよろしくお願いいたします",
      "資料の送付をお願いします",
      "詳細を教えてください",
      "不要な機能を削除しました",
      "Please send me more information",
      "We don't send invoices by email",
      "Stop by our booth next week",
      "I will stop at your office",
  };
  for (const char* text : no) EXPECT_FALSE(opt_out_phrase("Re: " + OUR_SUBJECT, text).has_value()) << text;

  // The subject of the reply counts; our quoted note below the reply does not.
  EXPECT_TRUE(opt_out_phrase("Re: 配信停止希望", "").has_value());
  // The cut happens at the "On … wrote:" attribution line. The blank line before it is dropped
  // too, leaving no trailing newline.
  EXPECT_EQ(fresh_text("ありがとうございます。\n\nOn Tue, Dec 15, 2026 Sender <s@sender.jp> wrote:\n> 配信停止はこちら"),
            "ありがとうございます。");
}

TEST(InboxClassify, RepliesToOurMails) {
  FakeSent sent;
  // A table of cases. address is empty exactly where kind is NotOurs.
  const struct {
    std::string name, raw;
    Kind kind;
    std::string address;
  } cases[] = {
      {"opt-out reply", reply("今後の連絡は不要です。"), Kind::OptOut, "info@client.jp"},
      {"ordinary reply quoting our opt-out note", reply("ご提案ありがとうございます。資料をお送りください。"), Kind::Reply,
       "info@client.jp"},
      {"out of office", reply("12月20日まで不在にしております。", "", "自動返信: " + OUR_SUBJECT), Kind::AutoReply,
       "info@client.jp"},
      // An opt-out written inside an automatic reply still counts.
      {"auto-submitted with a stop word", reply("配信停止", "Auto-Submitted: auto-replied\r\n"), Kind::OptOut,
       "info@client.jp"},
      {"X-Autoreply", reply("Thanks", "X-Autoreply: yes\r\n"), Kind::AutoReply, "info@client.jp"},
      // Without In-Reply-To: our address and a reply subject make it ours.
      {"subject fallback",
       "From: info@client.jp\r\nSubject: RE: " + OUR_SUBJECT + "\r\nMessage-ID: <r2@client.jp>\r\n\r\nunsubscribe\r\n",
       Kind::OptOut, "info@client.jp"},
      // Any mail from an address we wrote to is an answer, reply subject or not.
      {"same address, not a reply subject",
       "From: info@client.jp\r\nSubject: " + OUR_SUBJECT + "\r\n\r\nunsubscribe\r\n", Kind::OptOut, "info@client.jp"},
      {"unknown sender", "From: other@else.jp\r\nSubject: Re: " + OUR_SUBJECT + "\r\n\r\n配信停止\r\n", Kind::NotOurs, ""},
      {"newsletter of a company we wrote to",
       "From: news@client.jp\r\nList-Unsubscribe: <mailto:leave@client.jp>\r\nSubject: 12月のお知らせ\r\n\r\n"
       "配信停止はこちら\r\n",
       Kind::NotOurs, ""},
      {"permanent failure", dsn(OUR_ID, "5.1.1", "failed"), Kind::Bounce, "info@client.jp"},
      {"permanent failure, headers only", dsn(OUR_ID, "5.2.1", "failed", "info@client.jp", true), Kind::Bounce,
       "info@client.jp"},
      {"temporary failure", dsn(OUR_ID, "4.4.1", "delayed"), Kind::BounceTemporary, "info@client.jp"},
      {"report about a mail that is not ours", dsn("<foreign@else.jp>", "5.1.1", "failed"), Kind::NotOurs, ""},
  };
  for (const auto& c : cases) {
    // Each raw mail goes through mail::parse before classify. On a mismatch the classifier's own
    // reason is printed.
    const Classification r = classify(mail::parse(c.raw), sent);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.reason;
    EXPECT_EQ(r.address, c.address) << c.name;
  }

  // Two body lines separated by CRLF. The reason quotes them joined by a single space and leaves
  // out the quoted text below.
  const Classification optout = classify(mail::parse(reply("今後の連絡は不要です。\r\nよろしくお願いします。")), sent);
  EXPECT_EQ(optout.reason, "返信で配信停止の申し出: 「今後の連絡は不要です。 よろしくお願いします。」");
  EXPECT_EQ(optout.our_message_id, OUR_ID);
  // Empty because the sender is the address we wrote to.
  EXPECT_EQ(optout.other_destination, "");
  // A colleague answering the mail we sent to the company's address: that address is named too.
  std::string forwarded = reply("配信停止してください");
  forwarded.replace(forwarded.find("Client <info@client.jp>"), 23, "tanaka@client.jp");
  const Classification colleague = classify(mail::parse(forwarded), sent);
  EXPECT_EQ(colleague.kind, Kind::OptOut);
  EXPECT_EQ(colleague.address, "tanaka@client.jp");
  EXPECT_EQ(colleague.other_destination, "info@client.jp");
  const Classification bounce = classify(mail::parse(dsn(OUR_ID, "5.1.1", "failed")), sent);
  // The reason gives the Status value, then the whole Diagnostic-Code value, inside full-width
  // parentheses.
  EXPECT_EQ(bounce.reason, "配信不能の通知（5.1.1 smtp; 550 5.1.1 <info@client.jp>: Recipient address rejected）");
}
