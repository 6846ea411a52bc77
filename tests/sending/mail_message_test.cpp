// The message as built: sender and opt-out headers from the settings, the transfer encoding
// chosen by the body, and every variant read back by Python's email package.
#include <gtest/gtest.h>

#include "app/base/config.h"
#include "app/sending/mailer.h"
#include "support/smtp_fixture.h"
#include "platform/mime.h"
#include "platform/text.h"

using namespace voramo;
using namespace voramo::testing;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct SenderEnv {
  ScopedEnv env;
  // The member env is initialised before this body runs, so reload_settings reads the overridden
  // values; each key mapped to std::nullopt is handed to ScopedEnv as it stands.
  explicit SenderEnv(std::map<std::string, std::optional<std::string>> v) : env(std::move(v)) { config::reload_settings(); }
  ~SenderEnv() { config::reload_settings(); }
};

}  // namespace

// Each row sets the sender variables, builds one message and checks From, Reply-To,
// List-Unsubscribe, the one-click header and the Message-ID domain. For example, the fourth row
// has a Reply-To and an https url, so List-Unsubscribe lists the url first and then a mailto route
// to the reply address.
TEST(MailMessage, SenderReplyAndUnsubscribeHeaders) {
  // One-click unsubscribing (List-Unsubscribe-Post) is valid only beside an https address; a
  // mailto route needs a whole address, so "info@" and a bare domain give none.
  const std::string url = "https://sender.co.jp/unsubscribe?u=1";
  // The first four fields and url are inputs: sender name, sender address, reply address, an
  // explicit unsubscribe address and the url passed to build_message. The last four are the
  // expected From, Reply-To, List-Unsubscribe and Message-ID ending. An empty expectation is
  // compared with whatever header() returns for that name.
  struct Case {
    std::optional<std::string> name, email, reply_to, unsubscribe;
    std::string url;
    std::string from, reply_header, list_unsubscribe, id_domain;
  } cases[] = {
      {std::nullopt, "info@sender.co.jp", std::nullopt, std::nullopt, "", "info@sender.co.jp", "",
       "<mailto:info@sender.co.jp?subject=unsubscribe>", "@sender.co.jp>"},
      {"株式会社センダー 営業部", "info@sender.co.jp", "reply@sender.co.jp", std::nullopt, "",
       "株式会社センダー 営業部 <info@sender.co.jp>", "reply@sender.co.jp",
       "<mailto:reply@sender.co.jp?subject=unsubscribe>", "@sender.co.jp>"},
      {"Sender, Inc.", "a@b@mail.sender.jp", std::nullopt, "stop@sender.jp", "", "\"Sender, Inc.\" <a@b@mail.sender.jp>", "",
       "<mailto:stop@sender.jp?subject=unsubscribe>", "@mail.sender.jp>"},
      {std::nullopt, "info@sender.co.jp", "reply@sender.co.jp", std::nullopt, url, "info@sender.co.jp",
       "reply@sender.co.jp", "<" + url + ">, <mailto:reply@sender.co.jp?subject=unsubscribe>", "@sender.co.jp>"},
      // An address without a domain falls through to the next candidate.
      {std::nullopt, "info@sender.co.jp", "info@", std::nullopt, url, "info@sender.co.jp", "info@",
       "<" + url + ">, <mailto:info@sender.co.jp?subject=unsubscribe>", "@sender.co.jp>"},
      {std::nullopt, "sender.jp", std::nullopt, std::nullopt, "", "sender.jp", "", "", "@sender.jp>"},
      {std::nullopt, "info@", std::nullopt, std::nullopt, "", "info@", "", "", "@localhost>"},
      {std::nullopt, "info@", std::nullopt, std::nullopt, url, "info@", "", "<" + url + ">", "@localhost>"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "", "", "", "@localhost>"},
      // Not https: neither a route nor one-click.
      {std::nullopt, "info@sender.co.jp", std::nullopt, std::nullopt, "http://sender.co.jp/u", "info@sender.co.jp", "",
       "<mailto:info@sender.co.jp?subject=unsubscribe>", "@sender.co.jp>"},
  };
  for (const auto& k : cases) {
    // A fresh SenderEnv for each row reloads settings with that row's values and reloads again
    // when the iteration ends, so no row sees another's sender.
    SenderEnv env(Env{{"SENDER_NAME", k.name}, {"SENDER_EMAIL", k.email}, {"REPLY_TO", k.reply_to}});
    const auto m = mailer::build_message("info@alpha.co.jp", "Hello", "Body\n", k.unsubscribe, k.url);
    const Json p = parse_message_text(m.text);
    // Labels failures with the sender address, or "(none)" when it is unset, plus the url.
    const std::string what = k.email.value_or("(none)") + " " + k.url;
    EXPECT_EQ(header(p, "From"), k.from) << what;
    EXPECT_EQ(header(p, "Reply-To"), k.reply_header) << what;
    EXPECT_EQ(header(p, "List-Unsubscribe"), k.list_unsubscribe) << what;
    const bool one_click = text::starts_with(k.url, "https://");
    EXPECT_EQ(header(p, "List-Unsubscribe-Post"), one_click ? "List-Unsubscribe=One-Click" : "") << what;
    EXPECT_TRUE(text::ends_with(m.message_id, k.id_domain)) << m.message_id;
    // The returned message_id and the written header must be the same string.
    EXPECT_EQ(header(p, "Message-ID"), m.message_id);
  }
}

