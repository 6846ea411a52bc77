#include "app/rules/safety.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/base/errors.h"
#include "app/base/models.h"
#include "platform/text.h"
#include "support/test_support.h"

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
  // The 21 desk names, and the Japanese sales and inquiry desks in their romaji spellings.
  for (const char* name : {"eigyo", "eigyou", "eigyobu", "eigyoubu", "otoiawase", "toiawase", "uketsuke", "uketuke",
                           "madoguchi", "soudan", "sales", "contact", "inquiry", "support"})
    EXPECT_TRUE(is_corporate_email(std::optional<std::string>(std::string(name) + "@fuji-seimitsu.co.jp")).first) << name;
  EXPECT_TRUE(is_corporate_email(std::optional<std::string>("eigyo-tokyo@fuji-seimitsu.co.jp")).first);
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

// Wordings collected from real company contact pages; each must be found, the way the page
// shows it (line breaks and full-width blanks inside included).
TEST(SafetyDetectors, NoSolicitationRealWordings) {
  const char* const notices[] = {
      "営業目的でのお問い合わせはご遠慮ください。",
      "営業・勧誘目的でのお問い合わせはご遠慮ください。",
      "営業目的のお問い合わせはお控えください。",
      "営業等のお問い合わせはお断りしております。",
      "営業に関するお問い合わせはお断りいたします。",
      "※営業を目的としたお問い合わせはご遠慮ください",
      "営業・セールスのお電話はお断りしております",
      "売り込みのお電話はご遠慮ください",
      "当フォームからの営業はお断りします",
      "営業目的での本フォームのご利用は固くお断りいたします",
      "営業のお問い合わせには対応いたしかねます",
      "営業目的のお問い合わせには返信いたしかねます。",
      "セールス・勧誘はお断りいたします",
      "営業・勧誘等のご連絡はご遠慮願います",
      "営業活動を目的としたお問い合わせは受け付けておりません",
      "営業目的のメールはご遠慮ください",
      "広告・営業目的のご連絡はお控えください",
      "営業目的でのお問い合わせは一切お受けしておりません",
      "営業のご連絡はご遠慮いただいております",
      "営業電話・営業メールはお断りします",
      "売り込み・営業はご遠慮ください",
      "セールスのご連絡はお控えください",
      "勧誘・営業目的でのお問い合わせはご遠慮ください",
      "営業目的の方はご遠慮ください",
      "営業に関するご連絡はご遠慮ください",
      "営業関係のお問い合わせはお断りしています",
      "営業行為はお断りします",
      "営業目的での当フォームの使用を禁止します",
      "商品・サービスの売り込みはご遠慮ください",
      "営業目的のお問い合わせは、ご遠慮ください",
      "営業目的のお問合せはご遠慮ください",
      "営業のお問い合わせについては、お答えできません",
      "営業目的のご連絡につきましては、ご返信いたしかねますのでご了承ください",
      "営業メールの送信はご遠慮ください",
      "営業目的でのご利用はおやめください",
      "勧誘目的のお問い合わせはお受けできません",
      "営業目的のお問い合わせには対応できかねます",
      "営業等のご案内は受付ておりません",
      "営業のご提案はご遠慮ください",
      "セールスのお電話・メールはお断り",
      "営業目的の\nお問い合わせは\n　ご遠慮ください",
      "営業・勧誘\u3000目的での\r\nお問い合わせは　お断りしております",
      "営業\n目的の方からのお問い合わせはご遠慮ください",
      "広告宣伝のメールは受け付けておりません",
      // Phrased as not handling or not answering it.
      "営業を目的としたお問い合わせには対応しておりません",
      "営業を目的としたお問い合わせには\n対応しておりませんので、あらかじめご了承ください。",
      "営業目的のご連絡には一切対応いたしておりません",
      "営業電話はお受けしておりません",
      "セールスのご案内はお受けしておりません",
      "営業メールへの返信はいたしません",
      "営業目的のお問い合わせへのご返信はいたしませんのでご了承ください",
      "営業目的のご連絡には、返信いたしません",
      "勧誘・売り込みに対する回答はいたしかねます",
      "営業目的でのご連絡はご遠慮いただいております",
  };
  for (const char* n : notices) EXPECT_TRUE(detect_no_solicitation(n).has_value()) << n;
  EXPECT_EQ(detect_no_solicitation("営業目的でのお問い合わせはご遠慮ください。"), "営業目的でのお問い合わせはご遠慮");
  EXPECT_EQ(detect_no_solicitation("弊社への営業に関するお問い合わせは\n固くお断りいたします"),
            "営業に関するお問い合わせは固くお断り");
}

