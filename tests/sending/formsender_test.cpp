// The contact-form sender: static checks without a browser, then real Chromium against one
// small fixture site per case (tests/fixtures/forms/<case>/) served on 127.0.0.1.
#include "app/sending/form_sender.h"
#include "app/sending/form_sender_detail.h"
#include "app/sending/form_browser.h"
#include "app/sending/browser_setup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/base/config.h"
#include "app/messages/generator.h"
#include "support/fixture_site.h"
#include "platform/text.h"
#include "support/campaign_world.h"
#include "support/form_corpus.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voramo::testing {
namespace {

namespace fsend = formsender;

// Each browser test serves one folder under this path by its case name. attempt() uses it unless
// it is given a corpus folder, which it serves together with the corpus's shared "_common" files.
const fs::path kFixtures = voramo::testing::tests_dir() / "fixtures" / "forms";

// The corpus message is kept once so tests can derive what the sender should record or refuse from
// it, such as the 60-character body preview and the 200-character cut of the length-limit case.
const std::string kBody = corpus_payload().body;

// The corpus sender without department and position, as most senders fill their settings.
fsend::FormPayload payload() {
  // Starts from the corpus payload and clears only department and title, so forms that ask for
  // those find no value while every other sender field is kept.
  fsend::FormPayload p = corpus_payload();
  p.department.clear();
  p.title.clear();
  return p;
}

// Reads a whole file in binary. A file that cannot be opened yields an empty string rather than an
// error, which process_alive relies on when a /proc entry has gone.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reduces screenshot paths to bare file names, so a test can compare the sequence of shots without
// knowing the per-attempt evidence folder.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// Returns the first value recorded under the key in fields_filled. "<absent>" marks a key that was
// never filled, so it cannot be confused with a field filled with an empty string.
std::string filled(const fsend::FormResult& r, const std::string& key) {
  for (const auto& [k, v] : r.fields_filled)
    if (k == key) return v;
  return "<absent>";
}

// A real screenshot must exceed 3000 bytes and begin with the 8-byte PNG signature. Because ASSERT
// returns from this helper only, a too-small file skips the signature check while the calling test
// carries on.
void expect_png(const std::string& path) {
  const std::string data = read(path);
  ASSERT_GT(data.size(), 3000u) << path;
  EXPECT_EQ(data.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << path;
}

// Every test writes evidence and logs into a folder of its own process.
class FormsEnvironment : public ::testing::Environment {
 public:
  // The data, log and evidence directories are pointed at a fresh temporary root before any test
  // runs, so no two test processes share evidence folders.
  void SetUp() override {
    root_.emplace();
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"KELVARO_DATA_DIR", (root_->path() / "data").string()},
        {"KELVARO_LOG_DIR", (root_->path() / "logs").string()},
        {"KELVARO_EVIDENCE_DIR", (root_->path() / "evidence").string()},
        {"KELVARO_NO_CONSOLE_LOG", "1"}});
    // Must come after the variables are set, since config::load is what reads them;
    // EvidenceFolderNames later checks that evidence lands in config::dirs().evidence_dir.
    config::load();
  }
  // Undoes the setup in reverse: the environment first, then the temporary root it pointed into.
  void TearDown() override {
    env_.reset();
    root_.reset();
  }

 private:
  std::optional<TempDir> root_;
  std::optional<ScopedEnv> env_;
};
// The environment is registered during static initialisation, before gtest runs any test; gtest
// takes ownership of it, and the pointer is kept only for that side effect.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FormsEnvironment);

// ------------------------------------------------------------------ without a browser

TEST(FormStatic, TextAndConfirmation) {
  // Script and style contents vanish whatever their tag case, tags are dropped, and runs of
  // newlines, tabs and ideographic spaces collapse to one space, while the entity &amp; is left
  // exactly as written.
  EXPECT_EQ(fsend::_text("<html><head><STYLE>p{}</STYLE><script type=x>\nvar a = '<b>';\n</Script></head>"
                         "<body><p>送信\n\t 内容&amp;確認</p>\u3000<br>end</body></html>"),
            "送信 内容&amp;確認 end");
  // Confirmation wording is found case-insensitively, but a confirm() call inside a script does
  // not count, and a thank-you text is not a confirmation.
  EXPECT_TRUE(fsend::_looks_like_confirm("<h1>Please CONFIRM</h1>"));
  EXPECT_TRUE(fsend::_looks_like_confirm("<p>内容をご確認ください</p>"));
  EXPECT_FALSE(fsend::_looks_like_confirm("<p>ありがとうございました</p><script>confirm('x')</script>"));
}

// The message as the template writer opens a mail: the addressee line, a blank line, then text.
// AI-written messages and edited ones open so too.
std::string addressed_message() {
  // A sample company and profile yield the template mail whose body starts with the addressee
  // line, the shape that ConfirmationPagesAreKnownByOurValues and the confirm-flow browser test
  // need.
  auto profile = generator::SenderProfile::from_dict(sample_profile());
  models::Company company;
  company.name = "株式会社サンプル精工";
  company.prefecture = "大阪府";
  return generator::generate_template(company, profile, "email", 500).body;
}

TEST(FormStatic, TextIsComparedNormalised) {
  // Normalisation drops half- and full-width spaces, tabs and line breaks, turns full-width ASCII
  // into lower-case half-width, composes half-width katakana with their voicing marks, and treats
  // the two tilde-like marks as equal.
  EXPECT_EQ(fsend::_normalized("株式会社 サンプル\n　ご担当者様\r\n\t突然の"), "株式会社サンプルご担当者様突然の");
  EXPECT_EQ(fsend::_normalized("ＴＥＬ：０３－１２３４　Ｅｍａｉｌ"), "tel:03-1234email");
  EXPECT_EQ(fsend::_normalized("ｻﾝﾌﾟﾙ ｶﾞｲﾄﾞ ﾍﾟｰｼﾞ ｳﾞｫ"), "サンプルガイドページヴォ");
  EXPECT_EQ(fsend::_normalized("10時〜18時"), fsend::_normalized("10時～18時"));
}

