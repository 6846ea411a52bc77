#include "app/sending/form_sender.h"

#include "app/sending/form_sender_detail.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>

#include "app/sending/browser_setup.h"
#include "app/sending/form_browser.h"
#include "app/base/config.h"
#include "app/reading/enrich.h"
#include "app/base/logging.h"
#include "app/rules/safety.h"
#include "platform/cdp.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace voramo::formsender {

namespace {

using Hints = std::vector<std::string>;

const Hints CONFIRM_HINTS = {"確認画面", "内容をご確認", "この内容で送信", "送信する", "confirm"};
// Wordings by which a page says the message arrived, matched on _normalized text (no blanks,
// ASCII lower case). Each refuses its near misses: a notice about what happens after sending
// (送信完了後, 受付を完了するには), a negation (送信が完了していません), a condition (ましたら).
const std::vector<std::string> SUCCESS_PATTERNS = {
    "(?:送信|受付|受け付け|受付け)(?:が|を|は)?(?:正常に)?完了(?!後|まで|次第|前|する|させ|でき|して(?:い|お)(?:ませ|な)|していな|しな|となりませ|ではあり)",
    "(?:送信|受信)(?:いた|致)?しました(?!ら|か)",
    "送信されました(?!ら|か)",
    "受け?付け?(?:が|を)?(?:いた|致)?し?ました(?!ら|か)",
    "受け付けられました",
    "承りました(?!ら)",
    "ありがとうございま",
    "完了しました(?!ら|か)",
    "thankyou",
    "successfully(?:sent|submitted)",
    "(?:has|have)been(?:sent|submitted|received)",
};
const Hints ERROR_HINTS = {"必須", "入力してください", "ご入力ください", "エラー", "error", "required", "正しく", "不備があります",
                           "入力内容に誤り"};

// A cross-origin frame is taken for the form only when the page itself has drawn none by then.
constexpr int FRAME_AFTER_MS = 800;
constexpr int POLL_MS = 100;
// After a press navigates, scripts of the new page may still draw its message.
constexpr int SETTLE_AFTER_NAVIGATION_MS = 1500;
// How long the form must stay sent back, with nothing on its way to the server, to count as refused.
constexpr int REFUSAL_HOLD_MS = 1000;
// A whole attempt ends within this many operation time-outs: the first load and the form's
// appearance, and the wait after each of the two presses.
constexpr int ATTEMPT_TIMEOUTS = 4;

const char* const ROBOTS_REFUSED = "robots.txt により取得が許可されていないため中止しました";
const char* const EMERGENCY_STOPPED = "緊急停止のため送信ボタンを押さずに中止しました";

const logging::Logger& log() { return logging::get_logger("formsender"); }

void tell(const SendOptions& o, const char* step) {
  if (o.on_step) o.on_step(step);
}

// Local time with microseconds, ISO 8601 without a zone.
std::string local_iso_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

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
    // What the page's fields held after filling, read back from the page.
    Json on_page = Json::array();
    for (const auto& f : r.fields_on_page) on_page.push_back(Json{{"label", f.label}, {"name", f.name}, {"value", f.value}});
    meta["fields_on_page"] = on_page;
    std::ofstream out(dir / "meta.json", std::ios::binary | std::ios::trunc);
    out << meta.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // evidence is best effort once the attempt is over
  }
}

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

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// True when some hint occurs more often in `now` than in `before`: a message the press brought.
bool new_hint(const Hints& hints, const std::string& before, const std::string& now, bool fold_case) {
  const std::string b = fold_case ? text::lower(before) : before;
  const std::string n = fold_case ? text::lower(now) : now;
  for (const auto& h : hints) {
    const std::string needle = fold_case ? text::lower(h) : h;
    if (occurrences(n, needle) > occurrences(b, needle)) return true;
  }
  return false;
}

// True when some success wording occurs more often in `now` than in `before`.
bool new_success(const std::string& before, const std::string& now) {
  const auto b = _success_counts(before), n = _success_counts(now);
  for (size_t i = 0; i < n.size(); ++i)
    if (n[i] > b[i]) return true;
  return false;
}