TEST(MailMessage, HeaderLinesStayShortAndReadBackExactly) {
  // Every header line within 998 bytes (and the 78 we aim for), no continuation line of blanks
  // only, and the value decodes back to what was given.
  const std::string unbroken(1000, 'x');
  struct Case {
    std::string what, name, subject;
  } cases[] = {
      {"unbroken ASCII subject", "Sales", unbroken},
      {"unbroken ASCII display name", unbroken, "Hello"},
      {"blanks that matter in the name", "  Taro   Yamada ", "Hello"},
      {"runs of blanks in the subject", "Sales", "a" + std::string(90, ' ') + "b" + std::string(200, ' ')},
      {"long words and specials", "Sales, Inc. " + std::string(120, 'y'), "Re: " + std::string(80, 'z') + " =?x?= end"},
      {"Japanese with double blanks", "営業部  山田", "ご提案  " + std::string(300, 'w')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SenderEnv env(Env{{"SENDER_NAME", k.name}, {"SENDER_EMAIL", "info@sender.co.jp"}, {"REPLY_TO", std::nullopt}});
    const auto m = mailer::build_message("info@alpha.co.jp", k.subject, "b", std::nullopt, "https://sender.co.jp/u");
    // The header block is everything before the first empty line (CRLF CRLF).
    const std::string head = m.text.substr(0, m.text.find("\r\n\r\n"));
    for (const auto& line : text::split(head, "\r\n")) {
      EXPECT_LE(line.size(), 78u) << line;
      // Folding must not leave a continuation line made only of spaces and tabs.
      EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << "a line of blanks only";
    }
    const Json p = parse_message_text(m.text);
    EXPECT_EQ(p["defects"], Json::array());
    EXPECT_EQ(header(p, "Subject"), k.subject);
    // Comparing the JSON text of both values means every leading, trailing and doubled blank, as
    // in "  Taro   Yamada ", must survive encoding exactly.
    EXPECT_EQ(json::dumps(p["from_name"]), json::dumps(Json(k.name)));
  }
}

TEST(MailMessage, MessageIdsAreUniqueAndDatesCarryTheOffset) {
  SenderEnv env(Env{{"SENDER_EMAIL", "info@sender.co.jp"}});
  const auto a = mailer::build_message("info@alpha.co.jp", "s", "b");
  const auto b = mailer::build_message("info@alpha.co.jp", "s", "b");
  EXPECT_NE(a.message_id, b.message_id);
  // <time.pid.random@domain>
  EXPECT_EQ(text::split(a.message_id.substr(1, a.message_id.find('@') - 1), ".").size(), 3u) << a.message_id;
  // "Wed, 16 Dec 2026 17:20:31 +0900"
  const Json p = parse_message_text(a.text);
  const std::string date = header(p, "Date");
  // 31 characters is the length of the example date. The zone offset is the last five characters,
  // so its sign sits at size() - 5.
  ASSERT_GE(date.size(), 31u) << date;
  const char sign = date[date.size() - 5];
  EXPECT_TRUE(sign == '+' || sign == '-') << date;
}

TEST(MailMessage, TransferEncodingFollowsTheBody) {
  SenderEnv env(Env{{"SENDER_EMAIL", "info@sender.co.jp"}});
  // 120 ASCII bytes on one line are more than the 78-byte line limit checked below.
  const std::string long_ascii(120, 'a');
  std::string long_japanese;
  // Each "営" is three bytes in UTF-8, so this line is 120 bytes of non-ASCII text.
  for (int i = 0; i < 40; ++i) long_japanese += "営";
  struct Case {
    std::string body, encoding;
  } cases[] = {
      {"Hello\nWorld\n", "7bit"},
      {"こんにちは\r\n世界\r", "8bit"},
      {long_japanese + "\n二行目\n", "base64"},
      {"Dear all,\n" + long_ascii + " = end\n", "quoted-printable"},
      {"", "7bit"},
  };
  for (const auto& k : cases) {
    const auto m = mailer::build_message("info@alpha.co.jp", "件名", k.body);
    const Json p = parse_message_text(m.text);
    EXPECT_EQ(p["transfer_encoding"], k.encoding) << k.body;
    // Expected body: CRLF and lone CR both become LF, and a final newline is added if missing. So
    // "こんにちは\r\n世界\r" reads back as "こんにちは\n世界\n", while "" stays "".
    EXPECT_EQ(p["body"], text::replace_all(text::replace_all(k.body, "\r\n", "\n"), "\r", "\n") +
                             (k.body.empty() || k.body.back() == '\n' || k.body.back() == '\r' ? "" : "\n"))
        << k.encoding;
    // The raw message must use CRLF throughout, with no LF on its own.
    EXPECT_FALSE(p["bare_lf"].get<bool>()) << k.encoding;
    EXPECT_EQ(p["defects"], Json::array()) << k.encoding;
    // Checks every line of the whole message, body included, not only the headers.
    for (const auto& line : text::split(m.text, "\r\n")) EXPECT_LE(line.size(), 78u) << k.encoding << ": " << line;
  }
}

TEST(MailMessage, HeaderValuesCannotStartHeadersOfTheirOwn) {
  // The display name carries an injected header as well as the subject.
  SenderEnv env(Env{{"SENDER_EMAIL", "info@sender.co.jp"}, {"SENDER_NAME", "Evil\r\nBcc: x@evil.jp"}});
  const auto m = mailer::build_message("info@alpha.co.jp", "Hi\r\nBcc: victim@evil.jp", "b");
  const Json p = parse_message_text(m.text);
  EXPECT_EQ(header(p, "Bcc"), "");
  // Each CR and each LF becomes one space, so "Hi\r\nBcc" reads back as "Hi  Bcc" with two blanks.
  EXPECT_EQ(header(p, "Subject"), "Hi  Bcc: victim@evil.jp");
}

TEST(MailMessage, LongSubjectsFoldIntoWordsThatDecodeBack) {
  SenderEnv env(Env{{"SENDER_EMAIL", "info@sender.co.jp"}, {"SENDER_NAME", "営業部 担当 山田太郎（やまだ たろう）株式会社センダー"}});
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += "ご提案𠮷";  // 4-byte characters too
  const std::string ascii = "A plain subject that is long enough to need folding somewhere in the middle of it ok";
  // One ASCII letter before a long run of 3-byte characters: no word can end on a multiple of
  // three bytes, so the first is written in the Q form rather than padded base64.
  std::string mixed = "A";
  for (int i = 0; i < 20; ++i) mixed += "ご提案";
  // The same long Japanese From is checked with each subject, so folding must hold for display
  // names and subjects alike.
  for (const auto& s : {subject, ascii, mixed}) {
    const auto m = mailer::build_message("info@alpha.co.jp", s, "b");
    const Json p = parse_message_text(m.text);
    EXPECT_EQ(header(p, "Subject"), s);
    EXPECT_EQ(header(p, "From"), "営業部 担当 山田太郎（やまだ たろう）株式会社センダー <info@sender.co.jp>");
    for (const auto& line : text::split(m.text, "\r\n")) EXPECT_LE(line.size(), 78u) << line;
  }
}

TEST(Mime, Base64AndQuotedPrintable) {
  struct Case {
    std::string in, out;
  } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& k : b64) EXPECT_EQ(mime::base64_encode(k.in), k.out) << k.in;
  // 60 bytes encode to 80 characters; with a line length of 76, the first CRLF must come right
  // after the 76th character.
  EXPECT_EQ(mime::base64_encode(std::string(60, 'x'), 76).find("\r\n"), 76u);
  // Trailing blanks are encoded, "=" is escaped, long lines get soft breaks within 76.
  EXPECT_EQ(mime::quoted_printable_encode("a = b \r\n"), "a =3D b=20\r\n");
  const std::string qp = mime::quoted_printable_encode(std::string(200, 'z') + "\r\n");
  // 200 unbroken characters force soft line breaks, and every resulting piece must fit in 76.
  for (const auto& line : text::split(qp, "\r\n")) EXPECT_LE(line.size(), 76u);
}