// Ordinary company wording that mentions sales but refuses nothing.
TEST(SafetyDetectors, NoSolicitationNearMisses) {
  const char* const texts[] = {
      "営業時間：平日9:00〜18:00",
      "営業日以外のお問い合わせには翌営業日に回答いたします",
      "営業部へのお問い合わせはこちら",
      "営業担当よりご連絡いたします",
      "営業所一覧",
      "営業のご相談はご遠慮なくお問い合わせください",
      "営業代行サービスのお問い合わせ",
      "セールスフォース導入支援のご相談はお気軽に",
      "強引な勧誘にご注意ください",
      "営業目的のお問い合わせについて",
      "営業目的以外でのご利用をお願いします",
      "営業のご提案はお断りしておりません",
      "営業利益の推移",
      "セールスポイントはこちら",
      "営業時間外のお電話にはご対応いたしかねます",
      "土日祝日のお問い合わせは、翌営業日のご対応となります",
      "ご不明点はご遠慮なくお問い合わせください",
      "広告掲載のお問い合わせはこちらから",
      // The "not handled" family around opening hours, working days and service areas.
      "営業時間外のお問い合わせには対応しておりません",
      "営業日以外のご連絡への返信はいたしません",
      "営業時間外はお電話をお受けしておりません",
      "対応エリア外のご依頼はお受けしておりません",
      "対応エリア外からのお問い合わせには対応しておりません",
      "土日は営業しておりませんので、ご返信は翌営業日となります",
      "営業担当への返信は不要です",
  };
  for (const char* t : texts) EXPECT_EQ(detect_no_solicitation(t), std::nullopt) << t;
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
  EXPECT_EQ(json::dumps(v.as_dict()), R"({"status":"送信可","reasons":["a","b"],"method":"email","status_code":"sendable"})");
  EXPECT_EQ(v.reason_text(), "a / b");
  EXPECT_FALSE((SafetyVerdict{STATUS_REVIEW, {}}).can_send());
  EXPECT_EQ((SafetyVerdict{STATUS_REVIEW, {}}).method, "undecided");
}

// ---- suppression, duplicates and the decision (real database) -------------------------------

namespace {

using models::Company;

Company company(std::string name, std::optional<std::string> email = std::nullopt,
                std::optional<std::string> form = std::nullopt) {
  Company c;
  c.name = std::move(name);
  c.email = std::move(email);
  c.contact_form_url = std::move(form);
  return c;
}

void add_send(models::Session& s, std::optional<long long> company_id, std::string destination,
              clock::TimePoint::duration ago, bool dry_run = false, const char* result = "success") {
  models::SendResult r;
  r.company_id = company_id;
  r.method = text::contains(destination, "://") ? "form" : "email";
  r.destination = std::move(destination);
  r.result = result;
  r.dry_run = dry_run;
  r.sent_at = clock::db_time(clock::utcnow() - ago);
  models::insert(s, r);
}

long long audit_count(models::Session& s, const char* action) {
  return s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", {std::string(action)});
}

const char* const kForm = "https://www.omega.jp/contact";
const char* const kFormCheck = "フォーム送信は送信直前に構造・規約を再確認します";

}  // namespace