// Confirm: a confirmation page with its send press; ConfirmNoPress: one whose press cannot be
// told; Refused: the site's own check sent the form back and nothing reached the server.
enum class Outcome { Confirm, ConfirmNoPress, Success, Refused, Neither };

struct Pressed {
  Outcome outcome = Outcome::Neither;
  std::optional<cdp::Element> press;  // the confirmation page's send press
};

// The page text without the lines of our own message: a page echoing it must not thank, or
// warn, in our words ("ありがとうございます" is common in a sales message).
std::string without_own_words(const std::string& page_text, const std::string& body) {
  std::string out = _normalized(page_text);
  for (const auto& line : text::split(body, "\n")) {
    const std::string own = _normalized(line);
    if (text::utf8_length(own) < 6) continue;
    out = text::replace_all(out, own, " ");
  }
  return out;
}

// A confirmation step of our message on the page now: the press that sends it, found in one of
// the forms that carry our values. Sets `seen` when there is such a form at all.
std::optional<cdp::Element> confirmation_press(cdp::Page& page, const std::string& visible, const FormPayload& payload,
                                               bool& seen) {
  const auto forms = _confirmation_forms(_page_forms(page), visible, payload);
  seen = seen || !forms.empty();
  for (const size_t i : forms) {
    _mark_confirmation(page, i);
    if (auto press = _find_submit(page, true)) return press;
  }
  return std::nullopt;
}

// What a press led to. Polls until the page shows a message it did not show before (or a
// confirmation page), a navigation has loaded and settled, or the deadline passes. Dialogs
// opened meanwhile count as part of the page.
Pressed await_outcome(cdp::Page& page, const std::string& before, const FormPayload& payload, const std::string& body_field,
                      bool confirm_allowed, int navigations_before, size_t dialogs_before) {
  const auto until = page.deadline();
  std::optional<std::chrono::steady_clock::time_point> settled_at;
  bool confirmation_seen = false;
  std::optional<std::chrono::steady_clock::time_point> refused_since;
  const std::string before_own_words_out = without_own_words(before, payload.body);
  while (true) {
    page.wait(milliseconds(POLL_MS));
    const bool navigated = page.navigation_count() > navigations_before;
    if (navigated && page.loading()) page.wait_for_load();
    std::string shown = _visible_text(page);
    const auto dialogs = page.dialog_messages();
    for (size_t i = dialogs_before; i < dialogs.size(); ++i) shown += " " + dialogs[i];
    const std::string now = without_own_words(shown, payload.body);
    // A new document starts from nothing unless it is the form again (a page that re-shows the
    // form with its intro proves nothing by that intro).
    const PageProbe probe = navigated ? _probe(page) : PageProbe{};
    const std::string& baseline = navigated && !probe.form ? std::string() : before_own_words_out;
    // A confirmation page comes first: it may thank the reader before anything was sent.
    if (confirm_allowed)
      if (auto press = confirmation_press(page, shown, payload, confirmation_seen)) return {Outcome::Confirm, press};
    if (new_success(baseline, now)) return {Outcome::Success, std::nullopt};
    const auto t = std::chrono::steady_clock::now();
    // An error word proves nothing by itself (a thank-you page may warn about a mistyped
    // address): only the form sent back by the site's own check, with nothing received, is a
    // refusal. Anything else waits for the page to settle and stays open.
    const bool error_shown = new_hint(ERROR_HINTS, baseline, now, false);
    if (error_shown || !navigated) {
      const AfterPress after = _after_press(page, body_field, navigated);
      const bool refused = after.form_again && !after.maybe_received && (after.marked_invalid || error_shown) &&
                           !page.loading() && page.navigation_count() == navigations_before + (navigated ? 1 : 0);
      // Held for a moment: a script may show a word before it submits after all.
      if (!refused) refused_since.reset();
      else if (!refused_since) refused_since = t;
      else if (t - *refused_since >= milliseconds(REFUSAL_HOLD_MS)) return {Outcome::Refused, std::nullopt};
      if (error_shown && !settled_at) settled_at = t + milliseconds(SETTLE_AFTER_NAVIGATION_MS);
    }
    if (navigated && !page.loading() && !settled_at) settled_at = t + milliseconds(SETTLE_AFTER_NAVIGATION_MS);
    if ((settled_at && t >= *settled_at) || t >= until)
      return {confirmation_seen ? Outcome::ConfirmNoPress : Outcome::Neither, std::nullopt};
  }
}

