// The contact-form sender: static checks without a browser, then real Chromium against one
// small fixture site per case (tests/fixtures/forms/<case>/) served on 127.0.0.1.
#include "app/sending/form_sender.h"
#include "app/sending/form_sender_detail.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/base/config.h"
#include "support/fixture_site.h"
#include "platform/text.h"
#include "support/form_corpus.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voramo::testing {
namespace {

namespace fsend = formsender;

const fs::path kFixtures = voramo::testing::tests_dir() / "fixtures" / "forms";

const std::string kBody = corpus_payload().body;

// The corpus sender without department and position, as most senders fill their settings.
fsend::FormPayload payload() {
  fsend::FormPayload p = corpus_payload();
  p.department.clear();
  p.title.clear();
  return p;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

std::string filled(const fsend::FormResult& r, const std::string& key) {
  for (const auto& [k, v] : r.fields_filled)
    if (k == key) return v;
  return "<absent>";
}

// Direct children of this process (a Chromium left behind would be one).
int child_processes() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") ++n;
  }
  return n;
}

void expect_png(const std::string& path) {
  const std::string data = read(path);
  ASSERT_GT(data.size(), 3000u) << path;
  EXPECT_EQ(data.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << path;
}

// Every test writes evidence and logs into a folder of its own process.
class FormsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_.emplace();
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"KELVARO_DATA_DIR", (root_->path() / "data").string()},
        {"KELVARO_LOG_DIR", (root_->path() / "logs").string()},
        {"KELVARO_EVIDENCE_DIR", (root_->path() / "evidence").string()},
        {"KELVARO_NO_CONSOLE_LOG", "1"}});
    config::load();
  }
  void TearDown() override {
    env_.reset();
    root_.reset();
  }

 private:
  std::optional<TempDir> root_;
  std::optional<ScopedEnv> env_;
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FormsEnvironment);

// ------------------------------------------------------------------ without a browser

TEST(FormStatic, TextAndConfirmation) {
  EXPECT_EQ(fsend::_text("<html><head><STYLE>p{}</STYLE><script type=x>\nvar a = '<b>';\n</Script></head>"
                         "<body><p>送信\n\t 内容&amp;確認</p>\u3000<br>end</body></html>"),
            "送信 内容&amp;確認 end");
  EXPECT_TRUE(fsend::_looks_like_confirm("<h1>Please CONFIRM</h1>"));
  EXPECT_TRUE(fsend::_looks_like_confirm("<p>内容をご確認ください</p>"));
  EXPECT_FALSE(fsend::_looks_like_confirm("<p>ありがとうございました</p><script>confirm('x')</script>"));
}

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
  for (const auto& c : cases)
    EXPECT_EQ(fsend::_match_field(c.key, c.description), c.match) << c.key << " / " << c.description;
  EXPECT_FALSE(fsend::_match({"mail"}, {"", ""}));
  EXPECT_TRUE(fsend::_match({"MAIL"}, {"", "e-mail"}));
}

TEST(FormStatic, TheLabelDecidesWhatAFieldMeans) {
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
  EXPECT_EQ(fsend::_field_keys(field("title", "件名")), Keys{"subject"});  // not the sender's position
  EXPECT_EQ(fsend::_field_keys(field("title", "")), (Keys{"title", "subject"}));
  EXPECT_EQ(fsend::_field_keys(field("f2", "ご担当者名")), Keys{"name"});
  EXPECT_EQ(fsend::_field_keys(field("naiyou", "内容")), Keys{});  // the body belongs to the textarea
  EXPECT_EQ(fsend::_field_keys(field("your-kana", "フリガナ")), Keys{});
  EXPECT_EQ(fsend::_field_keys(field("name-kana", "お名前（ふりがな）")), Keys{});
  EXPECT_EQ(fsend::_field_keys(field("q1", "", "メールアドレス")), Keys{"email"});
  auto sei = field("name01", "お名前 必須", "姓");
  sei.shared_label = true;  // 姓 and 名 under one お名前: the placeholder tells them apart
  EXPECT_EQ(fsend::_field_keys(sei), Keys{"last_name"});
}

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
  };
  for (const auto& c : cases) {
    const auto got = fsend::_choose_category(c.options);
    EXPECT_EQ(got ? std::optional<std::string>(got->value) : std::nullopt, c.value)
        << (c.options.size() > 1 ? c.options[1].text : "");
  }
}

