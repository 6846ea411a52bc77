/*
 * Fills in a web inquiry form in a launched Chromium page and, when allowed, presses its send
 * button, keeping screenshots and a meta.json in a per-attempt evidence directory. send_form
 * refuses early when robots.txt forbids the page or the browser is missing. drive then loads the
 * page, checks its HTML with analyze_form and lets _fill match each visible input's attributes and
 * label text against hint words. Missing or unresolved fields, a dry run or a missing button end
 * the attempt unsent; otherwise an optional confirmation page is pressed too and the final text is
 * classified. Each outcome returns through finish, which writes meta.json.
 */
#include "app/formsender.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>

#include "app/browser_setup.h"
#include "app/config.h"
#include "app/enrich.h"
#include "app/logging_utils.h"
#include "app/safety.h"
#include "platform/cdp.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace voramo::formsender {

namespace {

using Hints = std::vector<std::string>;

// Hints are matched as lowercased substrings of an input's description, so short entries reach
// widely: "name" also hits "company_name". "title" sits under both title and subject, and
// FILL_ORDER settles which one is tried first.
const std::vector<std::pair<std::string, Hints>>& FIELD_HINTS() {
  static const std::vector<std::pair<std::string, Hints>> table = {
      {"company", {"company", "corp", "会社", "企業", "法人", "御社", "貴社", "組織"}},
      {"name", {"yourname", "your-name", "fullname", "お名前", "氏名", "name", "担当者"}},
      {"last_name", {"lastname", "last-name", "last_name", "sei", "姓", "myoji", "苗字"}},
      {"first_name", {"firstname", "first-name", "first_name", "mei", "名"}},
      {"department", {"department", "busho", "部署", "部門"}},
      {"title", {"position", "yakushoku", "役職", "title"}},
      {"email", {"email", "mail", "メール", "e-mail"}},
      {"phone", {"tel", "phone", "電話", "denwa"}},
      {"subject", {"subject", "title", "件名", "題名"}},
      {"category", {"category", "kind", "type", "種類", "種別", "お問い合わせ内容", "目的"}},
      {"body", {"message", "content", "body", "inquiry", "本文", "内容", "詳細", "お問い合わせ", "問い合わせ", "ご相談"}},
      {"consent", {"agree", "consent", "privacy", "同意", "個人情報"}},
  };
  return table;
}

// Linear search by key; an unknown key gets the shared empty list, for which _match is always
// false.
const Hints& hints_for(const std::string& key) {
  for (const auto& [k, h] : FIELD_HINTS())
    if (k == key) return h;
  static const Hints none;
  return none;
}

// Read with at() for keys from FILL_ORDER, and each of its ten keys has an entry here, so that
// lookup does not throw.
const std::map<std::string, std::string> FIELD_LABELS = {
    {"company", "会社名"}, {"name", "お名前"},   {"last_name", "姓"},          {"first_name", "名"},
    {"department", "部署名"}, {"title", "役職"}, {"email", "メールアドレス"}, {"phone", "電話番号"},
    {"subject", "件名"},   {"body", "本文"},
};

// A description containing one of these is a full-name, company or subject field, so the
// one-character hints "名" and "姓" must not route it to first_name or last_name; "会社名" would
// otherwise match first_name.
const Hints NOT_SPLIT_NAME = {"お名前", "氏名", "会社名", "名称", "御社名", "貴社名", "法人名", "件名"};
// "確認" and "次へ" count as send buttons, so the first press may land on a confirmation page rather
// than sending.
const Hints SUBMIT_HINTS = {"送信", "確認", "submit", "send", "この内容で", "同意して", "次へ"};
const Hints CONFIRM_HINTS = {"確認画面", "内容をご確認", "この内容で送信", "送信する", "confirm"};
// Success hints are compared with lowercased page text, error hints with the text as it is;
// success is checked first, so a page showing both counts as success.
const Hints SUCCESS_HINTS = {"送信が完了", "送信しました", "受け付けました", "受付けました", "ありがとうございま",
                             "完了しました", "thank you", "successfully sent", "お問い合わせを受"};
const Hints ERROR_HINTS = {"必須", "入力してください", "エラー", "error", "required", "正しく"};

// Priority when one description matches several keys: the first eligible key with a non-empty
// payload value wins. For "company_name" the company key comes before name and takes the field.
const std::array<const char*, 10> FILL_ORDER = {"email",      "phone",      "company", "department", "title",
                                                "last_name",  "first_name", "name",    "subject",    "body"};

constexpr int FIRST_LOAD_WAIT_MS = 800;
constexpr int AFTER_PRESS_WAIT_MS = 1500;

const char* const ROBOTS_REFUSED = "robots.txt により取得が許可されていないため中止しました";

const logging::Logger& log() { return logging::get_logger("formsender"); }

// Maps a hint key to its payload value; keys without a payload field, such as category or consent,
// give an empty string, which the fill loops treat as nothing to write.
std::string candidate(const FormPayload& p, const std::string& key) {
  if (key == "company") return p.company_name;
  if (key == "name") return p.name;
  if (key == "last_name") return p.last_name;
  if (key == "first_name") return p.first_name;
  if (key == "department") return p.department;
  if (key == "title") return p.title;
  if (key == "email") return p.email;
  if (key == "phone") return p.phone;
  if (key == "subject") return p.subject;
  if (key == "body") return p.body;
  return {};
}

bool has_key(const std::vector<std::pair<std::string, std::string>>& filled, const std::string& key) {
  return std::any_of(filled.begin(), filled.end(), [&](const auto& kv) { return kv.first == key; });
}

// Local time with microseconds, ISO 8601 without a zone.
std::string local_iso_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char buf[64];
  // %06ld zero-pads the microseconds, so 5 µs prints as ".000005".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

// Rewrites meta.json on each call and swallows every exception; only five payload fields are kept,
// and the replace handler at dump keeps invalid UTF-8 from throwing.
void _write_meta(const fs::path& dir, const FormResult& r, const FormPayload& p) {
  try {
    Json filled = Json::object();
    for (const auto& [k, v] : r.fields_filled) filled[k] = v;
    Json meta = Json::object();
    meta["url"] = r.url;
    meta["result"] = r.result;
    meta["reason"] = r.reason;
    meta["fields_filled"] = filled;
    meta["page_message"] = r.page_message;
    meta["screenshots"] = r.screenshots;
    meta["payload"] = Json{{"company_name", p.company_name},
                           {"name", p.name},
                           {"email", p.email},
                           {"subject", p.subject},
                           {"body", p.body}};
    meta["at"] = local_iso_now();
    std::ofstream out(dir / "meta.json", std::ios::binary | std::ios::trunc);
    out << meta.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // evidence is best effort once the attempt is over
  }
}

// _describe: attributes and the label text, joined as the matching rules read them.
const char* const LABEL_SCRIPT =
    "function() {"
    " if (this.labels && this.labels.length) return this.labels[0].innerText || '';"
    " const l = this.closest('label'); if (l) return l.innerText || '';"
    " const c = this.closest('tr, div, p, li');"
    " if (c) return Array.from(c.innerText || '').slice(0, 80).join('');"
    " return ''; }";

// If an attribute cannot be read the description is empty and matches no hint, so the element is
// skipped; a failed label script only drops the label text.
std::string _describe(cdp::Element& el) {
  std::vector<std::string> parts;
  try {
    for (const char* a : {"name", "id", "placeholder", "aria-label"}) parts.push_back(el.attribute(a).value_or(""));
  } catch (const std::exception&) {
    return {};
  }
  try {
    // The script tries the element's own labels, then an enclosing label, then the first 80
    // characters of the nearest tr, div, p or li; Array.from splits by code point, so Japanese
    // text is not cut inside a character.
    const Json label = el.evaluate(LABEL_SCRIPT);
    parts.push_back(label.is_string() ? label.get<std::string>() : std::string());
  } catch (const std::exception&) {
    // label text left out
  }
  return text::join(parts, " ");
}

// filled holds key and shown value in fill order; unresolved holds reasons that force review;
// missing holds labels of required fields whose payload value is empty.
struct FillOutcome {
  std::vector<std::pair<std::string, std::string>> filled;
  std::vector<std::string> unresolved;
  std::vector<std::string> missing;
};

FillOutcome _fill(cdp::Page& page, const FormPayload& payload) {
  FillOutcome out;
  auto& filled = out.filled;
  // Inputs inside a form are preferred; the whole page is searched only when no form holds any.
  std::vector<cdp::Element> elements = page.query_all("form input, form textarea, form select");
  if (elements.empty()) elements = page.query_all("input, textarea, select");

  // Each key is filled at most once, and name is refused once either half of a split name has been
  // filled.
  auto eligible = [&](const std::string& key) {
    if (has_key(filled, key)) return false;
    if (key == "name" && (has_key(filled, "last_name") || has_key(filled, "first_name"))) return false;
    return true;
  };

  for (auto& el : elements) {
    try {
      if (!el.visible()) continue;
      const std::string tag = el.tag_name();
      const std::string type = text::lower_ascii(el.attribute("type").value_or("text"));
      if (type == "hidden" || type == "submit" || type == "button" || type == "image" || type == "file") continue;
      // A password box means the form may need a login, so it is recorded as unresolved and the
      // attempt ends in review.
      if (type == "password") {
        out.unresolved.push_back("パスワード欄（ログインが必要な可能性）");
        continue;
      }
      const std::string desc = _describe(el);

      // The first visible textarea gets the body whatever its label says; later ones are left
      // empty. The recorded value is only a 60-character prefix with an ellipsis.
      if (tag == "textarea") {
        if (!has_key(filled, "body")) {
          el.fill(payload.body);
          filled.emplace_back("body", text::utf8_prefix(payload.body, 60) + "…");
        }
        continue;
      }
      // Only checkboxes described as consent are ticked; any other checkbox is left as it is.
      if (type == "checkbox") {
        if (_match(hints_for("consent"), {desc})) {
          el.check();
          filled.emplace_back("consent", "同意チェック");
        }
        continue;
      }
      if (type == "radio") continue;
      // Only selects described as a category are set, to the first option whose trimmed value and
      // label are both non-empty and whose text does not read like a placeholder; other selects
      // are left alone even when required.
      if (tag == "select") {
        if (_match(hints_for("category"), {desc})) {
          std::optional<std::string> chosen;
          for (const auto& o : el.options()) {
            const std::string value = text::trim(o.value), label = text::trim(o.text);
            if (value.empty() || label.empty()) continue;
            if (text::contains(o.text, "選択") || text::contains(o.text, "please") || text::contains(o.text, "--"))
              continue;
            chosen = o.value;
            break;
          }
          if (chosen) {
            el.select_option(*chosen);
            filled.emplace_back("category", *chosen);
          } else {
            out.unresolved.push_back("問い合わせ種類の選択肢を判定できません");
          }
        }
        continue;
      }

      const std::string lower_desc = text::lower(desc);
      // Required means the HTML attribute is present or the description carries 必須 or "required".
      const bool required = el.attribute("required").has_value() || text::contains(desc, "必須") ||
                            text::contains(lower_desc, "required");
      bool done = false;
      // First pass: fill with the first key that is eligible, has a value and matches the
      // description.
      for (const char* key : FILL_ORDER) {
        const std::string value = candidate(payload, key);
        if (!eligible(key) || value.empty() || !_match_field(key, desc)) continue;
        el.fill(value);
        filled.emplace_back(key, value);
        done = true;
        break;
      }
      if (done) continue;
      bool settled = false;
      // Second pass: a matching key with no payload value only counts as missing when the field is
      // required; an optional one is left blank.
      for (const char* key : FILL_ORDER) {
        if (!eligible(key) || !candidate(payload, key).empty() || !_match_field(key, desc)) continue;
        settled = true;
        if (required) out.missing.push_back(FIELD_LABELS.at(key));
        break;
      }
      // A required field that no key matched is reported with up to 40 characters of its
      // description, or a fixed label when that is empty.
      if (!settled && required) {
        const std::string shown = text::utf8_prefix(text::trim(desc), 40);
        out.unresolved.push_back(shown.empty() ? "不明な必須入力欄" : shown);
      }
    } catch (const std::exception& e) {
      log().warning("フォーム要素の処理をスキップしました: %s", e.what());
    }
  }
  // Exactly one half of a split name filled means the pair was misjudged, so it forces review.
  if (has_key(filled, "last_name") != has_key(filled, "first_name"))
    out.unresolved.push_back("姓・名の入力欄を正しく判定できません");
  return out;
}

// Explicit submit types are tried first, inside a form before anywhere on the page; then any
// visible button whose text, or value when the text is blank, contains a submit hint. The first
// hit wins.
std::optional<cdp::Element> _find_submit(cdp::Page& page) {
  for (const char* sel : {"form button[type=submit]", "form input[type=submit]", "button[type=submit]",
                          "input[type=submit]"}) {
    try {
      auto el = page.query(sel);
      if (el && el->visible()) return el;
    } catch (const std::exception&) {
    }
  }
  for (auto& el : page.query_all("form button, button, input[type=button], a.btn")) {
    try {
      if (!el.visible()) continue;
      std::string label = el.inner_text();
      if (text::trim(label).empty()) label = el.attribute("value").value_or("");
      label = text::lower(text::trim(label));
      for (const auto& h : SUBMIT_HINTS)
        if (text::contains(label, text::lower(h))) return el;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Holds a reference to the caller's result, so the result must outlive it; shot records each
// screenshot path in order, and stop sets the four outcome fields together.
class Attempt {
 public:
  Attempt(FormResult& result, fs::path dir) : r_(result), dir_(std::move(dir)) {}

  void shot(cdp::Page& page, const char* name) {
    const fs::path p = dir_ / name;
    page.screenshot(p.string());
    r_.screenshots.push_back(p.string());
  }

  void stop(const std::string& result, bool permanent, const std::string& reason, const std::string& error_ja) {
    r_.result = result;
    r_.permanent = permanent;
    r_.reason = reason;
    r_.error_ja = error_ja;
  }

 private:
  FormResult& r_;
  fs::path dir_;
};

// The browser part of an attempt; returns with `r` settled. Browser errors propagate.
void drive(const std::string& url, const FormPayload& payload, const SendOptions& o, FormResult& r,
           const fs::path& dir, std::unique_ptr<cdp::Browser>& browser) {
  Attempt at(r, dir);
  const auto settings = config::get_settings();
  {
    // The executable and the start belong to the same settled browser location.
    auto guard = browser_setup::lock();
    const auto exe = browser_setup::chromium_executable();
    if (!exe) throw cdp::Error("LaunchError", "Chromium is not installed");
    cdp::LaunchOptions lo;
    lo.executable = *exe;
    lo.user_agent = settings->http_user_agent;
    lo.width = 1280;
    lo.height = 900;
    browser = cdp::Browser::launch(lo);
  }
  cdp::Page& page = browser->new_page();
  page.set_default_timeout(milliseconds(o.timeout_ms));
  page.navigate(url);
  // A fixed 800 ms pause after navigation before the HTML is read.
  page.wait(milliseconds(FIRST_LOAD_WAIT_MS));
  std::string markup = page.content();

  const Json analysis = analyze_form(markup);
  // Captcha, login, no-solicitation notices or a missing form or textarea stop the attempt before
  // anything is typed, marked permanent.
  if (!analysis["safe"].get<bool>()) {
    at.shot(page, "01_blocked.png");
    std::vector<std::string> issues = analysis["issues"].get<std::vector<std::string>>();
    const std::string reason = text::join(issues, " / ");
    at.stop("review", true, reason, "自動送信を中止しました: " + reason);
    return;
  }
  at.shot(page, "01_before.png");

  FillOutcome fill = _fill(page, payload);
  r.fields_filled = fill.filled;
  if (!fill.missing.empty()) {
    at.shot(page, "02_missing.png");
    std::vector<std::string> labels;
    // Labels are deduplicated in order, because a key can be missing on several fields, for
    // instance an email field and its repeat.
    for (const auto& m : fill.missing)
      if (std::find(labels.begin(), labels.end(), m) == labels.end()) labels.push_back(m);
    const std::string reason = "送信者情報が未設定のため入力できない必須項目があります: " + text::join(labels, "、");
    at.stop("review", true, reason,
            reason + "。「4. 営業文生成設定」で送信者名・会社名・送信者メールなどを入力してから再実行してください。");
    return;
  }
  if (!has_key(fill.filled, "body")) {
    at.stop("review", true, "本文の入力欄を特定できませんでした",
            "フォーム構造を確定できないため自動送信しませんでした（本文欄不明）。");
    return;
  }
  if (!fill.unresolved.empty()) {
    at.shot(page, "02_filled.png");
    at.stop("review", true, "必須項目を判定できない入力欄があります: " + text::join(fill.unresolved, ", "),
            "必須項目を正しく判定できないため自動送信しませんでした。");
    return;
  }
  at.shot(page, "02_filled.png");
  // With dry_run set, or sending not allowed, the form stays filled but nothing is pressed; this
  // outcome is not permanent.
  if (o.dry_run || !o.allow_send) {
    at.stop("dry_run", false, "dry_run のため送信ボタンは押していません（入力確認のみ）", "");
    return;
  }

  auto button = _find_submit(page);
  if (!button) {
    at.stop("review", true, "送信ボタンを特定できませんでした", "送信ボタンを特定できないため自動送信しませんでした。");
    return;
  }
  // Each press clicks, waits for the load, pauses a further 1500 ms and returns the new HTML.
  auto press = [&](cdp::Element& el) {
    el.click();
    page.wait_for_load();
    page.wait(milliseconds(AFTER_PRESS_WAIT_MS));
    return page.content();
  };
  markup = press(*button);

  const std::string body_head = text::utf8_prefix(payload.body, 20);
  // A page counts as a confirmation only if it shows a confirm hint and also repeats the first 20
  // characters of the body, so an error page that merely says "confirm" is not pressed again.
  if (_looks_like_confirm(markup) && text::contains(_text(markup), body_head)) {
    at.shot(page, "03_confirm.png");
    if (safety::detect_captcha(markup)) {
      const char* m = "確認画面で CAPTCHA を検出したため中止しました";
      at.stop("review", true, m, m);
      return;
    }
    auto again = _find_submit(page);
    if (!again) {
      at.stop("unknown", false, "確認画面の送信ボタンを特定できませんでした", "確認画面で停止しました。送信結果は不明です。");
      return;
    }
    markup = press(*again);
  }

  // The final page decides: success hints first, then error hints, otherwise unknown; r.url takes
  // the page's current address after any redirect.
  at.shot(page, "04_after.png");
  const std::string text = _text(markup);
  r.page_message = text::utf8_prefix(text, 500);
  r.url = page.url();
  const std::string lower = text::lower(text);
  for (const auto& h : SUCCESS_HINTS)
    if (text::contains(lower, text::lower(h))) {
      at.stop("success", false, "送信完了メッセージを確認しました", "");
      return;
    }
  for (const auto& h : ERROR_HINTS)
    if (text::contains(text, h)) {
      at.stop("failed", false, "入力エラーの可能性があります", "フォーム側でエラーが表示されました。手動で確認してください。");
      return;
    }
  at.stop("unknown", false, "送信完了を確認できませんでした",
          "送信完了メッセージを確認できないため『結果不明』として記録しました。");
}

}  // namespace

// permanent is not written; fields_filled becomes an object, whose keys are unique because each
// key is filled once.
Json FormResult::as_dict() const {
  Json filled = Json::object();
  for (const auto& [k, v] : fields_filled) filled[k] = v;
  Json out = Json::object();
  out["result"] = result;
  out["reason"] = reason;
  out["error_ja"] = error_ja;
  out["url"] = url;
  out["fields_filled"] = filled;
  out["evidence_dir"] = evidence_dir;
  out["screenshots"] = screenshots;
  out["page_message"] = page_message;
  return out;
}

std::string _text(const std::string& html) {
  // Script and style blocks are dropped with their content, the backreference making each block
  // end at its own closing tag; remaining tags become spaces and whitespace runs collapse.
  // Entities are left as written.
  static const Regex scripts(R"(<(script|style)\b[^>]*>.*?</\1\s*>)", Regex::kIgnoreCase | Regex::kDotAll);
  static const Regex tags(R"(<[^>]*>)", Regex::kDotAll);
  static const Regex spaces(R"(\s+)");
  std::string s = scripts.replace(html, " ");
  s = tags.replace(s, " ");
  s = spaces.replace(s, " ");
  return text::trim(s);
}

bool _looks_like_confirm(const std::string& html) {
  const std::string lower = text::lower(_text(html));
  for (const auto& h : CONFIRM_HINTS)
    if (text::contains(lower, text::lower(h))) return true;
  return false;
}

// Empty values are dropped before joining, then each lowercased hint is looked for as a substring;
// a description "your-email" matches the hint "mail".
bool _match(const Hints& hints, const std::vector<std::string>& values) {
  std::vector<std::string> present;
  for (const auto& v : values)
    if (!v.empty()) present.push_back(v);
  const std::string joined = text::lower(text::join(present, " "));
  for (const auto& h : hints)
    if (text::contains(joined, text::lower(h))) return true;
  return false;
}

bool _match_field(const std::string& key, const std::string& description) {
  if (key == "last_name" || key == "first_name")
    for (const auto& n : NOT_SPLIT_NAME)
      if (text::contains(description, n)) return false;
  return _match(hints_for(key), {description});
}

// Captcha and login are checked in the raw HTML, no-solicitation wording in the tag-stripped text;
// a missing textarea is reported only when a form exists. safe is true only when no issue was
// found.
Json analyze_form(const std::string& html) {
  static const Regex tags(R"(<[^>]*>)", Regex::kDotAll);
  std::vector<std::string> issues;
  if (const auto p = safety::detect_captcha(html)) issues.push_back("CAPTCHA を検出しました（" + *p + "）。回避は行いません。");
  if (const auto p = safety::detect_login_required(html)) issues.push_back("ログインが必要な可能性があります（" + *p + "）。");
  if (const auto n = safety::detect_no_solicitation(tags.replace(html, " ")))
    issues.push_back("営業目的の問い合わせを禁止する記載があります（" + *n + "）。");
  const std::string lower = text::lower_ascii(html);
  const bool has_form = text::contains(lower, "<form");
  const bool has_textarea = text::contains(lower, "<textarea");
  if (!has_form) issues.push_back("<form> 要素が見つかりません。フォーム構造を確定できません。");
  else if (!has_textarea) issues.push_back("本文入力欄（textarea）が見つかりません。フォーム構造を確定できません。");
  Json out = Json::object();
  out["safe"] = issues.empty();
  out["issues"] = issues;
  out["has_form"] = has_form;
  out["has_textarea"] = has_textarea;
  return out;
}

std::string _safe_tag(const std::string& tag) {
  static const Regex unsafe(R"([^A-Za-z0-9_\-]+)");
  std::string s = unsafe.replace(tag, "_");
  s = text::utf8_prefix(s, 40);
  return s.empty() ? "form" : s;
}

// Named by local time to the second plus the tag, so two attempts with the same tag in the same
// second use one directory.
fs::path _evidence_dir(const std::string& tag) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path dir = config::dirs().evidence_dir / (std::string(stamp) + "_" + _safe_tag(tag));
  fs::create_directories(dir);
  return dir;
}

FormResult send_form(const std::string& url, const FormPayload& payload, const SendOptions& o) {
  const fs::path dir = _evidence_dir(o.tag.empty() ? url : o.tag);
  FormResult r;
  // The result starts as review, so any early return that does not set it ends there.
  r.result = "review";
  r.url = url;
  r.evidence_dir = dir.string();
  auto finish = [&]() -> FormResult {
    _write_meta(dir, r, payload);
    return r;
  };

  const auto settings = config::get_settings();
  bool allowed = false;
  try {
    allowed = enrich::robots_allows(url, settings->http_user_agent);
  } catch (const std::exception&) {
    // Any exception from the robots check is treated as a refusal.
    allowed = false;  // an unreadable robots.txt refuses, as a failed fetch does
  }
  if (!allowed) {
    r.permanent = true;
    r.reason = r.error_ja = ROBOTS_REFUSED;
    return finish();
  }
  // The DevTools client is part of this program, so the automation library is never missing.
  if (!browser_setup::chromium_available()) {
    r.permanent = true;
    r.reason = "フォーム送信用のブラウザが未導入です";
    r.error_ja =
        "問い合わせフォーム送信には、初回のみブラウザの取得が必要です（約150MB・1回だけ）。"
        "「10. システム設定」の「フォーム送信の準備」から取得してください。メール送信のみをお使いの場合は不要です。";
    return finish();
  }

  std::unique_ptr<cdp::Browser> browser;
  try {
    drive(url, payload, o, r, dir, browser);
  } catch (const std::exception& e) {
    // The error kind comes from cdp::Error when the exception is one, otherwise "Error"; such
    // failures are not permanent.
    const auto* ce = dynamic_cast<const cdp::Error*>(&e);
    const std::string kind = ce ? ce->kind() : "Error";
    r.result = "failed";
    r.permanent = false;
    r.reason = kind + ": " + e.what();
    r.error_ja = "フォーム送信中にエラーが発生しました: " + kind;
    log().warning("フォーム送信中にエラー: %s", r.reason);
  }
  // Closed after drive returns or throws, since the pointer lives outside the try.
  if (browser) browser->close();
  return finish();
}

}  // namespace voramo::formsender