TEST(FormStatic, ConfirmationPagesAreKnownByOurValues) {
  // The payload carries the addressee-first message, so every echo below is of a multi-line text.
  fsend::FormPayload p = payload();
  p.body = addressed_message();
  // Guards the premise: a line break must fall within the first 20 characters, otherwise the echo
  // cases would not exercise broken lines.
  ASSERT_NE(text::utf8_prefix(p.body, 20).find('\n'), std::string::npos) << "the message must open with its own line";
  // How pages echo the message: blanks collapsed, line breaks as spaces, ASCII made full-width.
  std::string collapsed;
  // Mimics a page that prints each line break as a space.
  for (const char c : p.body) collapsed += (c == '\n' ? ' ' : c);
  // Mimics a page that prints breaks as ideographic spaces and TEL in full width, so only
  // normalised comparison can recognise the echo.
  const std::string wide = text::replace_all(text::replace_all(p.body, "\n", "\u3000"), "TEL", "ＴＥＬ");
  using F = fsend::PageForm;
  // In these cases a true first member goes with the search form, a nonzero count goes with the
  // newsletter and the re-shown form, and the list holds the values the form carries; all three
  // shapes are built from PageForm's members in order.
  const F buttons_only{false, 0, {}};
  const F hidden_body{false, 0, {"token123", text::replace_all(p.body, "\n", "\r\n")}};
  const F hidden_mail{false, 0, {p.email}};
  const F newsletter{false, 1, {}};
  const F search{true, 0, {p.email}};
  struct Case {
    const char* what;
    std::vector<F> forms;
    std::string text;
    std::vector<size_t> expected;
  } cases[] = {
      {"echoed, blanks collapsed", {buttons_only}, "内容をご確認ください " + collapsed + " 戻る 送信する", {0}},
      {"echoed with other widths", {buttons_only}, "入力内容をご確認ください。" + wide, {0}},
      {"only hidden inputs carry it", {hidden_body}, "お問い合わせ 会社名 お名前 お問い合わせ内容 送信", {0}},
      {"hidden address is ours too", {search, hidden_mail}, "ご確認ください", {1}},
      {"carrying form before an echo-only one", {buttons_only, hidden_body}, "内容をご確認 " + collapsed, {1, 0}},
      {"thank-you page echoing without a form", {}, "内容をご確認ください " + collapsed, {}},
      {"a newsletter form is no confirmation", {newsletter}, "内容をご確認ください " + collapsed, {}},
      {"echo without confirmation words", {buttons_only}, "控え " + collapsed, {}},
      {"the form shown again for typing", {F{false, 4, {}}}, "内容をご確認 " + collapsed, {}},
      {"somebody else's message", {F{false, 0, {"別の方のお問い合わせ本文です"}}}, "送信する", {}},
  };
  // _confirmation_forms returns indices in order of preference: a form whose hidden inputs carry
  // our values ranks before one whose page only echoes them, hence {1, 0}. An empty result means
  // the page is not a confirmation step.
  for (const auto& c : cases) EXPECT_EQ(fsend::_confirmation_forms(c.forms, c.text, p), c.expected) << c.what;
}

// Completed wording counts as success; future, negated, instructional, opening-hours and
// still-accepting phrasings that share its words do not.
TEST(FormStatic, SuccessWordingAndItsNearMisses) {
  struct Case {
    const char* page;
    bool success;
  } cases[] = {
      {"送信が完了しました", true},
      {"送信完了", true},
      {"お問い合わせを送信いたしました。", true},
      {"お問い合わせを受け付けいたしました", true},
      {"受付を完了しました", true},
      {"送信を承りました。", true},
      {"受付完了", true},
      {"送信は正常に完了しました", true},
      {"メッセージが送信されました", true},
      {"お問い合わせを受信しました", true},
      {"お問い合わせありがとうございました", true},
      {"Thank You!", true},
      {"Your message has been sent.", true},
      {"送信完了後、自動返信メールが届きます", false},
      {"送信が完了していません", false},
      {"受付時間 平日 9:00〜18:00", false},
      {"お問い合わせを受け付けております", false},
      {"お問い合わせを受け付けておりません", false},
      {"受付を完了するには確認メールのリンクを押してください", false},
      {"入力が完了しましたら確認ボタンを押してください", false},
      {"送信できませんでした", false},
      {"ご予約を承ります", false},
      {"内容をご確認のうえ送信してください", false},
  };
  // Only whether wording was found is checked, not which phrase matched.
  for (const auto& c : cases) EXPECT_EQ(fsend::_success_wording(c.page).has_value(), c.success) << c.page;
}

// Forms are described by heading, two further texts, their field labels and their press label, and
// the page text can tip a choice: recruiting, catalogue, seminar and newsletter forms are passed
// over for an inquiry one.
TEST(FormStatic, TheInquiryFormOfABusyPage) {
  using C = fsend::FormCandidate;
  const C inquiry{"お問い合わせ", "", "", "会社名 お名前 メールアドレス お問い合わせ内容", "送信する"};
  const C recruit{"採用エントリー", "", "entry-form /entry.html", "氏名 メールアドレス 志望動機", "エントリーする"};
  const C catalog{"カタログ資料請求", "", "", "会社名 ご担当者名 ご要望", "資料を請求する"};
  const C seminar{"オンラインセミナー申込", "", "", "会社名 お名前 ご質問", "申し込む"};
  const C plain{"", "", "", "会社名 お名前 メール ご記入欄", "送信"};
  const C newsletter{"", "", "/newsletter/subscribe", "メールアドレス ひとこと", "購読する"};
  struct Case {
    const char* what;
    std::vector<C> forms;
    std::string page;
    std::optional<size_t> chosen;
  } cases[] = {
      {"recruiting above the inquiry form", {recruit, inquiry}, "お問い合わせ・採用", 1},
      {"inquiry above a newsletter", {inquiry, newsletter}, "", 0},
      {"a single form saying nothing", {plain}, "", 0},
      {"a single recruiting form", {recruit}, "採用情報", std::nullopt},
      {"catalogue and seminar forms", {catalog, seminar}, "資料・セミナー", std::nullopt},
      {"two forms saying nothing", {plain, plain}, "お問い合わせ", std::nullopt},
      {"the one left beside recruiting, on the inquiry page", {recruit, plain}, "お問い合わせ", 1},
      {"the one left beside recruiting, page silent", {recruit, plain}, "サンプル精工", std::nullopt},
  };
  // With no index the sender declines to pick, and the reason it gives must not be empty.
  for (const auto& c : cases) {
    const auto got = fsend::_choose_form(c.forms, c.page);
    EXPECT_EQ(got.index, c.chosen) << c.what;
    if (!c.chosen) EXPECT_FALSE(got.why.empty()) << c.what;
  }
}