// The browser part of an attempt; returns with `r` settled. Browser errors before the first
// press propagate; after it they end the attempt as "unknown" here.
void drive(const std::string& url, const FormPayload& payload, const SendOptions& o, FormResult& r,
           const fs::path& dir, std::optional<AttemptBrowser>& browser,
           std::chrono::steady_clock::time_point attempt_deadline) {
  Attempt at(r, dir);
  const auto step = [&](const char* name) { tell(o, name); };
  const auto settings = config::get_settings();
  step("browser");
  browser.emplace(attempt_deadline);
  cdp::Page& page = browser->page();
  page.set_default_timeout(milliseconds(o.timeout_ms));
  page.set_deadline(attempt_deadline);
  step("load");
  page.navigate(url);
  step("form_wait");

  // Forms drawn by script come late; hosted form services draw theirs in a frame of their own
  // origin, which is then opened as the page.
  std::string outer_markup;
  {
    const auto loaded = std::chrono::steady_clock::now();
    const auto until = page.deadline();
    bool framed = false;
    while (true) {
      const PageProbe probe = _probe(page);
      if (probe.form) break;
      const auto now = std::chrono::steady_clock::now();
      if (!framed && !probe.frames.empty() && now - loaded >= milliseconds(FRAME_AFTER_MS)) {
        const std::string& frame = probe.frames.front();
        bool allowed = false;
        try {
          allowed = enrich::robots_allows(frame, settings->http_user_agent);
        } catch (const std::exception&) {
        }
        if (allowed) {
          outer_markup = _markup(page);
          page.navigate(frame);
          framed = true;
          continue;
        }
      }
      // A page the static check refuses anyway is not waited for.
      if (now - loaded >= milliseconds(FRAME_AFTER_MS)) {
        const std::string m = outer_markup + _markup(page);
        if (safety::detect_captcha(m) || safety::detect_login_required(m)) break;
        static const Regex tags(R"(<[^>]*>)", Regex::kDotAll);
        if (safety::detect_no_solicitation(tags.replace(m, " "))) break;
      }
      if (now >= until) break;
      page.wait(milliseconds(POLL_MS));
    }
  }
  step("analysis");
  std::string markup = outer_markup + _markup(page);

  const Json analysis = analyze_form(markup);
  if (!analysis["safe"].get<bool>()) {
    at.shot(page, "01_blocked.png");
    std::vector<std::string> issues = analysis["issues"].get<std::vector<std::string>>();
    const std::string reason = text::join(issues, " / ");
    at.stop("review", true, reason, "自動送信を中止しました: " + reason);
    return;
  }
  step("01_before");
  at.shot(page, "01_before.png");

  step("fill");
  FillOutcome fill = _fill(page, payload);
  r.fields_filled = fill.filled;
  r.fields_on_page = fill.on_page;
  if (!fill.form_issue.empty()) {
    const std::string reason = "問い合わせフォームを特定できませんでした（" + fill.form_issue + "）";
    at.stop("review", true, reason, "問い合わせ用のフォームを確定できないため自動送信しませんでした。");
    return;
  }
  if (!fill.missing.empty()) {
    at.shot(page, "02_missing.png");
    std::vector<std::string> labels;
    for (const auto& m : fill.missing)
      if (std::find(labels.begin(), labels.end(), m) == labels.end()) labels.push_back(m);
    const std::string reason = "送信者情報が未設定のため入力できない必須項目があります: " + text::join(labels, "、");
    at.stop("review", true, reason,
            reason + "。「4. 営業文生成設定」で送信者名・会社名・送信者メールなどを入力してから再実行してください。");
    return;
  }
  const bool has_body = std::any_of(fill.filled.begin(), fill.filled.end(), [](const auto& kv) { return kv.first == "body"; });
  if (!has_body) {
    at.stop("review", true, "本文の入力欄を特定できませんでした",
            "フォーム構造を確定できないため自動送信しませんでした（本文欄不明）。");
    return;
  }
  if (!fill.too_long.empty()) {
    // Never a cut message: a person shortens it (the approval screen can) and sends again.
    at.shot(page, "02_filled.png");
    const std::string reason = "文字数の上限を超えるため入力しきれない項目があります: " + text::join(fill.too_long, ", ");
    at.stop("review", true, reason, reason + "。本文を上限内に短くしてから再実行してください。");
    return;
  }
  if (!fill.unresolved.empty()) {
    at.shot(page, "02_filled.png");
    at.stop("review", true, "必須項目を判定できない入力欄があります: " + text::join(fill.unresolved, ", "),
            "必須項目を正しく判定できないため自動送信しませんでした。");
    return;
  }
  step("02_filled");
  at.shot(page, "02_filled.png");
  step("checks");
  // The browser itself would refuse the press (a pattern, a hidden required field): nothing to send.
  if (const auto invalid = _invalid_fields(page); !invalid.empty()) {
    at.stop("review", true, "フォームの入力チェックを通らない項目があります: " + text::join(invalid, ", "),
            "必須項目を正しく判定できないため自動送信しませんでした。");
    return;
  }
  if (o.dry_run || !o.allow_send) {
    at.stop("dry_run", false, "dry_run のため送信ボタンは押していません（入力確認のみ）", "");
    return;
  }

  auto button = _find_submit(page);
  if (!button) {
    at.stop("review", true, "送信ボタンを特定できませんでした", "送信ボタンを特定できないため自動送信しませんでした。");
    return;
  }

  // The emergency stop is asked right before each press that may submit.
  auto stopped = [&]() {
    if (!o.may_press || o.may_press()) return false;
    at.stop("failed", false, EMERGENCY_STOPPED, EMERGENCY_STOPPED);
    return true;
  };
  // From the first press on the message may have gone out: nothing below may end in a result
  // that invites a retry, except a refusal the site itself made before anything reached it.
  auto press = [&](cdp::Element& el, bool confirm_allowed) {
    const std::string before = _visible_text(page);
    const int navigations = page.navigation_count();
    const size_t dialogs = page.dialog_messages().size();
    _hold_submissions(page, false);
    page.set_accept_dialogs(true);
    el.click();
    return await_outcome(page, before, payload, fill.body_field, confirm_allowed, navigations, dialogs);
  };
  auto unknown = [&](const std::string& why) {
    at.stop("unknown", false, why, "送信完了メッセージを確認できないため『結果不明』として記録しました。");
  };
  if (stopped()) return;
  try {
    Pressed pressed = press(*button, true);
    if (pressed.outcome == Outcome::Confirm || pressed.outcome == Outcome::ConfirmNoPress) {
      at.shot(page, "03_confirm.png");
      markup = _markup(page);
      if (safety::detect_captcha(markup)) {
        const char* m = "確認画面で CAPTCHA を検出したため中止しました";
        at.stop("review", true, m, m);
        return;
      }
      static const Regex tags(R"(<[^>]*>)", Regex::kDotAll);
      if (const auto n = safety::detect_no_solicitation(tags.replace(markup, " "))) {
        const std::string reason = "確認画面に営業目的の問い合わせを禁止する記載があります（" + *n + "）。";
        at.stop("review", true, reason, "自動送信を中止しました: " + reason);
        return;
      }
      if (!pressed.press) {
        at.stop("unknown", false, "確認画面の送信ボタンを特定できませんでした", "確認画面で停止しました。送信結果は不明です。");
        return;
      }
      if (stopped()) return;
      pressed = press(*pressed.press, false);
    }
    at.shot(page, "04_after.png");
    r.page_message = text::utf8_prefix(_text(_markup(page)), 500);
    r.url = page.url();
    if (pressed.outcome == Outcome::Success) {
      at.stop("success", false, "送信完了メッセージを確認しました", "");
    } else if (pressed.outcome == Outcome::Refused) {
      // The site sent the form back before anything reached it: the same message would be
      // refused again.
      at.stop("failed", true, "入力エラーの可能性があります", "フォーム側でエラーが表示されました。手動で確認してください。");
    } else {
      unknown("送信完了を確認できませんでした");
    }
  } catch (const std::exception& e) {
    const auto* ce = dynamic_cast<const cdp::Error*>(&e);
    const std::string kind = ce ? ce->kind() : "Error";
    log().warning("送信ボタンを押した後にエラー: %s: %s", kind, e.what());
    unknown("送信完了を確認できませんでした（" + kind + ": " + e.what() + "）");
  }
}

}  // namespace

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

