// Reading received mail: header words, body charsets, the multipart walk and HTML.
#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/mail_parse.h"
#include "platform/mime.h"

using namespace voramo;

namespace {

// "体験版" in ISO-2022-JP.
const std::string JIS_TAIKENBAN = "\x1b$BBN83HG\x1b(B";

std::string b64(const std::string& s) { return mime::base64_encode(s); }

}  // namespace

TEST(MailParse, HeaderWordsInTheirCharsets) {
  const std::string sjis = encoding::utf8_to_cp932("①髙橋の体験版");
  const struct {
    std::string raw, decoded;
  } cases[] = {
      {"=?UTF-8?B?" + b64("配信停止") + "?=", "配信停止"},
      {"=?ISO-2022-JP?B?" + b64(JIS_TAIKENBAN) + "?=", "体験版"},
      // CP932-only characters under the Shift_JIS label, and the label GMime does not know.
      {"=?Shift_JIS?B?" + b64(sjis) + "?=", "①髙橋の体験版"},
      {"=?windows-31j?B?" + b64(sjis) + "?=", "①髙橋の体験版"},
      {"Re: =?utf-8?q?=E4=BD=93=E9=A8=93?= =?utf-8?b?" + b64("版") + "?= please", "Re: 体験版 please"},
      {"=?utf-8?b?" + b64("株式会社") + "?=\r\n =?utf-8?b?" + b64("テスト") + "?=", "株式会社テスト"},
      {"plain ascii", "plain ascii"},
      // Undecodable words stay as written.
      {"=?x-unknown-charset?B?AAAA?= end", "=?x-unknown-charset?B?AAAA?= end"},
      {"=?utf-8?B?not base64!?=", "=?utf-8?B?not base64!?="},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::decode_header(c.raw), c.decoded) << c.raw;
}

TEST(MailParse, BodyTextFromEachKindOfMail) {
  const std::string sjis_body = encoding::utf8_to_cp932("①体験版～髙橋\r\n");
  const struct {
    std::string name, raw, must_contain, must_not_contain;
  } cases[] = {
      {"single part ISO-2022-JP", "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n" + JIS_TAIKENBAN + "\r\n",
       "体験版", ""},
      {"single part CP932 labelled Shift_JIS",
       "Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           mime::base64_encode(sjis_body, 76),
       "①体験版～髙橋", ""},
      {"no charset means UTF-8", "Subject: x\r\n\r\nダウンロード希望\r\n", "ダウンロード希望", ""},
      {"quoted-printable",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "=E4=BD=93=E9=A8=93=E7=89=88=\r\n=E3=81=8A=E9=A1=98=E3=81=84\r\n",
       "体験版お願い", ""},
      {"HTML-only part inside multipart, tags removed",
       "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<p>体験<b>版</b>の<a href=\"x\">ダウンロード</a>&amp;試用</p>\r\n--b1--\r\n",
       "ダウンロード &試用", "<b>"},
      {"attachments and unknown charsets are skipped",
       "Content-Type: multipart/mixed; boundary=b2\r\n\r\n--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n本文です\r\n"
       "--b2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n添付の中身\r\n"
       "--b2\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n\r\nunreadable\r\n--b2--\r\n",
       "本文です", "添付の中身"},
  };
  for (const auto& c : cases) {
    const auto m = mail::parse(c.raw);
    EXPECT_NE(m.body_text.find(c.must_contain), std::string::npos) << c.name << ": " << m.body_text;
    if (!c.must_not_contain.empty()) EXPECT_EQ(m.body_text.find(c.must_not_contain), std::string::npos) << c.name;
  }
  EXPECT_EQ(mail::parse("Content-Type: multipart/mixed; boundary=b2\r\n\r\n--b2\r\nContent-Type: text/plain; "
                        "charset=x-no-such-charset\r\n\r\nunreadable\r\n--b2--\r\n")
                .body_text.find("unreadable"),
            std::string::npos);
}

TEST(MailParse, HeadersAddressesAndDates) {
  const auto m = mail::parse(
      "From: =?utf-8?b?" + b64("山田 太郎") + "?= <Taro.Yamada@Example.CO.JP>\r\n"
      "Subject: =?utf-8?b?" + b64("お問い合わせ") + "?=\r\n"
      "X-Folded: first\r\n  second\r\n"
      "Date: Wed, 16 Dec 2026 10:00:00 +0900\r\n\r\nbody\r\n");
  EXPECT_EQ(m.header("subject"), "お問い合わせ");
  EXPECT_EQ(m.raw_header("X-Folded"), "first second");
  EXPECT_EQ(mail::address_of(m.header("From")), "Taro.Yamada@Example.CO.JP");
  EXPECT_EQ(mail::date_to_utc(m.raw_header("Date")), "2026-12-16 01:00:00.000000");
  EXPECT_EQ(mail::date_to_utc("not a date"), "");
  // Past what a nanosecond time point holds: unreadable, not an overflow.
  EXPECT_EQ(mail::date_to_utc("Fri, 31 Dec 9999 23:59:59 +0000"), "");

  const struct {
    std::string value, address;
  } addresses[] = {
      {"a@b.jp", "a@b.jp"},
      {"\"Sato, Ken\" <ken@b.jp>", "ken@b.jp"},
      {"ken@b.jp (Ken Sato)", "ken@b.jp"},
      {"undisclosed", "undisclosed"},
      {"", ""},
  };
  for (const auto& a : addresses) EXPECT_EQ(mail::address_of(a.value), a.address) << a.value;
}