// A lone textarea always takes the message. Among several, the one whose label asks for the
// inquiry, consultation or question wins; notes and other-fields alone give no choice.
TEST(FormStatic, TheMessageGoesToTheInquiryTextarea) {
  struct Case {
    std::vector<std::string> areas;
    std::optional<size_t> chosen;
  } cases[] = {
      {{"message  お問い合わせ内容"}, 0},
      {{"memo  ご記入欄"}, 0},  // a single one is the message's whatever its label
      {{"bikou  備考（ご来社希望日など）", "naiyou  お問い合わせ内容 必須"}, 1},
      {{"soudan  ご相談内容【必須】", "sonota  その他・備考【必須】"}, 0},
      {{"address  ご住所", "comment  ご質問・ご要望"}, 1},
      {{"note  備考", "other  その他"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The last area's description names the failing case, and an empty list prints nothing.
  for (const auto& c : cases)
    EXPECT_EQ(fsend::_choose_body(c.areas), c.chosen) << (c.areas.empty() ? "" : c.areas.back());
}

// Each description is the field's name, two spaces, then its label, the same shape the
// mail_confirm reason later shows.
TEST(FormStatic, FieldMatching) {
  struct Case {
    const char* key;
    const char* description;
    bool match;
  } cases[] = {
      {"name", "your-name  お名前", true},
      {"first_name", "your-name  お名前", false},  // 名 inside お名前 is not a given name
      {"first_name", "mei  名", true},
      {"last_name", "sei  姓", true},
      {"last_name", "  会社名", false},
      {"email", "  E-Mail", true},
      {"subject", "title  ", true},
      {"phone", "  電話番号", true},
      {"company", "  御社名", true},
      {"body", "  お問い合わせ内容", true},
      {"category", "  お問い合わせ", false},
      {"category", "kind  お問い合わせ種別", true},
  };
  // The key must be recognised from either the name or the label part of the description.
  for (const auto& c : cases)
    EXPECT_EQ(fsend::_match_field(c.key, c.description), c.match) << c.key << " / " << c.description;
  // Empty name and label match nothing, while matching ignores letter case and accepts "e-mail"
  // for the "mail" word.
  EXPECT_FALSE(fsend::_match({"mail"}, {"", ""}));
  EXPECT_TRUE(fsend::_match({"MAIL"}, {"", "e-mail"}));
}

TEST(FormStatic, TheLabelDecidesWhatAFieldMeans) {
  // Builds a plain text input with only name, label and placeholder set, so each expectation
  // depends on just those three.
  auto field = [](std::string name, std::string label, std::string placeholder = "") {
    fsend::FieldInfo f;
    f.tag = "input";
    f.type = "text";
    f.name = std::move(name);
    f.label = std::move(label);
    f.placeholder = std::move(placeholder);
    return f;
  };
  using Keys = std::vector<std::string>;
  // A label stating the subject wins over the name "title", which alone would also allow the
  // sender's title.
  EXPECT_EQ(fsend::_field_keys(field("title", "件名")), Keys{"subject"});  // not the sender's position
  EXPECT_EQ(fsend::_field_keys(field("title", "")), (Keys{"title", "subject"}));
  EXPECT_EQ(fsend::_field_keys(field("f2", "ご担当者名")), Keys{"name"});
  // A text input labelled only as content gets no key, because the message is written only into a
  // textarea.
  EXPECT_EQ(fsend::_field_keys(field("naiyou", "内容")), Keys{});  // the body belongs to the textarea
  // Kana-reading fields get no key, whether the name or the label says so.
  EXPECT_EQ(fsend::_field_keys(field("your-kana", "フリガナ")), Keys{});
  EXPECT_EQ(fsend::_field_keys(field("name-kana", "お名前（ふりがな）")), Keys{});
  EXPECT_EQ(fsend::_field_keys(field("q1", "", "メールアドレス")), Keys{"email"});
  auto sei = field("name01", "お名前 必須", "姓");
  // When several inputs share one label, the placeholder decides: here it yields only last_name.
  sei.shared_label = true;  // 姓 and 名 under one お名前: the placeholder tells them apart
  EXPECT_EQ(fsend::_field_keys(sei), Keys{"last_name"});
}

// The option chosen is one about services, proposals, partnership or general inquiries. Catalogue,
// quote, recruiting and support-only lists give no choice, and neither does a list of
// placeholders.
TEST(FormStatic, CategoryChoiceByMeaning) {
  using O = fsend::FieldInfo::Option;
  struct Case {
    std::vector<O> options;
    std::optional<std::string> value;
  } cases[] = {
      {{{"", "選択してください"}, {"service", "サービスについて"}, {"other", "その他"}}, "service"},
      {{{"product", "製品について"}, {"recruit", "採用について"}, {"proposal", "営業・ご提案"}, {"other", "その他"}}, "proposal"},
      {{{"--", "-- 選択 --"}, {"製品について", "製品について"}, {"その他", "その他"}}, "その他"},
      {{{"catalog", "資料請求"}, {"quote", "お見積り"}, {"recruit", "採用"}}, std::nullopt},
      {{{"", "Please select"}, {"x", ""}}, std::nullopt},
      {{{"1", "製品について"}, {"2", "採用について"}, {"3", "協業・業務提携のご相談"}, {"4", "その他"}}, "3"},
      {{{"a", "サービスに関するサポート"}, {"b", "お見積り"}, {"c", "その他のお問い合わせ"}}, "c"},
      {{{"s", "資料請求"}, {"q", "お見積りのご依頼"}, {"h", "営業時間について"}, {"g", "一般のお問い合わせ"}}, "g"},
      {{{"r", "採用・パートナー募集"}, {"n", "サービスのご案内"}}, "n"},
      {{{"r", "採用に関するお問い合わせ"}, {"s", "製品サポート"}, {"q", "お見積り依頼"}, {"c", "資料請求"}}, std::nullopt},
  };
  // Compares the chosen option's value, and names a failing case by its second option's text.
  for (const auto& c : cases) {
    const auto got = fsend::_choose_category(c.options);
    EXPECT_EQ(got ? std::optional<std::string>(got->value) : std::nullopt, c.value)
        << (c.options.size() > 1 ? c.options[1].text : "");
  }
}

// Both Japanese item/type/category wordings and the English "kind" are category labels;
// prefecture, industry, staff count and name are not.
TEST(FormStatic, CategoryLabelsByMeaning) {
  for (const char* label : {"ご用件", "用件【必須】", "お問い合わせ項目", "お問い合わせの種類", "カテゴリ", "お問い合わせ区分",
                            "kind", "お問い合わせ種別"})
    EXPECT_TRUE(fsend::_is_category(label)) << label;
  for (const char* label : {"都道府県", "業種", "従業員数", "お名前"}) EXPECT_FALSE(fsend::_is_category(label)) << label;
}

TEST(FormStatic, PressChoiceSkipsBackSearchAndReset) {
  // Builds a press candidate from tag, type, label and whether it sits inside the form; the other
  // flags stay at their defaults unless a case sets them.
  auto press = [](std::string tag, std::string type, std::string label, bool in_form = true) {
    fsend::PressCandidate c;
    c.tag = std::move(tag);
    c.type = std::move(type);
    c.label = std::move(label);
    c.in_form = in_form;
    return c;
  };
  using P = std::vector<fsend::PressCandidate>;
  struct Case {
    const char* what;
    P candidates;
    std::optional<size_t> chosen;
  } cases[] = {
      {"back before send", {press("input", "submit", "戻る"), press("input", "submit", "送信する")}, 1},
      {"modify before send", {press("button", "", "修正する"), press("button", "", "この内容で送信する")}, 1},
      {"entry screen", {press("input", "submit", "入力画面に戻る"), press("input", "submit", "送信")}, 1},
      {"reset and clear", {press("input", "reset", "リセット"), press("input", "button", "クリア"), press("button", "submit", "Send")}, 2},
      {"zip search button", {press("button", "button", "住所検索"), press("button", "", "送信")}, 1},
      {"image", {press("input", "image", "")}, 0},
      {"link styled button", {press("a", "", "戻る"), press("a", "", "送信する")}, 1},
      {"labelled submit first", {press("button", "submit", "次"), press("button", "submit", "確認画面へ")}, 1},
      {"english back", {press("button", "submit", "Back"), press("button", "submit", "Submit")}, 1},
      {"nothing but back", {press("input", "submit", "戻る")}, std::nullopt},
      {"plain link outside", {press("a", "", "送信について", false)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fsend::_choose_press(c.candidates), c.chosen) << c.what;

  // The search button inside the form is skipped by its label, and the one outside by its
  // in_search flag, leaving the send button.
  P search = {press("button", "submit", "検索"), press("button", "submit", "Go", false), press("button", "submit", "送信")};
  search[1].in_search = true;
  EXPECT_EQ(fsend::_choose_press(search), 2u);
  P image_back = {press("input", "image", ""), press("input", "image", "")};
  // Image buttons carry no label, so the back image is told apart by its source path in extra.
  image_back[0].extra = "img/btn_back.png";
  EXPECT_EQ(fsend::_choose_press(image_back), 1u);
  P disabled = {press("button", "submit", "送信")};
  // A disabled send button is never chosen, even when it is the only candidate.
  disabled[0].disabled = true;
  EXPECT_EQ(fsend::_choose_press(disabled), std::nullopt);

  // Controls that act by script, outside the form: a javascript: or onclick link, role=button.
  auto scripted = [&](std::string tag, std::string label, std::string extra = "") {
    // A scripted control sits outside the form, and extra holds the script or href that the back
    // check reads.
    auto c = press(std::move(tag), "", std::move(label), false);
    c.script = true;
    c.extra = std::move(extra);
    return c;
  };
  // The javascript history-back link is skipped as a back control, and the scripted send link is
  // chosen.
  EXPECT_EQ(fsend::_choose_press({scripted("a", "戻る", "javascript:history.back();"), scripted("a", "送信する")}), 1u);
  EXPECT_EQ(fsend::_choose_press({scripted("span", "入力内容をクリア"), scripted("span", "送信する")}), 1u);
  // The same link without the script flag is ignored, because a plain link outside the form does
  // not submit.
  EXPECT_EQ(fsend::_choose_press({press("a", "", "送信する", false)}), std::nullopt);  // a plain link elsewhere

  // A confirmation page's press must say it sends.
  EXPECT_EQ(fsend::_choose_press({press("button", "submit", "次へ"), press("input", "submit", "送信")}, true), 1u);
  // The second argument marks a confirmation page, where the press must say that it sends: a
  // top-page button is refused there but accepted on an entry form.
  EXPECT_EQ(fsend::_choose_press({press("button", "submit", "トップページへ")}, true), std::nullopt);
  EXPECT_EQ(fsend::_choose_press({press("button", "submit", "トップページへ")}, false), 0u);
  // A confirmation page's scripted send link beats an in-form button labelled as modify.
  EXPECT_EQ(fsend::_choose_press({press("input", "button", "修正する"), scripted("a", "上記の内容で送信する")}, true), 1u);
}

// The JSON keeps the key order safe, issues, has_form, has_textarea. Issues come in a fixed order:
// CAPTCHA, password field, refusal notice, then the missing textarea.
TEST(FormStatic, AnalyzeFormIssuesInOrder) {
  Json a = fsend::analyze_form("<form><textarea></textarea></form>");
  EXPECT_EQ(a.dump(), R"({"safe":true,"issues":[],"has_form":true,"has_textarea":true})");

  // The refusal notice is split by <br> and newlines and is still found, so the text is checked
  // after tags and breaks are removed.
  a = fsend::analyze_form(
      "<FORM><div class=\"g-recaptcha\"></div><input type=\"password\"><p>営業の<br>\nご連絡は\nお断りします</p></FORM>");
  EXPECT_FALSE(a["safe"].get<bool>());
  ASSERT_EQ(a["issues"].size(), 4u) << a.dump();
  EXPECT_EQ(a["issues"][0], "CAPTCHA を検出しました（recaptcha）。回避は行いません。");
  EXPECT_EQ(a["issues"][1], "ログインが必要な可能性があります（type=\"password\"）。");
  EXPECT_EQ(a["issues"][2], "営業目的の問い合わせを禁止する記載があります（営業のご連絡はお断り）。");
  EXPECT_EQ(a["issues"][3], "本文入力欄（textarea）が見つかりません。フォーム構造を確定できません。");

  // Without a form only the form issue appears, and has_form turns false.
  a = fsend::analyze_form("<p>no form</p>");
  EXPECT_EQ(a["issues"][0], "<form> 要素が見つかりません。フォーム構造を確定できません。");
  EXPECT_FALSE(a["has_form"].get<bool>());
}

// Safe tags keep Japanese, letters, digits, '-' and '_'. Each run of other characters becomes one
// '_', leading dots and backslashes become a single '_', an empty tag becomes "form", and names
// are cut to 40 characters.
TEST(FormStatic, EvidenceFolderNames) {
  struct Case {
    std::string tag, safe;
  } cases[] = {
      // The company's name stays readable in the folder's name.
      {"株式会社テスト", "株式会社テスト"},
      {"ABC株式会社", "ABC株式会社"},
      {"株式会社 九州/ネット", "株式会社_九州_ネット"},
      {"..\\evil\u3000name", "_evil_name"},
      {"", "form"},
      {"https://www.example.co.jp/contact?x=1", "https_www_example_co_jp_contact_x_1"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"a-b_c d", "a-b_c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsend::_safe_tag(c.tag), c.safe) << c.tag;

  // Both calls create or reuse a directory directly inside the configured evidence directory.
  const fs::path one = fsend::_evidence_dir("株式会社テスト");
  const fs::path two = fsend::_evidence_dir("株式会社テスト");
  EXPECT_TRUE(fs::is_directory(one));
  EXPECT_EQ(one.parent_path(), config::dirs().evidence_dir);
  const std::string name = one.filename().string();
  // A folder name is a 15-character prefix with '-' at index 8, then '_' and the safe tag.
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name.substr(15), "_株式会社テスト") << name;
  // the same tag within the same second shares the folder
  if (one.filename().string().substr(0, 15) == two.filename().string().substr(0, 15)) {
    EXPECT_EQ(one, two);
  }
}

// ------------------------------------------------------------------ real Chromium

struct Run {
  // The site lives in a unique_ptr so Run can be returned and unpacked while the server stays up,
  // letting tests query its requests after the attempt.
  std::unique_ptr<FixtureSite> site;
  fsend::FormResult result;
};

// Defaults: a dry run of "/" with a 15 s limit, the trimmed payload and no emergency-stop
// callback. A folder argument serves a corpus case instead of a case under kFixtures.
Run attempt(const std::string& fixture, bool real = false, const std::string& path = "/", int timeout_ms = 15000,
            const fsend::FormPayload& what = payload(), std::function<bool()> may_press = {},
            const fs::path& folder = {}) {
  Run r;
  r.site = folder.empty() ? std::make_unique<FixtureSite>(kFixtures / fixture)
                          : std::make_unique<FixtureSite>(folder, corpus_dir() / "_common");
  fsend::SendOptions o;
  o.dry_run = !real;
  o.allow_send = real;
  o.timeout_ms = timeout_ms;
  o.tag = "Test " + fixture;
  // may_press is the callback consulted before each press; EmergencyStopIsAskedBeforeEveryPress
  // counts its calls.
  o.may_press = std::move(may_press);
  r.result = fsend::send_form(r.site->url(path), what, o);
  // Without a BrowserScope each attempt must end its own browser, so no child process may remain
  // afterwards.
  EXPECT_EQ(child_processes(), 0) << "browser left running";
  return r;
}

TEST(FormSend, DryRunFillsAndPhotographsWithoutPressing) {
  const auto [site, r] = attempt("plain");
  EXPECT_EQ(r.result, "dry_run") << r.reason;
  EXPECT_FALSE(r.permanent);
  EXPECT_EQ(r.reason, "dry_run のため送信ボタンは押していません（入力確認のみ）");
  EXPECT_EQ(r.error_ja, "");
  // A dry run takes exactly two shots, before and after filling, and none of a press.
  EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
  for (const auto& s : r.screenshots) expect_png(s);
  EXPECT_EQ(filled(r, "company"), "株式会社ボラモ");
  EXPECT_EQ(filled(r, "name"), "山田 太郎");
  EXPECT_EQ(filled(r, "email"), "taro@voramo.localhost");
  EXPECT_EQ(filled(r, "phone"), "03-1234-5678");
  EXPECT_EQ(filled(r, "subject"), "業務効率化のご提案");
  // The recorded body is a preview of the first 60 UTF-8 characters plus an ellipsis, not the
  // whole text.
  EXPECT_EQ(filled(r, "body"), text::utf8_prefix(kBody, 60) + "…");
  // The dry run must not have posted to the form's target.
  EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  EXPECT_EQ(fs::path(r.evidence_dir).filename().string().substr(15), "_Test_plain");

  // Unparsable JSON yields a null Json, so the checks below fail rather than crash.
  const Json meta = json::loads(read(fs::path(r.evidence_dir) / "meta.json"), Json());
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // The expected keys are not alphabetical, so this holds the exact order in which meta.json
  // writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "result", "reason", "fields_filled", "page_message", "screenshots",
                                            "payload", "at", "fields_on_page"}));
  EXPECT_EQ(meta["result"], "dry_run");
  EXPECT_EQ(meta["screenshots"], Json(r.screenshots));
  // Comparing dumps holds both the payload's key set and its order.
  EXPECT_EQ(meta["payload"].dump(), Json({{"company_name", "株式会社ボラモ"},
                                          {"name", "山田 太郎"},
                                          {"email", "taro@voramo.localhost"},
                                          {"subject", "業務効率化のご提案"},
                                          {"body", kBody}})
                                        .dump());
  EXPECT_EQ(meta["at"].get<std::string>().size(), 26u);  // 2026-01-02T03:04:05.123456
  // meta.json is indented by two spaces, and result is not its first key.
  EXPECT_NE(read(fs::path(r.evidence_dir) / "meta.json").find("\n  \"result\": \"dry_run\""), std::string::npos);

  // as_dict has its own key order, different from meta.json.
  const Json d = r.as_dict();
  keys.clear();
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"result", "reason", "error_ja", "url", "fields_filled", "evidence_dir",
                                            "screenshots", "page_message"}));
}