namespace {

// Half-width katakana U+FF61..U+FF9F and their usual full-width forms.
constexpr char32_t HALF_KANA[] = {
    U'。', U'「', U'」', U'、', U'・', U'ヲ', U'ァ', U'ィ', U'ゥ', U'ェ', U'ォ', U'ャ', U'ュ', U'ョ', U'ッ', U'ー',
    U'ア', U'イ', U'ウ', U'エ', U'オ', U'カ', U'キ', U'ク', U'ケ', U'コ', U'サ', U'シ', U'ス', U'セ', U'ソ', U'タ',
    U'チ', U'ツ', U'テ', U'ト', U'ナ', U'ニ', U'ヌ', U'ネ', U'ノ', U'ハ', U'ヒ', U'フ', U'ヘ', U'ホ', U'マ', U'ミ',
    U'ム', U'メ', U'モ', U'ヤ', U'ユ', U'ヨ', U'ラ', U'リ', U'ル', U'レ', U'ロ', U'ワ', U'ン', U'゛', U'゜'};

// The kana a voicing mark turns `base` into, or 0.
char32_t voiced(char32_t base, bool semi) {
  if (semi) return (base >= U'ハ' && base <= U'ホ' && (base - U'ハ') % 3 == 0) ? base + 2 : 0;
  if (base == U'ウ') return U'ヴ';
  if ((base >= U'カ' && base <= U'ヂ') && (base - U'カ') % 2 == 0) return base + 1;
  if (base == U'ツ' || base == U'テ' || base == U'ト') return base + 1;
  if (base >= U'ハ' && base <= U'ホ' && (base - U'ハ') % 3 == 0) return base + 1;
  return 0;
}

const std::vector<Regex>& success_res() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    for (const auto& p : SUCCESS_PATTERNS) out.emplace_back(p);
    return out;
  }();
  return compiled;
}

}  // namespace

