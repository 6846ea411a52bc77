#include "app/safety.h"

#include <gtest/gtest.h>

#include "platform/text.h"

using namespace voramo;
using namespace voramo::safety;

namespace {
const char* const kPersonalReview = "個人宛の可能性があるため要確認（法人窓口アドレスのみ自動送信対象）";
}

TEST(SafetyDetectors, IsCorporateEmail) {
  const struct {
    std::optional<std::string> email;
    bool allowed;
    const char* reason;
  } cases[] = {
      {std::nullopt, false, "メールアドレスなし"},
      {"", false, "メールアドレスなし"},
      {"   ", false, "メールアドレスなし"},
      {"info@Alpha-Corp.CO.JP ", true, "法人の公開窓口アドレス"},
      {"INFO@alpha.co.jp", true, "法人の公開窓口アドレス"},
      {"info@alpha.co.jp.png", false, "ダミー・非連絡先アドレス"},
      {"logo@2x.png", false, "ダミー・非連絡先アドレス"},
      {"info@example.com", false, "ダミー・非連絡先アドレス"},
      {"abc@", false, "メールアドレス形式が不正"},
      {"no-at-sign", false, "メールアドレス形式が不正"},
      {"info@alpha", false, "メールアドレス形式が不正"},
      {"ｉｎｆｏ@alpha.co.jp", false, "メールアドレス形式が不正"},
      {"info@gmail.com", false, "個人向けメールドメインのため対象外"},
      {"contact@docomo.ne.jp", false, "個人向けメールドメインのため対象外"},
      {"sales-tokyo@alpha.co.jp", true, "法人の公開窓口アドレス"},
      {"support.jp@alpha.co.jp", true, "法人の公開窓口アドレス"},
      {"info+web@alpha.co.jp", true, "法人の公開窓口アドレス"},
      {"pr_team@alpha.co.jp", true, "法人の公開窓口アドレス"},
      {"t.yamada@alpha.co.jp", false, kPersonalReview},
      {"information@alpha.co.jp", false, kPersonalReview},
  };
  for (const auto& c : cases) {
    const auto [allowed, reason] = is_corporate_email(c.email);
    EXPECT_EQ(allowed, c.allowed) << c.email.value_or("<none>");
    EXPECT_EQ(reason, c.reason) << c.email.value_or("<none>");
  }
  EXPECT_EQ(PERSONAL_MAIL_DOMAINS.size(), 20u);
  EXPECT_EQ(CORPORATE_LOCALPARTS.size(), 21u);
  EXPECT_EQ(IGNORE_MAIL_PATTERNS.size(), 8u);
}

TEST(SafetyDetectors, ExtractDomain) {
  const struct {
    std::optional<std::string> in;
    const char* domain;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"  ", ""},
      {"https://WWW.Alpha.CO.JP:8443/contact?x=1", "alpha.co.jp"},
      {"www.alpha.co.jp/about", "alpha.co.jp"},
      {"alpha.co.jp", "alpha.co.jp"},
      {"http://shop.alpha.co.jp#top", "shop.alpha.co.jp"},
      {"Info@WWW.Alpha.co.jp", "www.alpha.co.jp"},  // a mail domain keeps its www.
      {"a@b@Beta.jp", "beta.jp"},
      {"https://user:secret@forms.alpha.jp/x", "forms.alpha.jp"},
      {"https://www.www.alpha.jp", "www.alpha.jp"},  // only one www. dropped
      {"http://[::1/", ""},
      {"ht tp://alpha.jp", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_domain(c.in), c.domain) << c.in.value_or("<none>");
}

TEST(SafetyDetectors, NoSolicitationPatterns) {
  const struct {
    std::string text;
    std::optional<std::string> notice;
  } cases[] = {
      {"", std::nullopt},
      {"お問い合わせはこちらからどうぞ。", std::nullopt},
      {"※営業目的のお問い合わせはご遠慮ください。", "営業目的のお問い合わせはご遠慮"},
      // Broken over lines and padded with full-width spaces: matched on the flattened copy,
      // returned without the blanks.
      {"当社への営業目的の\n　　お問い合わせは\r\n\tご遠慮ください", "営業目的のお問い合わせはご遠慮"},
      {"営業・勧誘はお断りします", "営業・勧誘はお断り"},
      {"勧誘のご連絡はお断りいたします", "勧誘のご連絡はお断り"},
      {"セールスの電話はご遠慮ください", "セールスの電話はご遠慮"},
      {"営業メール不要", "営業メール不要"},
      // English needs its blanks: only the text itself matches.
      {"Notice: No solicitation please.", "No solicitation"},
      {"no\u3000sales  inquiries", "no\u3000sales  inquiries"},
      {"広告・宣伝目的のお問い合わせはお断り", "広告・宣伝目的のお問い合わせはお断り"},
      {"営業のご連絡は受け付けておりません", "営業のご連絡は受け付けておりません"},
      // Near misses.
      {"営業時間は9時から", std::nullopt},
      {"nosolicitation", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_no_solicitation(c.text), c.notice) << c.text;
}

TEST(SafetyDetectors, NoSolicitationNoticeIsCutTo120Characters) {
  // Pattern 6 with a long run of blanks between the words matches on the text itself.
  std::string spaces(200, ' ');
  const auto notice = detect_no_solicitation("No" + spaces + "solicitation");
  ASSERT_TRUE(notice);
  EXPECT_EQ(text::utf8_length(*notice), 120u);
}

TEST(SafetyDetectors, CaptchaAndLoginMarkers) {
  const struct {
    const char* markup;
    std::optional<std::string> captcha, login;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {"<form><input name=q></form>", std::nullopt, std::nullopt},
      {"<div class=\"g-recaptcha\"></div>", "recaptcha", std::nullopt},
      {"<div class=\"H-Captcha\">", "h-captcha", std::nullopt},
      {"<p>画像認証を入力</p>", "画像認証", std::nullopt},
      {"<div class=cf-challenge>", "cf-challenge", std::nullopt},
      {"<INPUT TYPE=\"PASSWORD\">", std::nullopt, "type=\"password\""},
      {"Please Sign In To Continue", std::nullopt, "sign in to continue"},
      {"会員登録が必要です。ログインしてください", std::nullopt, "ログインしてください"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_captcha(c.markup), c.captcha) << c.markup;
    EXPECT_EQ(detect_login_required(c.markup), c.login) << c.markup;
  }
}

TEST(SafetyDetectors, VerdictDict) {
  SafetyVerdict v{STATUS_SENDABLE, {"a", "b"}, METHOD_EMAIL};
  EXPECT_TRUE(v.can_send());
  EXPECT_EQ(json::dumps(v.as_dict()), R"({"status":"送信可","reasons":["a","b"],"method":"email"})");
  EXPECT_EQ(v.reason_text(), "a / b");
  EXPECT_FALSE((SafetyVerdict{STATUS_REVIEW, {}}).can_send());
  EXPECT_EQ((SafetyVerdict{STATUS_REVIEW, {}}).method, "undecided");
}
