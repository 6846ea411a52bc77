/*
 * Calls the page-level helpers of the company site reading directly on literal HTML and link
 * lists, so no server or shared state is involved. The helpers cover turning HTML into text,
 * pulling out links, ranking contact and press candidates, recognising a real contact form,
 * reading the meta description and a phone number, scanning for mail addresses and choosing one.
 * The expected values pin down the rules the reading relies on: same-site filtering, exclude
 * lists, ranking by where a hint appears, the description's length bounds, and agreement between
 * the address scanner and the address pattern.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "app/rules/safety.h"
#include "app/base/mail_address.h"

using namespace voramo;
using namespace voramo::enrich;
using detail::Link;

namespace {

// Script, style and noscript bodies are dropped whatever the tag's case, but <scripts> is a
// different tag and its text stays. A script that is never closed swallows the rest of the page.
TEST(EnrichPage, TextOfDropsScriptsAndTagsAndCollapsesSpace) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>営業の\n  ご連絡は</p><p>お断り</p>", "営業の ご連絡は お断り"},
      {"a<SCRIPT type=\"x\">var s = '<p>hidden</p>';\n</Script>b", "a b"},
      {"<style>p{}</style><noscript>no</noscript>visible", "visible"},
      {"<scripts>kept</scripts>", "kept"},
      {"x<script>never closed <p>gone", "x"},
      {"&amp; &nbsp;kept", "&amp; &nbsp;kept"},
      {"a <> b", "a <> b"},
      {"x < y", "x < y"},
      {"全角\u3000空白\t\r\nと改行", "全角 空白 と改行"},
  };
  // Entities are not decoded, a "<" that does not open a tag is kept, and any run of white space,
  // including U+3000 and CR LF, becomes one space.
  for (const auto& c : cases) EXPECT_EQ(detail::_text_of(c.html), c.text) << c.html;
}

TEST(EnrichPage, LinksTakeDoubleQuotedHrefsResolvedAgainstThePage) {
  // Only double-quoted hrefs are taken. The single-quoted link, javascript: and fragment-only
  // links, and the unclosed <a> all produce nothing. Attribute names match in any case, and a
  // newline may stand between "<a" and its attributes.
  const std::string html =
      "<A HREF=\"../contact/\" class=x><span>お問い合わせ</span>\n</a>"
      "<a href='/single'>single quotes</a>"
      "<a href=\"javascript:void(0)\">js</a><a href=\"#top\">top</a>"
      "<a\nclass=\"n\" href=\"https://other.jp/p?q=1\">\n  外部  </a>"
      "<a href=\"/お問い合わせ/\">日本語パス</a>"
      "<a href=\"/open\">never closed";
  // "../contact/" resolves against /company/about.html to /contact/. Labels lose their inner tags
  // and surrounding white space, and a Japanese path is percent-encoded as UTF-8.
  const std::vector<Link> expected = {
      {"https://www.a.co.jp/contact/", "お問い合わせ"},
      {"https://other.jp/p?q=1", "外部"},
      {"https://www.a.co.jp/%E3%81%8A%E5%95%8F%E3%81%84%E5%90%88%E3%82%8F%E3%81%9B/", "日本語パス"},
  };
  EXPECT_EQ(detail::_links(html, "https://www.a.co.jp/company/about.html"), expected);
}

TEST(EnrichPage, CandidatesKeepTheSiteAndRankByWhereTheHintIs) {
  const std::vector<Link> links = {
      {"https://www.a.co.jp/ir/contact.html", "お問い合わせ"},          // excluded path
      {"https://shop.a.co.jp/contact/", "お問い合わせ"},                 // another sub-domain
      {"https://other.jp/contact/", "お問い合わせ"},                     // another site
      {"https://a.co.jp/x/inquiry-form?x=1", "資料"},                   // hint in the last segment
      {"https://www.a.co.jp/support/faq-top", "よくある質問"},          // excluded (/faq)
      {"https://www.a.co.jp/support/page", "詳しく"},                    // hint anywhere in the address
      {"https://www.a.co.jp/about/", "会社概要"},                       // no hint
      {"https://www.a.co.jp/%E3%81%8A%E5%95%8F%E3%81%84%E5%90%88%E3%82%8F%E3%81%9B/", "窓口"},  // hint in the encoded path
      {"https://www.a.co.jp/%E3%81%8A%E5%95%8F%FF/", "窓口"},           // escapes that are no text: no hint
      {"https://www.a.co.jp/otoiawase/", "Contact Us"},                 // hint in the label
      {"https://www.a.co.jp/support/page", "お問い合わせ"},              // duplicate: first score stays
  };
  // The label hint ranks first, then hints in the last path segment (inquiry-form before the
  // encoded path, keeping input order on a tie), then a hint anywhere. The duplicate /support/page
  // keeps its first, lower score despite its later お問い合わせ label.
  const std::vector<std::string> expected = {
      "https://www.a.co.jp/otoiawase/",
      "https://a.co.jp/x/inquiry-form?x=1",
      "https://www.a.co.jp/%E3%81%8A%E5%95%8F%E3%81%84%E5%90%88%E3%82%8F%E3%81%9B/",
      "https://www.a.co.jp/support/page",
  };
  EXPECT_EQ(detail::_candidates(links, CONTACT_HINTS, "a.co.jp", &CONTACT_EXCLUDE), expected);
  // Without the exclude list the /ir/ page ranks first on its label.
  EXPECT_EQ(*detail::_pick(links, CONTACT_HINTS, "a.co.jp"), "https://www.a.co.jp/ir/contact.html");
  EXPECT_FALSE(detail::_pick(links, PRESS_HINTS, "a.co.jp"));
}

// A form needs a <form> element; a textarea inside one is enough. A mail input or a mail word also
// needs a submit, either type="submit" or a 送信 button, while a text box with a 検索 button is not
// enough.
TEST(EnrichPage, ContactFormTestNeedsARealForm) {
  const struct {
    const char* name;
    const char* html;
    bool form;
  } cases[] = {
      {"mail input and submit, no textarea", "<form><input type=\"email\" name=\"e\"><input type=\"submit\"></form>",
       true},
      {"search box only", "<FORM action=\"/search\"><input type=\"text\" name=\"q\"><button>検索</button></form>", false},
      {"textarea alone", "<form><TEXTAREA></TEXTAREA></form>", true},
      {"mail word and 送信 button", "<form><label>E-Mail</label><input name=\"x\"><button>送信</button></form>", true},
      {"mail without submit", "<form><input type=\"email\"></form>", false},
      {"no form element", "<p>お問い合わせは info@a.co.jp へ</p><textarea></textarea>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_looks_like_contact_form(c.html), c.form) << c.name;
}

TEST(EnrichPage, DescriptionAndPhone) {
  const struct {
    std::string html;
    std::optional<std::string> description;
  } meta_cases[] = {
      {"<META NAME=\"description\" lang=\"ja\" CONTENT=\"  株式会社テストの公式サイトです  \">", "株式会社テストの公式サイトです"},
      {"<meta content=\"株式会社テストの公式サイトです\" name=\"description\">", std::nullopt},  // content first
      {"<meta name=\"description\" content=\"短すぎる\">", std::nullopt},
      {"<meta name=\"description\" content=\"" + std::string(301, 'x') + "\">", std::nullopt},
      {"<meta name=\"description\"><p content=\"later tag content value\">", std::nullopt},
      {"<meta name=\"keywords\" content=\"a,b\"><meta name=\"description\" content=\"二番目のメタタグの説明文\">",
       "二番目のメタタグの説明文"},
  };
  // The name attribute must come before content. The value is trimmed, a value that is too short
  // or 301 characters long is refused, content from a later non-meta tag is not borrowed, and a
  // later meta description is still found.
  for (const auto& c : meta_cases) EXPECT_EQ(detail::_meta_description(c.html), c.description) << c.html;

  const struct {
    const char* text;
    std::optional<std::string> phone;
  } phone_cases[] = {
      {"TEL 03-1234-5678 FAX 03-1234-5679", "03-1234-5678"},
      {"電話 (0120)123-456 まで", std::nullopt},  // must begin with 0
      {"電話 0120(123)456", "0120(123)456"},
      {"郵便番号 123-4567", std::nullopt},
  };
  // A number must begin with 0, though parentheses may follow the leading digits; a postal code is
  // not a phone number.
  for (const auto& c : phone_cases) EXPECT_EQ(detail::_phone_of(c.text), c.phone) << c.text;
}

// The single-pass scanner must find exactly what the mail address pattern finds.
TEST(EnrichPage, MailScannerAgreesWithTheAddressPattern) {
  // The reference list is every match of the address regex, in order of appearance.
  auto by_pattern = [](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& m : mail_address::regex().find_all(s)) out.push_back(m.str());
    return out;
  };
  std::vector<std::string> inputs = {
      "<a href=\"mailto:info@alpha.co.jp\">info@alpha.co.jp</a>",
      "a@b@c.com", "x@y.z", "x@y.co.jp.", "sales-tokyo@a-b.co.jp,support@a.jp", "logo@2x.png",
      "@@a.b.cd", "u@d.com-x.jp", "u@.com", "u@a..bc", "a.b@c.d.e.fg.h", "日本語info@a.jp日本語",
  };
  // The fixed seed makes the 3000 random strings the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  // Besides address characters and a space, the alphabet holds one non-ASCII byte that never forms
  // a complete UTF-8 character here.
  const std::string alphabet = "ab1.@-_+% x\xE3";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Each random string is 0 to 23 characters long.
    for (int n = rng() % 24; n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
    inputs.push_back(s);
  }
  for (const auto& s : inputs) EXPECT_EQ(detail::_emails_in(s), by_pattern(s)) << s;
}

TEST(EnrichMail, ChoicePrefersTheSitesOwnDomain) {
  const struct {
    const char* name;
    std::vector<std::string> found;
    std::optional<std::string> email;
    std::string reason;
  } cases[] = {
      {"own domain after another", {"Sales@Partner.co.jp", " info@Alpha.co.jp. "}, "info@alpha.co.jp",
       "法人の公開窓口アドレス"},
      {"only another domain", {"taro.yamada@alpha.co.jp", "support@partner.co.jp"}, "support@partner.co.jp",
       "法人の公開窓口アドレス（公式サイトと異なるドメイン）"},
      {"only free mail", {"info@gmail.com"}, std::nullopt, "公開メールは検出しましたが法人窓口と判断できませんでした"},
      {"nothing found", {}, std::nullopt, ""},
  };
  // The own-domain address wins even when found second, and it is trimmed, lower-cased and loses
  // its trailing dot. In the second case the own-domain taro.yamada@ is passed over, so the choice
  // falls to the other domain's support@ with a reason that says so. Free mail gives a reason but
  // no address, and nothing found gives an empty reason.
  for (const auto& c : cases) {
    EnrichResult r;
    detail::_choose_mail(r, c.found, "alpha.co.jp");
    EXPECT_EQ(r.email, c.email) << c.name;
    EXPECT_EQ(r.email_reason, c.reason) << c.name;
  }
}

}  // namespace