TEST(Suppression, AddTrimsKeepsCaseAndFindsExistingIgnoringCase) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  const auto first = add_suppression(s, "domain", "  Beta.CO.JP ", "苦情", "import");
  ASSERT_TRUE(first.id);
  EXPECT_EQ(first.value, "Beta.CO.JP");
  const auto again = add_suppression(s, "domain", "beta.co.jp");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.value, "Beta.CO.JP");
  EXPECT_EQ(again.source, "import");
  // Same value under another kind is its own entry.
  EXPECT_NE(add_suppression(s, "keyword", "beta.co.jp").id, first.id);
  EXPECT_EQ(audit_count(s, "suppression.add"), 2);
  s.commit();

  const struct {
    const char* kind;
    const char* value;
    const char* message;
  } errors[] = {
      {"phone", "03-0000-0000", "未知の種別: phone"},
      {"email", " \u3000 ", "値が空です"},
      {"Email", "x@y.jp", "未知の種別: Email"},
  };
  for (const auto& e : errors) {
    try {
      add_suppression(s, e.kind, e.value);
      ADD_FAILURE() << e.kind;
    } catch (const InvalidArgument& ex) {
      EXPECT_STREQ(ex.what(), e.message);
    }
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM suppression"), 2);
}

TEST(Suppression, ValuesAreCheckedByKindAndPastedAddressesCutToTheirDomain) {
  const struct {
    const char* kind;
    const char* given;
    const char* stored;  // nullptr: refused
    const char* note;
  } cases[] = {
      {"email", "info@kyushu-net.co.jp", "info@kyushu-net.co.jp", ""},
      {"email", "info@@kyushu-net", nullptr, ""},
      {"email", "not-an-email", nullptr, ""},
      {"email", "https://kyushu-net.co.jp/", nullptr, ""},
      {"domain", "Fuji-Seimitsu.co.jp", "Fuji-Seimitsu.co.jp", ""},
      {"domain", "https://www.fuji-seimitsu.co.jp/company/", "fuji-seimitsu.co.jp",
       "「https://www.fuji-seimitsu.co.jp/company/」をドメイン「fuji-seimitsu.co.jp」として登録しました"},
      {"domain", "www.fuji-seimitsu.co.jp", "fuji-seimitsu.co.jp",
       "「www.fuji-seimitsu.co.jp」をドメイン「fuji-seimitsu.co.jp」として登録しました"},
      {"domain", "info@fuji-seimitsu.co.jp", "fuji-seimitsu.co.jp",
       "「info@fuji-seimitsu.co.jp」をドメイン「fuji-seimitsu.co.jp」として登録しました"},
      {"domain", "富士精密", nullptr, ""},
      {"domain", "fuji seimitsu.co.jp", nullptr, ""},
      {"domain", "https://", nullptr, ""},
      {"corporate_number", "1234-5678-90123", "1234567890123", ""},
      {"corporate_number", "１２３４５６７８９０１２３", "1234567890123", ""},
      {"corporate_number", "12345", nullptr, ""},
      {"company", "株式会社サンプル", "株式会社サンプル", ""},
      {"keyword", "医療法人", "医療法人", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.given);
    if (!c.stored) {
      EXPECT_THROW(check_suppression_value(c.kind, c.given), InvalidArgument);
      continue;
    }
    const auto v = check_suppression_value(c.kind, c.given);
    EXPECT_EQ(v.value, c.stored);
    EXPECT_EQ(v.note, c.note);
  }
  try {
    check_suppression_value("email", "info@@kyushu-net");
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "メールアドレスの形ではありません（例: info@example.co.jp）: info@@kyushu-net");
  }
}