// The headless shell is chosen when installed; the full Chromium (the only one on a machine
// without the shell) must fill and photograph a form the same way.
TEST(FormSend, EitherDistributionBuildFillsAForm) {
  // Counts the installed Chromium builds; each one is forced for one attempt through the override
  // variable.
  int tried = 0;
  for (const char* exe : {browser_setup::SYSTEM_HEADLESS_SHELL, browser_setup::SYSTEM_CHROMIUM}) {
    // A build that is not executable here is skipped rather than failed.
    if (::access(exe, X_OK) != 0) continue;
    ++tried;
    SCOPED_TRACE(exe);
    // The override lasts only for this loop pass, so the next build is tested alone.
    ScopedEnv only(std::map<std::string, std::optional<std::string>>{{"KELVARO_SYSTEM_CHROMIUM", exe}});
    const auto [site, r] = attempt("plain");
    EXPECT_EQ(r.result, "dry_run") << r.reason;
    EXPECT_EQ(filled(r, "body"), text::utf8_prefix(kBody, 60) + "…");
    ASSERT_EQ(r.screenshots.size(), 2u);
    for (const auto& s : r.screenshots) expect_png(s);
  }
  // Passing vacuously is refused: at least one build must have run.
  EXPECT_GT(tried, 0) << "neither of the distribution's Chromiums is installed";
}