std::string _normalized(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  size_t i = 0;
  while (i < input.size()) {
    char32_t cp = text::utf8_next(input, i);
    if (text::is_space(cp) || cp == 0x200B || cp == 0xFEFF) continue;
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp >= 0xFF61 && cp <= 0xFF9F) {
      cp = HALF_KANA[cp - 0xFF61];
      if (i < input.size()) {
        size_t j = i;
        const char32_t next = text::utf8_next(input, j);
        if (next == 0xFF9E || next == 0xFF9F)
          if (const char32_t v = voiced(cp, next == 0xFF9F)) {
            cp = v;
            i = j;
          }
      }
    }
    if (cp == 0x301C) cp = '~';  // wave dash, as pages and fonts mix it with the full-width tilde
    if (cp == 0x2010 || cp == 0x2011 || cp == 0x2212) cp = '-';
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    text::utf8_append(out, cp);
  }
  return out;
}

std::vector<size_t> _success_counts(const std::string& text) {
  const std::string n = _normalized(text);
  std::vector<size_t> counts;
  for (const auto& re : success_res()) counts.push_back(re.find_all(n).size());
  return counts;
}

std::optional<std::string> _success_wording(const std::string& text) {
  const std::string n = _normalized(text);
  for (const auto& re : success_res())
    if (const auto m = re.search(n)) return m->str();
  return std::nullopt;
}

