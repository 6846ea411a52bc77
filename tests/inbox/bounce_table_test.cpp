// Bounces written as text by the mail servers people really meet, tied to our send by the
// quoted Message-ID or by the failed recipient, and mails that only look like bounces.
#include <gtest/gtest.h>

#include "app/inbox/inbox.h"

using namespace voramo;
using namespace voramo::inbox;

namespace {

// The Message-ID of our own send; the fake lookup recognises it, and most bounces quote it.
const std::string OURS = "<1765870000.42.99@sender.co.jp>";

// A fake send store for `classify` that knows two Message-IDs, three recipients and one domain; a
// send to the hard-bounced address gets id 1, and any other gets id 2.
class Sent : public SentMail {
 public:
  static SentRef to(const std::string& address, const std::string& id) {
    SentRef r;
    r.send_result_id = address == "gone@client.co.jp" ? 1 : 2;
    r.destination = address;
    r.method = "email";
    r.subject = "ご提案";
    r.message_id = id;
    return r;
  }
  // Matches a Message-ID quoted in a bounce; the mobile carrier's send is not reachable this way,
  // only through its recipient.
  std::optional<SentRef> by_message_id(const std::string& id) override {
    if (id == OURS) return to("gone@client.co.jp", OURS);
    if (id == "<slow.1@sender.co.jp>") return to("slow@client.co.jp", id);
    return std::nullopt;
  }
  // Matches by the failed recipient named in the bounce text.
  std::vector<SentRef> sends_to(const std::string& a) override {
    if (a == "gone@client.co.jp") return {to(a, OURS)};
    if (a == "slow@client.co.jp") return {to(a, "<slow.1@sender.co.jp>")};
    if (a == "gone@ezweb.ne.jp") return {to(a, "<m.3@sender.co.jp>")};
    return {};
  }
  // Only the client domain has a latest send; any other domain finds nothing.
  std::optional<SentRef> latest_to_domain(const std::string& d) override {
    if (d == "client.co.jp") return to("gone@client.co.jp", OURS);
    return std::nullopt;
  }
};

// A copy of our original, with our Message-ID, to embed in bounces the way servers quote the
// failed mail.
std::string copy_of_ours(const std::string& to = "gone@client.co.jp") {
  return "Return-Path: <sales@sender.co.jp>\r\nMessage-ID: " + OURS + "\r\nFrom: sales@sender.co.jp\r\nTo: " + to +
         "\r\nSubject: ご提案\r\n\r\n突然のご連絡失礼いたします。\r\n";
}

// The Message-ID comes from `std::hash` of subject plus body, modulo 100000, so distinct cases get
// distinct IDs in practice, though the exact value depends on the library. `extra` goes before
// MIME-Version and must end in CRLF.
std::string mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& extra = "") {
  return "From: " + from + "\r\nTo: sales@sender.co.jp\r\nSubject: " + subject +
         "\r\nMessage-ID: <b" + std::to_string(std::hash<std::string>{}(subject + body) % 100000) +
         "@mx>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0900\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

struct Case {
  const char* name;
  std::string raw;
  Kind kind;
  std::string address;
};

// Some samples quote our mail, some only name the failed recipient, and one gives only our
// Message-ID with no recipient at all, so its address has to come from the send record. The three
// delay warnings have to come out as temporary, not permanent.
std::vector<Case> samples() {
  return {
      {"Postfix, returned message attached",
       "From: MAILER-DAEMON@mx.sender.co.jp (Mail Delivery System)\r\nTo: sales@sender.co.jp\r\n"
       "Subject: Undelivered Mail Returned to Sender\r\nMessage-ID: <pf1@mx.sender.co.jp>\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"P\"\r\n\r\n--P\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
       "This is the mail system at host mx.sender.co.jp.\r\n\r\nI'm sorry to have to inform you that your message could not\r\n"
       "be delivered to one or more recipients. It's attached below.\r\n\r\n"
       "<gone@client.co.jp>: host mx.client.co.jp[203.0.113.5] said: 550 5.1.1\r\n"
       "    <gone@client.co.jp>: Recipient address rejected: User unknown in virtual\r\n"
       "    mailbox table (in reply to RCPT TO command)\r\n\r\n--P\r\nContent-Type: message/rfc822\r\n\r\n" +
           copy_of_ours() + "\r\n--P--\r\n",
       Kind::Bounce, "gone@client.co.jp"},
      {"Exim",
       mail("Mail Delivery System <Mailer-Daemon@mail.sender.co.jp>", "Mail delivery failed: returning message to sender",
            "This message was created automatically by mail delivery software.\r\n\r\n"
            "A message that you sent could not be delivered to one or more of its\r\nrecipients. This is a permanent error. "
            "The following address(es) failed:\r\n\r\n  gone@client.co.jp\r\n    host mx.client.co.jp [203.0.113.7]\r\n"
            "    SMTP error from remote mail server after RCPT TO:<gone@client.co.jp>:\r\n"
            "    550 5.1.1 <gone@client.co.jp>: User unknown\r\n\r\n"
            "------ This is a copy of the message, including all the headers. ------\r\n\r\n" + copy_of_ours()),
       Kind::Bounce, "gone@client.co.jp"},
      {"Sendmail",
       mail("Mail Delivery Subsystem <MAILER-DAEMON@relay.sender.co.jp>", "Returned mail: see transcript for details",
            "The original message was received at Wed, 16 Dec 2026 09:58:01 +0900\r\nfrom localhost [127.0.0.1]\r\n\r\n"
            "   ----- The following addresses had permanent fatal errors -----\r\n<gone@client.co.jp>\r\n"
            "    (reason: 550 5.1.1 <gone@client.co.jp>... User unknown)\r\n\r\n"
            "   ----- Transcript of session follows -----\r\n... while talking to mx.client.co.jp.:\r\n"
            ">>> RCPT To:<gone@client.co.jp>\r\n<<< 550 5.1.1 <gone@client.co.jp>... User unknown\r\n\r\n" +
                copy_of_ours()),
       Kind::Bounce, "gone@client.co.jp"},
      {"qmail",
       mail("MAILER-DAEMON@mail.sender.co.jp", "failure notice",
            "Hi. This is the qmail-send program at mail.sender.co.jp.\r\n"
            "I'm afraid I wasn't able to deliver your message to the following addresses.\r\n"
            "This is a permanent error; I've given up. Sorry it didn't work out.\r\n\r\n<gone@client.co.jp>:\r\n"
            "203.0.113.9 does not like recipient.\r\nRemote host said: 550 5.1.1 <gone@client.co.jp>: Recipient address rejected\r\n"
            "Giving up on 203.0.113.9.\r\n\r\n--- Below this line is a copy of the message.\r\n\r\n" + copy_of_ours()),
       Kind::Bounce, "gone@client.co.jp"},
      {"Exchange / Outlook NDR",
       mail("Microsoft Outlook <MicrosoftExchange329e71ec88ae4615bbc36ab6ce41109e@client.co.jp>", "Undeliverable: ご提案",
            "Delivery has failed to these recipients or groups:\r\n\r\ngone@client.co.jp\r\n"
            "The email address you entered couldn't be found. Please check the recipient's email address and try to resend the "
            "message.\r\n\r\nDiagnostic information for administrators:\r\n\r\nGenerating server: EX01.client.local\r\n\r\n"
            "gone@client.co.jp\r\nRemote Server returned '550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found by SMTP "
            "address lookup'\r\n\r\nOriginal message headers:\r\n\r\n" + copy_of_ours(),
            "Auto-Submitted: auto-replied\r\n"),
       Kind::Bounce, "gone@client.co.jp"},
      {"Exchange NDR in Japanese",
       mail("Microsoft Outlook <postmaster@client.co.jp>", "配信不能: ご提案",
            "次の受信者またはグループへの配信に失敗しました:\r\n\r\ngone@client.co.jp\r\n"
            "入力したメール アドレスが見つかりませんでした。受信者のメール アドレスを確認して、メッセージを再送信してください。\r\n\r\n"
            "管理者向けの診断情報:\r\n\r\ngone@client.co.jp\r\nリモート サーバーから '550 5.1.10 RESOLVER.ADR.RecipientNotFound; "
            "Recipient not found by SMTP address lookup' が返されました\r\n"),
       Kind::Bounce, "gone@client.co.jp"},
      {"Gmail, as text",
       mail("Mail Delivery Subsystem <mailer-daemon@googlemail.com>", "Delivery Status Notification (Failure)",
            "** Address not found **\r\n\r\nYour message wasn't delivered to gone@client.co.jp because the address couldn't be "
            "found, or is unable to receive mail.\r\n\r\nThe response was:\r\n\r\n"
            "550 5.1.1 The email account that you tried to reach does not exist.\r\n"),
       Kind::Bounce, "gone@client.co.jp"},
      {"Japanese provider",
       mail("MAILER-DAEMON@mail.provider.ne.jp", "配信不能のお知らせ (Returned mail)",
            "お客様が送信されたメールは、以下の宛先に配信できませんでした。\r\n\r\n宛先: gone@client.co.jp\r\n"
            "理由: 宛先のメールアドレスが存在しません (550 User unknown)\r\n\r\n送信されたメールのヘッダー:\r\nMessage-ID: " +
                OURS + "\r\nSubject: ご提案\r\n"),
       Kind::Bounce, "gone@client.co.jp"},
      {"Japanese mobile carrier",
       mail("Mail Administrator <postmaster@ezweb.ne.jp>", "Mail System Error - Returned Mail",
            "This Message was undeliverable due to the following reason:\r\n\r\n<gone@ezweb.ne.jp> is not a valid mailbox\r\n"),
       Kind::Bounce, "gone@ezweb.ne.jp"},
      {"Postfix delay warning",
       mail("MAILER-DAEMON@mx.sender.co.jp (Mail Delivery System)", "Delayed Mail (still being retried)",
            "This is the mail system at host mx.sender.co.jp.\r\n\r\n# THIS IS A WARNING ONLY.  YOU DO NOT NEED TO RESEND YOUR MESSAGE. #\r\n\r\n"
            "Your message could not be delivered for 4.0 hours.\r\nIt will be retried until it is 5.0 days old.\r\n\r\n"
            "<slow@client.co.jp>: connect to mx.client.co.jp[203.0.113.8]:25: Connection timed out\r\n"),
       Kind::BounceTemporary, "slow@client.co.jp"},
      {"Exim delay warning",
       mail("Mail Delivery System <Mailer-Daemon@mail.sender.co.jp>", "Warning: message 1abcDE-0001Xy-Ab delayed 24 hours",
            "This message was created automatically by mail delivery software.\r\n"
            "A message that you sent has not yet been delivered to one or more of its\r\nrecipients after more than 24 hours on the queue.\r\n\r\n"
            "  slow@client.co.jp\r\n    Delay reason: SMTP error from remote mail server after RCPT TO:<slow@client.co.jp>:\r\n"
            "    451 4.7.1 Greylisted, please try again later\r\n\r\nNo action is required on your part.\r\n"),
       Kind::BounceTemporary, "slow@client.co.jp"},
      {"Gmail delay",
       mail("Mail Delivery Subsystem <mailer-daemon@googlemail.com>", "Delivery Status Notification (Delay)",
            "** Message not delivered yet **\r\n\r\nThere was a temporary problem delivering your message to slow@client.co.jp. "
            "Gmail will retry for 46 more hours.\r\n\r\nThe response was:\r\n\r\nThe recipient server did not accept our requests to "
            "connect. [mx.client.co.jp 203.0.113.8: timed out]\r\n"),
       Kind::BounceTemporary, "slow@client.co.jp"},
      {"Japanese provider, mail quoted by its Message-ID only",
       mail("メール配信システム <postmaster@provider.ne.jp>", "【配信エラー】メールをお届けできませんでした",
            "以下のメールは宛先に届きませんでした。送信先のアドレスをご確認ください。\r\n\r\n---- 元のメール ----\r\n"
            "Message-ID: " + OURS + "\r\n"),
       Kind::Bounce, "gone@client.co.jp"},
  };
}

// Mails that share some features with a bounce: a bounce about a send we never made, a person
// quoting a bounce subject, a quota notice, a success report that quotes our ID, a read receipt,
// and an automatic answer with a postal code shaped like an SMTP code.
std::vector<Case> near_misses() {
  return {
      {"a bounce about somebody else's mail",
       mail("MAILER-DAEMON@mx.sender.co.jp", "Undelivered Mail Returned to Sender",
            "<stranger@else.co.jp>: host said: 550 5.1.1 User unknown\r\n\r\nMessage-ID: <foreign@else.co.jp>\r\n"),
       Kind::NotOurs, ""},
      {"a person forwarding a bounce with a question",
       mail("tanaka@client.co.jp", "Re: Undeliverable: ご提案", "先ほどのメールが届かなかったようです。別のアドレスを教えます。"),
       Kind::Reply, "tanaka@client.co.jp"},
      {"a postmaster notice that is no bounce",
       mail("postmaster@sender.co.jp", "Your mailbox is almost full", "Your mailbox has reached 90% of its quota."), Kind::NotOurs,
       ""},
      {"a success notice",
       mail("MAILER-DAEMON@mx.sender.co.jp", "Successful Mail Delivery Report",
            "Your message was successfully delivered to the destination(s) listed below.\r\n\r\n"
            "<gone@client.co.jp>: delivery via mx.client.co.jp: 250 2.0.0 OK\r\n\r\nMessage-ID: " + OURS + "\r\n"),
       Kind::NotOurs, ""},
      {"a read receipt",
       mail("gone@client.co.jp", "開封済み: ご提案", "このメッセージは 2026/12/16 10:00 に開封されました。", "Auto-Submitted: auto-replied\r\n"),
       Kind::AutoReply, "gone@client.co.jp"},
      {"a postal code in an automatic answer",
       mail("info@client.co.jp", "自動応答: お問い合わせありがとうございます",
            "〒550-0001 大阪市西区 株式会社クライアント\r\n担当者より2営業日以内にご連絡いたします。",
            "Auto-Submitted: auto-replied\r\n"),
       Kind::AutoReply, "info@client.co.jp"},
  };
}

}  // namespace