TEST(FormSend, RealSubmissionsDecideFromThePageAfter) {
  {
    const auto [site, r] = attempt("plain", true);
    EXPECT_EQ(r.result, "success") << r.reason;
    EXPECT_EQ(r.reason, "送信完了メッセージを確認しました");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png", "04_after.png"}));
    // The result URL is the page reached after the press, not the form's page.
    EXPECT_EQ(r.url, site->url("/thanks.html"));
    EXPECT_EQ(r.page_message, "お問い合わせありがとうございました。 担当者より折り返しご連絡いたします。");
    // posted reflects the last POST to the thanks page, whose body must hold both the hidden token
    // and the phone value.
    bool posted = false;
    for (const auto& h : site->hits())
      if (h.method == "POST" && h.path == "/thanks.html")
        posted = h.body.find("token=t0k3n") != std::string::npos && h.body.find("tel=03-1234-5678") != std::string::npos;
    EXPECT_TRUE(posted);
  }
  {
    // A confirm flow takes a third shot on the confirmation page and posts to it before posting to
    // the done page.
    const auto [site, r] = attempt("confirm", true);
    EXPECT_EQ(r.result, "success") << r.reason;
    EXPECT_EQ(names(r.screenshots),
              (std::vector<std::string>{"01_before.png", "02_filled.png", "03_confirm.png", "04_after.png"}));
    EXPECT_TRUE(site->requested("POST", "/confirm.html"));
    EXPECT_TRUE(site->requested("POST", "/done.html"));
  }
}