// A suppression entry re-judges the stored companies it covers at once, and its removal lifts
// the refusal it caused; a refusal notice of the company's own website stays either way.
TEST(Suppression, AnEntryJudgesTheCompaniesItCoversAgainAtOnce) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  const auto stored = [&](long long id) { return *models::get<Company>(s, id); };
  const auto judged = [&](Company c) {
    rejudge(s, c, load_suppression(s));
    models::update(s, c);
    return *c.id;
  };
  Company mail = company("株式会社九州ネット", "info@kyushu-net.co.jp");
  mail.source = "csv_import";
  models::insert(s, mail);
  Company site = company("富士精密株式会社", "info@fuji-seimitsu.co.jp");
  site.website = "https://www.fuji-seimitsu.co.jp/";
  models::insert(s, site);
  Company medical = company("医療法人さくら会", "info@sakura.jp");
  models::insert(s, medical);
  Company notice = company("株式会社おことわり", "info@kotowari.jp");
  notice.safety_status = STATUS_BLOCKED;
  notice.safety_reason = "公式サイトに営業お断りの記載があります（営業のご連絡はお断り）";
  notice.safety_reason_code = reasons::NOTICE_NO_SOLICITATION;
  models::insert(s, notice);
  for (const Company& c : {mail, site, medical, notice}) judged(c);
  EXPECT_EQ(stored(*mail.id).safety_status, STATUS_SENDABLE);
  EXPECT_EQ(stored(*mail.id).safety_reason, "CSV取込（公開の確認なし）・抑止リスト該当なし");

  const struct {
    const char* kind;
    const char* value;
    long long company;
    const char* code;
  } entries[] = {
      {"email", "INFO@kyushu-net.co.jp", *mail.id, reasons::SUPPRESSED_EMAIL},
      {"domain", "https://www.fuji-seimitsu.co.jp/company/", *site.id, reasons::SUPPRESSED_DOMAIN},
      {"keyword", "医療法人", *medical.id, reasons::SUPPRESSED_KEYWORD},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.kind);
    const auto added = add_suppression_entry(s, e.kind, e.value);
    EXPECT_TRUE(added.added);
    EXPECT_EQ(added.rejudged, 1);
    const Company c = stored(e.company);
    EXPECT_EQ(c.safety_status, STATUS_BLOCKED);
    EXPECT_EQ(c.safety_reason_code, e.code);
  }
  // The same entry again changes nothing and judges nobody.
  EXPECT_EQ(add_suppression_entry(s, "email", "info@kyushu-net.co.jp").rejudged, 0);
  // An entry over a refusal notice keeps the notice as the stored reason.
  const auto over = add_suppression_entry(s, "email", "info@kotowari.jp");
  EXPECT_EQ(stored(*notice.id).safety_status, STATUS_BLOCKED);
  EXPECT_EQ(stored(*notice.id).safety_reason_code, reasons::NOTICE_NO_SOLICITATION);

  // Removed from the list (as the list screen does it), the refusal it caused goes with it.
  for (const auto& e : models::select<models::SuppressionEntry>(s, "ORDER BY id")) {
    s.exec("DELETE FROM suppression WHERE id = ?", {*e.id});
    rejudge_covered(s, e);
  }
  EXPECT_EQ(stored(*mail.id).safety_status, STATUS_SENDABLE);
  EXPECT_EQ(stored(*site.id).safety_status, STATUS_SENDABLE);
  EXPECT_EQ(stored(*medical.id).safety_status, STATUS_SENDABLE);
  EXPECT_EQ(stored(*notice.id).safety_status, STATUS_BLOCKED);
  EXPECT_EQ(stored(*notice.id).safety_reason_code, reasons::NOTICE_NO_SOLICITATION) << "a notice of the site stays";
  (void)over;
}

// What the verdict says an address rests on: a published page, the user's CSV, or nothing known.
TEST(Evaluate, TheSendableReasonNamesWhereTheAddressCameFrom) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  const auto lookup = load_suppression(s);
  Company published = company("A社", "info@a.co.jp");
  published.legal_basis_json = R"({"email": "info@a.co.jp", "page_url": "https://www.a.co.jp/contact", )"
                               R"("fetched_at": "2026-01-02 03:04:05.000000", "excerpt": "info@a.co.jp", "page_sha256": "ab"})";
  Company csv = company("B社", "info@b.co.jp");
  csv.source = "csv_import";
  Company replaced = published;  // the page published another address than the one now stored
  replaced.email = "sales@a.co.jp";
  EXPECT_EQ(evaluate_company(s, published, lookup).reasons, std::vector<std::string>{"公開連絡先あり・抑止リスト該当なし"});
  EXPECT_EQ(evaluate_company(s, csv, lookup).reasons, std::vector<std::string>{"CSV取込（公開の確認なし）・抑止リスト該当なし"});
  EXPECT_EQ(evaluate_company(s, replaced, lookup).reasons,
            std::vector<std::string>{"連絡先あり（公開ページの記録なし）・抑止リスト該当なし"});

  // A person's address on the company's own domain says why it is held back.
  Company own = company("C社", "t.yamada@c.co.jp");
  own.website = "https://www.c.co.jp/";
  const auto v = evaluate_company(s, own, lookup);
  EXPECT_EQ(v.status, STATUS_BLOCKED);
  EXPECT_TRUE(text::contains(v.reasons[0], "「t.yamada」は info・sales・contact・eigyo などの窓口名ではない")) << v.reasons[0];

  // A stored refusal from the list or the duplicate window is asked again, not taken over.
  Company stale = company("D社", "info@d.co.jp");
  stale.safety_status = STATUS_BLOCKED;
  stale.safety_reason = "配信停止リストに登録されたメールアドレス（info@d.co.jp）";
  EXPECT_EQ(evaluate_company(s, stale, lookup).status, STATUS_SENDABLE);
  stale.safety_reason = "90日以内に送信済み（2020-01-01）";
  stale.safety_reason_code = reasons::DUPLICATE_WINDOW;
  EXPECT_EQ(evaluate_company(s, stale, lookup).status, STATUS_SENDABLE);
}