TEST(FormStatic, PressChoiceSkipsBackSearchAndReset) {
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

  P search = {press("button", "submit", "検索"), press("button", "submit", "Go", false), press("button", "submit", "送信")};
  search[1].in_search = true;
  EXPECT_EQ(fsend::_choose_press(search), 2u);
  P image_back = {press("input", "image", ""), press("input", "image", "")};
  image_back[0].extra = "img/btn_back.png";
  EXPECT_EQ(fsend::_choose_press(image_back), 1u);
  P disabled = {press("button", "submit", "送信")};
  disabled[0].disabled = true;
  EXPECT_EQ(fsend::_choose_press(disabled), std::nullopt);
}

TEST(FormStatic, AnalyzeFormIssuesInOrder) {
  Json a = fsend::analyze_form("<form><textarea></textarea></form>");
  EXPECT_EQ(a.dump(), R"({"safe":true,"issues":[],"has_form":true,"has_textarea":true})");

  a = fsend::analyze_form(
      "<FORM><div class=\"g-recaptcha\"></div><input type=\"password\"><p>営業の<br>\nご連絡は\nお断りします</p></FORM>");
  EXPECT_FALSE(a["safe"].get<bool>());
  ASSERT_EQ(a["issues"].size(), 4u) << a.dump();
  EXPECT_EQ(a["issues"][0], "CAPTCHA を検出しました（recaptcha）。回避は行いません。");
  EXPECT_EQ(a["issues"][1], "ログインが必要な可能性があります（type=\"password\"）。");
  EXPECT_EQ(a["issues"][2], "営業目的の問い合わせを禁止する記載があります（営業のご連絡はお断り）。");
  EXPECT_EQ(a["issues"][3], "本文入力欄（textarea）が見つかりません。フォーム構造を確定できません。");

  a = fsend::analyze_form("<p>no form</p>");
  EXPECT_EQ(a["issues"][0], "<form> 要素が見つかりません。フォーム構造を確定できません。");
  EXPECT_FALSE(a["has_form"].get<bool>());
}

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

  const fs::path one = fsend::_evidence_dir("株式会社テスト");
  const fs::path two = fsend::_evidence_dir("株式会社テスト");
  EXPECT_TRUE(fs::is_directory(one));
  EXPECT_EQ(one.parent_path(), config::dirs().evidence_dir);
  const std::string name = one.filename().string();
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name.substr(15), "_株式会社テスト") << name;
  // the same tag within the same second shares the folder
  if (one.filename().string().substr(0, 15) == two.filename().string().substr(0, 15)) {
    EXPECT_EQ(one, two);
  }
}

// ------------------------------------------------------------------ real Chromium

struct Run {
  std::unique_ptr<FixtureSite> site;
  fsend::FormResult result;
};

Run attempt(const std::string& fixture, bool real = false, const std::string& path = "/", int timeout_ms = 15000) {
  Run r;
  r.site = std::make_unique<FixtureSite>(kFixtures / fixture);
  fsend::SendOptions o;
  o.dry_run = !real;
  o.allow_send = real;
  o.timeout_ms = timeout_ms;
  o.tag = "Test " + fixture;
  r.result = fsend::send_form(r.site->url(path), payload(), o);
  EXPECT_EQ(child_processes(), 0) << "browser left running";
  return r;
}