// Every sample must be tied to a send; the ASSERT stops the loop at the first sample that is not.
// Permanent bounces must also carry the Bounce reply class and a reason with the fixed prefix.
TEST(BounceTable, PlainTextBouncesOfRealServers) {
  Sent sent;
  const auto cases = samples();
  // The table is expected to keep at least twelve samples.
  EXPECT_GE(cases.size(), 12u);
  for (const auto& c : cases) {
    const auto r = classify(mail::parse(c.raw), sent);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.reason;
    EXPECT_EQ(r.address, c.address) << c.name;
    if (c.kind == Kind::Bounce) {
      EXPECT_EQ(r.reply_class, replies::ReplyClass::Bounce) << c.name;
      EXPECT_TRUE(r.reason.starts_with("配信不能の通知")) << c.name << ": " << r.reason;
    }
    ASSERT_TRUE(r.send.has_value()) << c.name;
  }
  // The reason puts the status code first and then the server's diagnostic line, and the quoted
  // copy supplies our Message-ID.
  const auto exim = classify(mail::parse(samples()[1].raw), sent);
  EXPECT_EQ(exim.reason, "配信不能の通知（5.1.1 550 5.1.1 <gone@client.co.jp>: User unknown）");
  EXPECT_EQ(exim.our_message_id, OURS);
}

// None of these may come out as a bounce; the expected kind and address are checked for each one.
TEST(BounceTable, LookAlikesAreNoBounces) {
  Sent sent;
  for (const auto& c : near_misses()) {
    const auto r = classify(mail::parse(c.raw), sent);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.reason;
    EXPECT_EQ(r.address, c.address) << c.name;
  }
}