TEST(Suppression, LoadNormalisesAndIgnoresOtherKinds) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  add_suppression(s, "email", "Info@Alpha.JP");
  s.exec("INSERT INTO suppression (kind, value) VALUES ('phone', '0300000000')");
  const auto lookup = load_suppression(s);
  ASSERT_EQ(lookup.size(), 5u);
  EXPECT_EQ(lookup.at("email"), (std::set<std::string>{"info@alpha.jp"}));
  EXPECT_TRUE(lookup.at("keyword").empty());
  // A snapshot: later entries are not seen.
  add_suppression(s, "keyword", "新規");
  EXPECT_TRUE(lookup.at("keyword").empty());
}

TEST(Evaluate, EveryStepInItsOrder) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  add_suppression(s, "email", "Blocked@Alpha.jp");
  add_suppression(s, "domain", " Beta.CO.JP ");
  add_suppression(s, "company", "株式会社ブロック");
  add_suppression(s, "corporate_number", "1234567890123");
  add_suppression(s, "keyword", "反社");
  add_suppression(s, "keyword", "SPAM");

  Company sent = company("送信済株式会社", "info@sent.jp");
  models::insert(s, sent);
  Company sibling = company("法人番号株式会社");
  sibling.corporate_number = "9990000000001";
  models::insert(s, sibling);
  const auto two_days = std::chrono::hours(48);
  add_send(s, sent.id, "info@sent.jp", two_days);
  add_send(s, std::nullopt, "sales@gamma.jp", std::chrono::hours(5), false, "unknown");
  add_send(s, std::nullopt, "https://forms.delta.jp/contact", std::chrono::hours(5));
  add_send(s, sibling.id, "https://other.jp/form", std::chrono::hours(30));
  add_send(s, std::nullopt, "info@epsilon.jp", std::chrono::hours(1), /*dry_run=*/true);
  add_send(s, std::nullopt, "info@zeta.jp", std::chrono::hours(1), false, "failed");
  add_send(s, std::nullopt, "info@eta.jp", std::chrono::hours(24 * 100));
  s.commit();
  const auto lookup = load_suppression(s);
  const std::string sent_date = clock::db_time(clock::utcnow() - two_days).substr(0, 10);

  auto with = [](Company c, auto tweak) {
    tweak(c);
    return c;
  };
  // No page of the company's site published these addresses, and they come from no CSV.
  const std::string ok = "連絡先あり（公開ページの記録なし）・抑止リスト該当なし";
  const struct {
    const char* what;
    Company company;
    EvaluateOptions options;
    const char* status;
    std::vector<std::string> reasons;
    const char* method;
  } cases[] = {
      // 1. suppression, each kind
      {"email", company("A社", "blocked@alpha.jp"), {}, "送信不可",
       {"配信停止リストに登録されたメールアドレス（blocked@alpha.jp）"}, "none"},
      {"domain", with(company("B社", "info@other.jp"), [](Company& c) { c.website = "https://www.beta.co.jp/"; }), {},
       "送信不可", {"送信禁止ドメイン（beta.co.jp）"}, "none"},
      {"stored domain wins", with(company("B社", "info@x.jp"), [](Company& c) { c.domain = "BETA.co.jp"; }), {},
       "送信不可", {"送信禁止ドメイン（beta.co.jp）"}, "none"},
      {"sub-domain", with(company("B社", "info@shop.beta.co.jp"), [](Company& c) { c.website = "https://shop.beta.co.jp"; }),
       {}, "送信可", {ok}, "email"},
      {"company", company("株式会社ブロック", "info@block.jp"), {}, "送信不可", {"送信禁止企業に登録済み"}, "none"},
      {"corporate number", with(company("C社", "info@c.jp"), [](Company& c) { c.corporate_number = "1234567890123"; }),
       {}, "送信不可", {"送信禁止の法人番号に登録済み"}, "none"},
      {"keyword", company("ABC反社商事", "info@abc.jp"), {}, "送信不可", {"送信禁止キーワードに一致（反社）"}, "none"},
      {"keyword ignores case", company("Spam工業", "info@spam.jp"), {}, "送信不可", {"送信禁止キーワードに一致（spam）"},
       "none"},
      // 1 before 2
      {"suppression before stored", with(company("A社", "blocked@alpha.jp"), [](Company& c) {
         c.safety_status = "送信不可";
         c.safety_reason = "前回の理由";
       }),
       {}, "送信不可", {"配信停止リストに登録されたメールアドレス（blocked@alpha.jp）"}, "none"},
      // 2. stored refusal
      {"stored refusal", with(company("D社", "info@d.jp"), [](Company& c) {
         c.safety_status = "送信不可";
         c.safety_reason = "公式サイトに営業お断りの記載があります（営業のご連絡はお断り）";
       }),
       {}, "送信不可", {"公式サイトに営業お断りの記載があります（営業のご連絡はお断り）"}, "none"},
      {"stored refusal without reason", with(company("D社", "info@d.jp"), [](Company& c) { c.safety_status = "送信不可"; }),
       {}, "送信可", {ok}, "email"},
      {"stored before duplicate", with(sent, [](Company& c) {
         c.safety_status = "送信不可";
         c.safety_reason = "理由";
       }),
       {}, "送信不可", {"理由"}, "none"},
      // 3. duplicates
      {"same company", sent, {}, "送信不可", {"90日以内に送信済み（" + sent_date + "）"}, "none"},
      {"same address", company("G社", " Sales@Gamma.JP"), {}, "送信不可", {"同一メールアドレスへ90日以内に送信済み"}, "none"},
      {"same domain", with(company("G社", "info@gamma.jp"), [](Company& c) { c.website = "https://www.gamma.jp/"; }),
       {.dedupe_days = 30}, "送信不可",
       {"同一ドメイン（gamma.jp）へ30日以内に送信済み"}, "none"},
      {"same registrable domain as a form", with(company("H社", std::nullopt, kForm), [](Company& c) { c.website = "http://forms.delta.jp"; }),
       {}, "送信不可", {"同一ドメイン（delta.jp）へ90日以内に送信済み"}, "none"},
      {"same corporate number", with(company("新規社", "info@new.jp"), [](Company& c) { c.corporate_number = "9990000000001"; }),
       {}, "送信不可", {"同一法人番号へ90日以内に送信済み"}, "none"},
      {"check off", sent, {.dedupe_days = 0}, "送信可", {ok}, "email"},
      {"dry run never blocks", company("E社", "info@epsilon.jp"), {}, "送信可", {ok}, "email"},
      {"failure never blocks", company("Z社", "info@zeta.jp"), {}, "送信可", {ok}, "email"},
      {"outside window", company("Eta社", "info@eta.jp"), {}, "送信可", {ok}, "email"},
      {"inside longer window", company("Eta社", "info@eta.jp"), {.dedupe_days = 120}, "送信不可",
       {"同一メールアドレスへ120日以内に送信済み"}, "none"},
      // 6-7. method by priority
      {"form_first", company("F社", "info@f.jp", kForm), {.priority = "form_first"}, "送信可", {kFormCheck}, "form"},
      {"form_first without form", company("F社", "info@f.jp"), {.priority = "form_first"}, "送信可", {ok}, "email"},
      {"email_first", company("F社", "info@f.jp", kForm), {}, "送信可", {ok}, "email"},
      {"email_first personal falls to form", company("F社", "taro@gmail.com", kForm), {}, "送信可", {kFormCheck}, "form"},
      {"unknown priority as email_first", company("F社", "info@f.jp", kForm), {.priority = "zzz"}, "送信可", {ok}, "email"},
      {"email_only personal", company("P社", "t.yamada@p.jp", kForm), {.priority = "email_only"}, "送信不可",
       {"連絡先なし: 個人宛の可能性があるため要確認（法人窓口アドレスのみ自動送信対象）"}, "none"},
      {"form_only without form", company("P社", "info@p.jp"), {.priority = "form_only"}, "送信不可",
       {"連絡先なし: 連絡手段なし／問い合わせフォームURLなし"}, "none"},
      {"no contact at all", company("N社"), {}, "送信不可", {"連絡先なし: メールアドレスなし／問い合わせフォームURLなし"},
       "none"},
      {"manual takes the own method unchecked", with(company("M社"), [](Company& c) { c.send_method = "form"; }),
       {.priority = "manual"}, "送信可", {kFormCheck}, "form"},
      {"manual undecided", with(company("M社", "info@m.jp"), [](Company& c) { c.send_method = "undecided"; }),
       {.priority = "manual"}, "送信不可", {"連絡先なし: 連絡手段なし／問い合わせフォームURLなし"}, "none"},
      // 5, 8, 10. review
      {"stored review without reason", with(company("R社", "info@r.jp"), [](Company& c) { c.safety_status = "要確認"; }),
       {}, "要確認", {"公開情報に要確認事項あり"}, "email"},
      {"stored review with reason, form", with(company("R社", std::nullopt, kForm), [](Company& c) {
         c.safety_status = "要確認";
         c.safety_reason = "規約を確認";
       }),
       {}, "要確認", {"規約を確認", kFormCheck}, "form"},
      {"unknown info", with(company("U社", "info@u.jp"), [](Company& c) { c.industry_certainty = "不明"; }),
       {.allow_unknown_info = false}, "要確認", {"業種または従業員数が不明"}, "email"},
      {"unknown employees", with(company("U社", "info@u.jp", kForm), [](Company& c) { c.employees_certainty = "不明"; }),
       {.priority = "form_first", .allow_unknown_info = false}, "要確認", {"業種または従業員数が不明"}, "form"},
      {"unknown info allowed", with(company("U社", "info@u.jp"), [](Company& c) { c.industry_certainty = "不明"; }), {},
       "送信可", {ok}, "email"},
      {"no contact before unknown info", with(company("U社"), [](Company& c) { c.industry_certainty = "不明"; }),
       {.allow_unknown_info = false}, "送信不可", {"連絡先なし: メールアドレスなし／問い合わせフォームURLなし"}, "none"},
  };
  for (const auto& c : cases) {
    const SafetyVerdict v = evaluate_company(s, c.company, lookup, c.options);
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_EQ(v.reasons, c.reasons) << c.what;
    EXPECT_EQ(v.method, c.method) << c.what;
  }
}