std::vector<size_t> _confirmation_forms(const std::vector<PageForm>& forms, const std::string& visible_text,
                                        const FormPayload& payload) {
  // The start of the message as the page would show it; an address is as telling.
  const std::string head = text::utf8_prefix(_normalized(payload.body), 20);
  const std::string mail = _normalized(payload.email);
  const bool echoed = !head.empty() && text::contains(_normalized(visible_text), head) && _looks_like_confirm(visible_text);
  std::vector<size_t> carrying, plain;
  for (size_t i = 0; i < forms.size(); ++i) {
    const PageForm& f = forms[i];
    if (f.search || f.editable > 0) continue;
    const bool carries = std::any_of(f.held.begin(), f.held.end(), [&](const std::string& v) {
      const std::string n = _normalized(v);
      return (!head.empty() && text::contains(n, head)) || (!mail.empty() && n == mail);
    });
    if (carries) carrying.push_back(i);
    else if (echoed) plain.push_back(i);
  }
  carrying.insert(carrying.end(), plain.begin(), plain.end());
  return carrying;
}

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
  // Company names are mostly Japanese: letters of any script stay, so the folder says whose
  // it is; separators, blanks, punctuation and invisible format characters become one "_".
  std::string s;
  size_t i = 0;
  bool gap = false;
  while (i < tag.size()) {
    const size_t at = i;
    const char32_t cp = text::utf8_next(tag, i);
    const bool ascii_word = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                            cp == '_' || cp == '-';
    const bool other_letter = cp >= 0x80 && cp != 0xA0 && cp != 0x3000 && cp != 0xFEFF && cp != 0xFFFD &&
                              !(cp >= 0x2000 && cp <= 0x206F) && !(cp >= 0xFF01 && cp <= 0xFF0F);
    if (ascii_word || other_letter) {
      s.append(tag, at, i - at);
      gap = false;
    } else if (!gap) {
      s += '_';
      gap = true;
    }
  }
  s = text::utf8_prefix(s, 40);
  return s.empty() ? "form" : s;
}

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
  r.result = "review";
  r.url = url;
  r.evidence_dir = dir.string();
  auto finish = [&]() -> FormResult {
    _write_meta(dir, r, payload);
    return r;
  };

  const auto settings = config::get_settings();
  tell(o, "robots");
  bool allowed = false;
  try {
    allowed = enrich::robots_allows(url, settings->http_user_agent);
  } catch (const std::exception&) {
    allowed = false;  // an unreadable robots.txt refuses, as a failed fetch does
  }
  if (!allowed) {
    r.permanent = true;
    r.reason = r.error_ja = ROBOTS_REFUSED;
    return finish();
  }
  // The DevTools client is part of this program, so the automation library is never missing.
  tell(o, "chromium_check");
  if (!browser_setup::chromium_available()) {
    r.permanent = true;
    r.reason = "フォーム送信用のブラウザが未導入です";
    r.error_ja =
        "問い合わせフォーム送信には、初回のみブラウザの取得が必要です（約150MB・1回だけ）。"
        "「10. システム設定」の「フォーム送信の準備」から取得してください。メール送信のみをお使いの場合は不要です。";
    return finish();
  }

  std::optional<AttemptBrowser> browser;
  bool browser_error = false;
  const auto attempt_deadline = std::chrono::steady_clock::now() + milliseconds(o.timeout_ms) * ATTEMPT_TIMEOUTS;
  try {
    drive(url, payload, o, r, dir, browser, attempt_deadline);
  } catch (const std::exception& e) {
    const auto* ce = dynamic_cast<const cdp::Error*>(&e);
    const std::string kind = ce ? ce->kind() : "Error";
    r.result = "failed";
    r.permanent = false;
    r.reason = kind + ": " + e.what();
    r.error_ja = "フォーム送信中にエラーが発生しました: " + kind;
    log().warning("フォーム送信中にエラー: %s", r.reason);
    browser_error = true;
  }
  tell(o, "close");
  if (browser) browser->finish(browser_error);
  tell(o, "meta");
  const FormResult out = finish();
  tell(o, "end");
  return out;
}

}  // namespace voramo::formsender