TEST(FormSend, RealSubmissionsThatDoNotSucceed) {
  {
    // An error word on a page that does not show the form again proves no refusal: the message
    // may be in, and a "failed" target would be sent a second time.
    const auto [site, r] = attempt("error", true);
    EXPECT_EQ(r.result, "unknown");
    EXPECT_FALSE(r.permanent);
    EXPECT_EQ(r.reason, "送信完了を確認できませんでした");
    EXPECT_TRUE(site->requested("POST", "/error.html"));
  }
  {
    // With no press to be found, the attempt stops permanently after filling, so there is no
    // after-press shot.
    const auto [site, r] = attempt("no_submit", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_TRUE(r.permanent);
    EXPECT_EQ(r.reason, "送信ボタンを特定できませんでした");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
  }
}

TEST(FormSend, ConfirmationStepWithAMessageThatOpensWithItsAddressee) {
  fsend::FormPayload p = payload();
  p.body = addressed_message();
  // The addressee-first message must still be recognised in the confirmation page's echo, or the
  // second press would never happen.
  const auto [site, r] = attempt("confirm", true, "/", 15000, p);
  EXPECT_EQ(r.result, "success") << r.reason;
  EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png", "03_confirm.png", "04_after.png"}));
  EXPECT_TRUE(site->requested("POST", "/done.html"));
}

TEST(FormSend, EmergencyStopIsAskedBeforeEveryPress) {
  const std::string stopped = "緊急停止のため送信ボタンを押さずに中止しました";
  {
    int asked = 0;
    // The comma expression counts the call and then refuses, so the single press is never made.
    const auto [site, r] = attempt("plain", true, "/", 15000, payload(), [&] { return ++asked, false; });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.result, "failed");
    EXPECT_FALSE(r.permanent);
    EXPECT_EQ(r.reason, stopped);
    EXPECT_EQ(r.error_ja, stopped);
    EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  }
  {
    // Stopped between the form and its confirmation page: the confirmation is never pressed.
    int asked = 0;
    // The first ask is allowed and the second refused, so the confirmation page is posted while
    // the done page is not.
    const auto [site, r] = attempt("confirm", true, "/", 15000, payload(), [&] { return ++asked == 1; });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(r.result, "failed");
    EXPECT_EQ(r.reason, stopped);
    EXPECT_TRUE(site->requested("POST", "/confirm.html"));
    EXPECT_FALSE(site->requested("POST", "/done.html"));
  }
  {
    int asked = 0;
    // Allowing every ask takes two asks for the two presses of a confirm flow.
    const auto [site, r] = attempt("confirm", true, "/", 15000, payload(), [&] { return ++asked, true; });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(r.result, "success") << r.reason;
  }
  {
    int asked = 0;
    // A dry run never reaches a press, so the callback is never consulted.
    const auto [site, r] = attempt("plain", false, "/", 15000, payload(), [&] { return ++asked, false; });
    EXPECT_EQ(r.result, "dry_run");
    EXPECT_EQ(asked, 0);  // a dry run presses nothing and asks nothing
  }
}