// One rule for every place a verdict lands on a company (search, import, edit, website reading):
// the status, its text and code, and which send method survives.
TEST(Evaluate, ApplyingAVerdictKeepsAChosenMethodUntilItsChannelIsTakenAway) {
  const SafetyVerdict sendable{STATUS_SENDABLE, {"公開連絡先あり・抑止リスト該当なし"}, METHOD_EMAIL};
  const SafetyVerdict blocked{STATUS_BLOCKED, {"連絡先なし: 連絡手段なし"}, METHOD_NONE, reasons::CONTACT_NONE};
  struct Case {
    const char* what;
    const char* stored_method;
    bool email_before, email_after;  // whether the company had a mail address before and after the change
    bool caller_changed;             // the caller passes the company as it was (an edit of its contact fields)
    const SafetyVerdict& verdict;
    const char* method;
  } cases[] = {
      {"undecided follows the verdict", "undecided", false, true, false, sendable, "email"},
      {"absent follows the verdict", "", false, true, false, sendable, "email"},
      {"an earlier verdict's none is no choice", "none", false, true, false, sendable, "email"},
      {"a form chosen in a file stays without its address", "form", false, false, false, blocked, "form"},
      {"mail chosen stays while the address is there", "email", true, true, true, sendable, "email"},
      {"mail chosen follows once an edit takes the address away", "email", true, false, true, blocked, "none"},
      {"a method another change left alone stays", "email", false, false, true, blocked, "email"},
  };
  for (const auto& c : cases) {
    models::Company before = company("株式会社ルール", c.email_before ? "info@rule.jp" : "");
    if (!c.email_before) before.email.reset();
    before.send_method = c.stored_method;
    if (!*c.stored_method) before.send_method.reset();
    models::Company after = before;
    if (c.email_after) after.email = "info@rule.jp";
    else after.email.reset();
    apply_verdict(after, c.verdict, c.caller_changed ? &before : nullptr);
    EXPECT_EQ(after.send_method.value_or(""), c.method) << c.what;
    EXPECT_EQ(after.safety_status, c.verdict.status) << c.what;
    EXPECT_EQ(after.safety_reason_code.value_or(""), c.verdict.code) << c.what;
  }
  // Codes beside the stored texts; a verdict stored by an earlier version gets its code from its wording.
  EXPECT_EQ(status_code(std::string_view(STATUS_SENDABLE)), "sendable");
  EXPECT_EQ(status_code(std::string_view("何か")), "unjudged");
  models::Company legacy = company("株式会社旧", "info@old.jp");
  legacy.safety_status = STATUS_BLOCKED;
  legacy.safety_reason = "公式サイトに営業お断りの記載があります（営業はお断り）";
  EXPECT_EQ(stored_reason_code(legacy), reasons::NOTICE_NO_SOLICITATION);
  legacy.safety_reason_code = reasons::SUPPRESSED_KEYWORD;
  EXPECT_EQ(stored_reason_code(legacy), reasons::SUPPRESSED_KEYWORD);
}