TEST(FormSend, DryRunFillsAndPhotographsWithoutPressing) {
  const auto [site, r] = attempt("plain");
  EXPECT_EQ(r.result, "dry_run") << r.reason;
  EXPECT_FALSE(r.permanent);
  EXPECT_EQ(r.reason, "dry_run のため送信ボタンは押していません（入力確認のみ）");
  EXPECT_EQ(r.error_ja, "");
  EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
  for (const auto& s : r.screenshots) expect_png(s);
  EXPECT_EQ(filled(r, "company"), "株式会社ボラモ");
  EXPECT_EQ(filled(r, "name"), "山田 太郎");
  EXPECT_EQ(filled(r, "email"), "taro@voramo.localhost");
  EXPECT_EQ(filled(r, "phone"), "03-1234-5678");
  EXPECT_EQ(filled(r, "subject"), "業務効率化のご提案");
  EXPECT_EQ(filled(r, "body"), text::utf8_prefix(kBody, 60) + "…");
  EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  EXPECT_EQ(fs::path(r.evidence_dir).filename().string().substr(15), "_Test_plain");

  const Json meta = json::loads(read(fs::path(r.evidence_dir) / "meta.json"), Json());
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "result", "reason", "fields_filled", "page_message", "screenshots",
                                            "payload", "at"}));
  EXPECT_EQ(meta["result"], "dry_run");
  EXPECT_EQ(meta["screenshots"], Json(r.screenshots));
  EXPECT_EQ(meta["payload"].dump(), Json({{"company_name", "株式会社ボラモ"},
                                          {"name", "山田 太郎"},
                                          {"email", "taro@voramo.localhost"},
                                          {"subject", "業務効率化のご提案"},
                                          {"body", kBody}})
                                        .dump());
  EXPECT_EQ(meta["at"].get<std::string>().size(), 26u);  // 2026-01-02T03:04:05.123456
  EXPECT_NE(read(fs::path(r.evidence_dir) / "meta.json").find("\n  \"result\": \"dry_run\""), std::string::npos);

  const Json d = r.as_dict();
  keys.clear();
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"result", "reason", "error_ja", "url", "fields_filled", "evidence_dir",
                                            "screenshots", "page_message"}));
}

TEST(FormSend, RealSubmissionsDecideFromThePageAfter) {
  {
    const auto [site, r] = attempt("plain", true);
    EXPECT_EQ(r.result, "success") << r.reason;
    EXPECT_EQ(r.reason, "送信完了メッセージを確認しました");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png", "04_after.png"}));
    EXPECT_EQ(r.url, site->url("/thanks.html"));
    EXPECT_EQ(r.page_message, "お問い合わせありがとうございました。 担当者より折り返しご連絡いたします。");
    bool posted = false;
    for (const auto& h : site->hits())
      if (h.method == "POST" && h.path == "/thanks.html")
        posted = h.body.find("token=t0k3n") != std::string::npos && h.body.find("tel=03-1234-5678") != std::string::npos;
    EXPECT_TRUE(posted);
  }
  {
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
    const auto [site, r] = attempt("error", true);
    EXPECT_EQ(r.result, "failed");
    EXPECT_TRUE(r.permanent);  // shown after the press: the message may be in, never retried
    EXPECT_EQ(r.reason, "入力エラーの可能性があります");
    EXPECT_EQ(r.error_ja, "フォーム側でエラーが表示されました。手動で確認してください。");
  }
  {
    const auto [site, r] = attempt("no_submit", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_TRUE(r.permanent);
    EXPECT_EQ(r.reason, "送信ボタンを特定できませんでした");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
  }
}

TEST(FormSend, CategoryAndConsentReachTheServer) {
  {
    // category select and consent box, checked by what the server receives
    const auto [site, r] = attempt("category", true);
    EXPECT_EQ(r.result, "success") << r.reason;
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
    const auto [site, r] = attempt("split_name", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_EQ(r.reason, "送信者情報が未設定のため入力できない必須項目があります: 姓、名");
    EXPECT_EQ(r.error_ja, r.reason + "。「4. 営業文生成設定」で送信者名・会社名・送信者メールなどを入力してから再実行してください。");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_missing.png"}));
    EXPECT_EQ(filled(r, "name"), "<absent>");
  }
  {
    const auto [site, r] = attempt("mail_confirm", true);
    EXPECT_EQ(r.result, "review");
    EXPECT_EQ(r.reason, "必須項目を判定できない入力欄があります: email_confirm email2   メールアドレス（確認用）");
    EXPECT_EQ(r.error_ja, "必須項目を正しく判定できないため自動送信しませんでした。");
    EXPECT_EQ(names(r.screenshots), (std::vector<std::string>{"01_before.png", "02_filled.png"}));
    EXPECT_FALSE(site->requested("POST", "/thanks.html"));
  }
}

TEST(FormSend, RobotsRefusalStartsNoBrowser) {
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

}  // namespace
}  // namespace voramo::testing