TEST(FormSend, AMessageLongerThanItsFieldIsNeverSent) {
  // This case lives in the corpus folder, served with the shared files.
  const auto [site, r] = attempt("maxlength_body", true, "/", 15000, payload(), {}, corpus_dir() / "maxlength_body");
  EXPECT_EQ(r.result, "review");
  EXPECT_TRUE(r.permanent);
  // The limit message counts UTF-8 characters, not bytes.
  const std::string limit = "（上限200文字、入力" + std::to_string(text::utf8_length(kBody)) + "文字）";
  EXPECT_NE(r.reason.find("お問い合わせ内容"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find(limit), std::string::npos) << r.reason;
  EXPECT_EQ(r.error_ja, r.reason + "。本文を上限内に短くしてから再実行してください。");
  EXPECT_FALSE(site->requested("POST", "/thanks.html"));

  // The evidence holds what each field really held: the message as the page cut it.
  const Json meta = json::loads(read(fs::path(r.evidence_dir) / "meta.json"), Json());
  // Evidence records what the page held after filling: four fields, and the message cut to the
  // textarea's 200 characters.
  const Json& on_page = meta["fields_on_page"];
  ASSERT_EQ(on_page.size(), 4u) << on_page.dump();
  EXPECT_EQ(on_page[0]["name"], "co");
  EXPECT_EQ(on_page[0]["value"], "株式会社ボラモ");
  EXPECT_EQ(on_page[2]["value"], "taro@voramo.localhost");
  EXPECT_EQ(on_page[3]["name"], "tx");
  EXPECT_EQ(on_page[3]["value"], text::utf8_prefix(kBody, 200));
  EXPECT_NE(on_page[3]["label"].get<std::string>().find("お問い合わせ内容"), std::string::npos);
  ASSERT_EQ(r.fields_on_page.size(), 4u);
  EXPECT_EQ(r.fields_on_page[3].value, text::utf8_prefix(kBody, 200));
}

TEST(FormSend, CategoryAndConsentReachTheServer) {
  {
    // category select and consent box, checked by what the server receives
    const auto [site, r] = attempt("category", true);
    EXPECT_EQ(r.result, "success") << r.reason;
    // The category select takes the service option and the consent box is reported as checked; the
    // POST body proves both reached the server.
    EXPECT_EQ(filled(r, "category"), "service");
    EXPECT_EQ(filled(r, "consent"), "同意チェック");
    bool posted = false;
    for (const auto& h : site->hits())
      if (h.method == "POST" && h.path == "/thanks.html")
        posted = h.body.find("category=service") != std::string::npos && h.body.find("agree=1") != std::string::npos;
    EXPECT_TRUE(posted);
  }
}

TEST(FormSend, PagesItMustNotTouchStopForReview) {
  struct Case {
    std::string fixture;
    std::string reason_part;
  } cases[] = {
      {"captcha", "CAPTCHA を検出しました（recaptcha）。回避は行いません。"},
      {"login", "ログインが必要な可能性があります（type=\"password\"）。"},
      {"refusal", "営業目的の問い合わせを禁止する記載があります（営業目的のお問い合わせはご遠慮）。"},
  };
  // Blocked pages stop permanently before filling, with a single blocked shot, no filled fields
  // and no POST.
  for (const auto& c : cases) {
    const auto [site, r] = attempt(c.fixture, true);
    EXPECT_EQ(r.result, "review") << c.fixture;
    EXPECT_TRUE(r.permanent);
    EXPECT_EQ(r.reason, c.reason_part) << c.fixture;
    EXPECT_EQ(r.error_ja, "自動送信を中止しました: " + r.reason);
    EXPECT_EQ(names(r.screenshots), std::vector<std::string>{"01_blocked.png"}) << c.fixture;
    for (const auto& s : r.screenshots) expect_png(s);
    EXPECT_TRUE(r.fields_filled.empty()) << c.fixture;
    EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  }
}

TEST(FormSend, FormsItCannotSettleStopForReview) {
  {
    // The form splits the name into two required fields that the sender's settings cannot fill, so
    // the attempt stops after a missing-fields shot and records nothing under "name".
    const auto [site, r] = attempt("split_name", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_EQ(r.reason, "送信者情報が未設定のため入力できない必須項目があります: 姓、名");
    EXPECT_EQ(r.error_ja, r.reason + "。「4. 営業文生成設定」で送信者名・会社名・送信者メールなどを入力してから再実行してください。");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_missing.png"}));
    EXPECT_EQ(filled(r, "name"), "<absent>");
  }
  {
    // An email-confirmation input cannot be classified, so the attempt fills and photographs but
    // never presses; the reason quotes the field's description.
    const auto [site, r] = attempt("mail_confirm", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_EQ(r.reason, "必須項目を判定できない入力欄があります: email_confirm email2   メールアドレス（確認用）");
    EXPECT_EQ(r.error_ja, "必須項目を正しく判定できないため自動送信しませんでした。");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
    EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  }
}

TEST(FormSend, RobotsRefusalStartsNoBrowser) {
  // robots.txt is consulted before any browser starts: the page is never requested, no shots are
  // taken, and the evidence folder holds only meta.json.
  const auto [site, r] = attempt("robots", true, "/contact/");
  EXPECT_EQ(r.result, "review");
  EXPECT_TRUE(r.permanent);
  EXPECT_EQ(r.reason, "robots.txt により取得が許可されていないため中止しました");
  EXPECT_EQ(r.error_ja, r.reason);
  EXPECT_TRUE(r.screenshots.empty());
  EXPECT_FALSE(site->requested("GET", "/contact/"));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(r.evidence_dir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"meta.json"});
}

TEST(FormSend, PageThatNeverLoadsFailsAndTheBrowserIsReaped) {
  // With a 3 s limit the page never loads; the failure is not permanent, so it may be retried, and
  // meta.json is written even without shots.
  const auto [site, r] = attempt("plain", true, "/never-loads", 3000);
  EXPECT_EQ(r.result, "failed");
  EXPECT_FALSE(r.permanent);
  EXPECT_EQ(r.reason.rfind("TimeoutError: ", 0), 0u) << r.reason;
  EXPECT_EQ(r.error_ja, "フォーム送信中にエラーが発生しました: TimeoutError");
  EXPECT_TRUE(r.screenshots.empty());
  EXPECT_TRUE(fs::exists(fs::path(r.evidence_dir) / "meta.json"));
}

TEST(FormSend, OneDeadlineBoundsTheWholeAttempt) {
  // Each of the six fields takes 1.5 s to enter, well within the 2 s limit of one step; the attempt as a
  // whole has four such limits and runs out before the press.
  const auto [site, r] = attempt("slow_queries", true, "/", 2000);
  EXPECT_EQ(r.result, "failed") << r.reason;
  EXPECT_FALSE(r.permanent);
  EXPECT_EQ(r.reason.rfind("TimeoutError: ", 0), 0u) << r.reason;
  EXPECT_FALSE(site->requested("POST", "/thanks.html"));
}

// ------------------------------------------------------------- one browser for many attempts

fsend::FormResult dry_run_in_scope(const FixtureSite& site, const std::string& company) {
  // No dry-run flags are set, so this depends on SendOptions defaulting to a dry run, which every
  // caller's dry_run check confirms.
  fsend::SendOptions o;
  o.timeout_ms = 15000;
  // The company name is the tag, so each attempt gets its own evidence folder.
  o.tag = company;
  return fsend::send_form(site.url("/"), payload(), o);
}

// Reads the state letter from /proc/<pid>/stat, which follows the last ')' and a space. A zombie
// ('Z') counts as dead, and so does a vanished entry, since read() gives an empty string.
bool process_alive(pid_t pid) {
  const std::string stat = read(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

TEST(FormBrowser, AttemptsShareOneChromiumButNeverACookie) {
  FixtureSite site(kFixtures / "cookies");
  {
    // The scope starts Chromium lazily, so its pid stays 0 until the first attempt.
    fsend::BrowserScope scope;
    EXPECT_EQ(scope.pid(), 0) << "started before an attempt needed it";
    const auto first = dry_run_in_scope(site, "Alpha");
    ASSERT_EQ(first.result, "dry_run") << first.reason;
    const pid_t chromium = scope.pid();
    EXPECT_GT(chromium, 0);
    // The page could keep its cookie and storage within its own attempt...
    EXPECT_TRUE(site.requested("GET", "/stored"));
    const auto second = dry_run_in_scope(site, "Beta");
    EXPECT_EQ(second.result, "dry_run") << second.reason;
    // Both attempts must run in the same Chromium process.
    EXPECT_EQ(scope.pid(), chromium) << "a browser per attempt";
    // ...but the next company's attempt starts without them, on the very same site.
    EXPECT_FALSE(site.requested("GET", "/seen-before"));
    EXPECT_EQ(names(second.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
  }
  // Leaving the scope must end the shared browser.
  EXPECT_EQ(child_processes(), 0) << "browser left running after the scope";
  // Alone, an attempt still closes its own browser (the helper checks).
  EXPECT_EQ(attempt("plain").result.result, "dry_run");
}

TEST(FormBrowser, ADeadOrHungBrowserIsReplacedForTheNextAttempt) {
  FixtureSite site(kFixtures / "plain");
  fsend::BrowserScope scope;
  // The first attempt makes the scope start the browser whose pid is then taken.
  ASSERT_EQ(dry_run_in_scope(site, "Alpha").result, "dry_run");
  const pid_t killed = scope.pid();
  ASSERT_GT(killed, 0);
  ::kill(-killed, SIGKILL);
  // The whole process group was killed; the scope must notice and start a new browser.
  const auto after_kill = dry_run_in_scope(site, "Beta");
  EXPECT_EQ(after_kill.result, "dry_run") << after_kill.reason;
  // The replacement's group is stopped so it stays alive but answers nothing.
  const pid_t stopped = scope.pid();
  EXPECT_NE(stopped, killed);

  ::kill(-stopped, SIGSTOP);  // alive, but answers nothing
  // The hung browser must be replaced and also ended, not left as a process or a zombie.
  const auto after_hang = dry_run_in_scope(site, "Gamma");
  EXPECT_EQ(after_hang.result, "dry_run") << after_hang.reason;
  EXPECT_NE(scope.pid(), stopped);
  EXPECT_FALSE(process_alive(stopped)) << "the hung browser was left behind";
}

}  // namespace
}  // namespace voramo::testing