TEST(CompanyLockTest, AcquireIsExclusiveAndNotReentrant) {
  CompanyLock lock;
  EXPECT_TRUE(lock.acquire("1234567890123"));
  EXPECT_FALSE(lock.acquire("1234567890123"));
  EXPECT_TRUE(lock.acquire("株式会社A|東京都"));
  lock.release("1234567890123");
  lock.release("never-held");
  EXPECT_TRUE(lock.acquire("1234567890123"));

  Company c = company("株式会社A");
  c.prefecture = "東京都";
  EXPECT_EQ(company_lock_key(c), "株式会社A|東京都");
  c.corporate_number = "1234567890123";
  EXPECT_EQ(company_lock_key(c), "1234567890123");
}

TEST(CompanyLockTest, TwoThreadsRacingOnOneKeyExactlyOneWins) {
  for (int round = 0; round < 500; ++round) {
    const std::string key = "company-" + std::to_string(round);
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    auto racer = [&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      if (COMPANY_LOCK.acquire(key)) winners.fetch_add(1);
    };
    std::thread a(racer), b(racer);
    go.store(true, std::memory_order_release);
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    COMPANY_LOCK.release(key);
  }
}

TEST(SafetyDetectors, NoticeAtTheEndOfAHostilePageIsStillFound) {
  // Match limits must not make a long page of near-misses hide a real notice at its end.
  std::string page;
  while (page.size() < (2u << 20)) page += "営業目的のお問い合わせは営業";
  page += "\n営業のご連絡はお断りします";
  EXPECT_EQ(detect_no_solicitation(page), "営業のご連絡はお断り");
  std::string english;
  while (english.size() < (2u << 20)) english += "no      sales  inquiry ";
  english += "No sales inquiries.";
  EXPECT_EQ(detect_no_solicitation(english), "No sales inquiries");
}
