// The form side of the contact-form sender: which form is ours, what each field means, what
// goes into it, and which press submits it. The page is read in one script call per step and
// the decisions are taken here, where they can be tested without a browser.
#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <set>

#include "app/sending/form_sender_detail.h"
#include "app/base/logging.h"
#include "platform/text.h"

namespace voramo::formsender {

namespace {

using Hints = std::vector<std::string>;

// Maps each field key to lowercase-insensitive substrings looked for in a field's descriptors. A
// word may sit under several keys: "title" is a hint of both title and subject, and a field whose
// attributes say "title" gets both keys, which FILL_ORDER then tries in turn.
const std::vector<std::pair<std::string, Hints>>& FIELD_HINTS() {
  // Built once, on the first call, and kept for the life of the program.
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
  // The vector order only matters to hints_for, which returns the first entry whose key matches.
  return table;
}

// Linear lookup by key. An unknown key gets the empty list, and _match with an empty list is
// always false, so an unknown key never matches anything.
const Hints& hints_for(const std::string& key) {
  for (const auto& [k, h] : FIELD_HINTS())
    if (k == key) return h;
  // Static so that the returned reference stays valid after the function returns.
  static const Hints none;
  return none;
}

// Japanese names of the keys, used for the missing list. Every key that _field_keys can return
// (all of FILL_ORDER but body) has an entry here, so the .at() in _fill finds one; category and
// consent never reach it.
const std::map<std::string, std::string> FIELD_LABELS = {
    {"company", "会社名"}, {"name", "お名前"},   {"last_name", "姓"},          {"first_name", "名"},
    {"department", "部署名"}, {"title", "役職"}, {"email", "メールアドレス"}, {"phone", "電話番号"},
    {"subject", "件名"},   {"body", "本文"},
};

// 名前 and 担当者名 hold 名 too, and are the full name.
const Hints NOT_SPLIT_NAME = {"お名前", "氏名", "会社名", "名称", "御社名", "貴社名", "法人名", "件名", "名前", "担当者名"};
// Hints for the first press on the input page. 確認 and 次へ are allowed here because that press may
// only lead to a confirmation page; FINAL_SEND_HINTS is used for the press on that page.
const Hints SUBMIT_HINTS = {"送信", "確認", "submit", "send", "この内容で", "同意して", "次へ"};
// The press of a confirmation page must say that it sends: 確認 or 次へ there leads elsewhere.
const Hints FINAL_SEND_HINTS = {"送信", "submit", "send", "この内容で", "上記の内容で", "上記内容で", "確定", "同意して",
                                "申し込", "申込"};
// A press with one of these in its label goes back, empties the form or searches the site.
const Hints NOT_A_SEND = {"戻る", "もどる", "修正", "訂正", "入力画面", "リセット", "クリア", "検索", "キャンセル", "やり直",
                          "back", "reset", "search", "clear", "cancel", "modify"};
// Attribute names (class, id, image file) are read only for the unambiguous words: "clearfix"
// is a layout class, not a clear button.
const Hints NOT_A_SEND_ATTR = {"back", "reset", "cancel", "modify", "return"};
// Fields asking how the name is read: the sender's name in kanji is a wrong value there.
const Hints READING = {"フリガナ", "ふりがな", "カナ", "かな", "kana", "furigana", "yomi"};
// Labels of a choice of what the inquiry is about, beyond the category hints of every field.
const Hints CATEGORY_LABELS = {"ご用件", "用件", "問い合わせ項目", "問合せ項目", "相談項目", "カテゴリ", "区分", "分類", "ジャンル", "テーマ", "件名", "subject",
                               "topic"};
// Category options a sales proposal fits, best first.
const std::vector<Hints> CATEGORY_CHOICES = {
    {"提案", "営業", "業務提携", "提携", "協業", "パートナー", "販売代理", "proposal", "sales", "partner"},
    {"ご案内", "サービス", "service"},
    {"その他", "other", "一般"},
};
// Options a sales message must never take, whatever else they say (営業時間 is no sales topic).
const Hints CATEGORY_NEVER = {"採用", "求人", "応募", "エントリー", "新卒", "中途", "recruit", "サポート", "support", "見積",
                              "資料", "カタログ", "catalog", "取材", "苦情", "クレーム", "修理", "故障", "返品", "注文", "購入",
                              "予約", "解約", "退会", "営業時間", "営業日", "営業所"};
// Descriptions of a textarea that means the inquiry itself, and of one that holds something else.
const Hints BODY_MEANING = {"お問い合わせ", "問い合わせ", "問合せ", "お問合わせ", "内容", "本文", "ご相談", "ご質問", "ご用件",
                            "ご依頼", "メッセージ", "詳細", "message", "inquiry", "content", "body", "comment"};
// In _choose_body a NOT_BODY word costs 3 while a BODY_MEANING word earns 2. So "その他ご質問" scores 2
// - 3 = -1 and loses to a plain "本文", which scores 2.
const Hints NOT_BODY = {"備考", "補足", "その他", "メモ", "ご住所", "住所", "志望", "自己pr", "フリガナ", "ふりがな",
                        "memo", "note", "remark", "address"};
// What a form is for, by its heading, legend, labels, attributes and buttons. Search words are
// left out: a site search has no textarea, and an inquiry form may have a 住所検索 button.
const Hints FORM_INQUIRY = {"お問い合わせ", "お問合せ", "お問合わせ", "問い合わせ", "問合せ", "contact", "inquiry", "enquiry",
                            "toiawase", "ご相談", "ご質問", "ご意見", "ご用件"};
// Counted against FORM_INQUIRY in _choose_form. A form with more of these hits than inquiry hits
// is never chosen.
const Hints FORM_OTHER = {"採用", "求人", "エントリー", "entry", "recruit", "応募", "志望", "履歴書", "職務経歴", "資料請求",
                          "資料ダウンロード", "カタログ", "download", "ダウンロード", "メルマガ", "メールマガジン",
                          "ニュースレター", "newsletter", "購読", "subscribe", "ログイン", "login", "会員登録",
                          "セミナー", "申込", "申し込"};

// The order in which _field_keys tests keys, and so the order in which _fill tries them. For a
// field named "title", title is tried before subject, and subject gets the field only when the
// payload has no title.
const std::array<const char*, 10> FILL_ORDER = {"email",      "phone",      "company", "department", "title",
                                                "last_name",  "first_name", "name",    "subject",    "body"};

// Every warning of this file goes to the "formsender" logger.
const logging::Logger& log() { return logging::get_logger("formsender"); }

// Maps a field key to the payload value it would receive. category, consent and any other key get
// an empty string, which the fill loop treats as having nothing to type.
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

// Linear search of the filled list by key. The list holds at most a handful of entries, one per
// key.
bool has_key(const std::vector<std::pair<std::string, std::string>>& filled, const std::string& key) {
  return std::any_of(filled.begin(), filled.end(), [&](const auto& kv) { return kv.first == key; });
}

// 必須 is looked for as written, "required" after lowercasing, so "Required" and "REQUIRED" both
// count.
bool says_required(const std::string& description) {
  return text::contains(description, "必須") || text::contains(text::lower(description), "required");
}

// Helpers every page script starts with. The form being sent is marked once found, so that the
// fill and the press look at the same form.
const char* const JS_HELPERS = R"JS(
const vrmDocs = () => { const out = [document];
  for (const f of document.querySelectorAll('iframe, frame')) {
    try { const d = f.contentDocument; if (d && d.body) out.push(d); } catch (e) {} }
  return out; };
const vrmVisible = el => { if (!el || !el.isConnected) return false;
  const s = el.ownerDocument.defaultView.getComputedStyle(el);
  if (s.visibility !== 'visible' || s.display === 'none') return false;
  const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const vrmShown = el => vrmVisible(el) ||
  ((el.type === 'radio' || el.type === 'checkbox') && !!el.labels && Array.from(el.labels).some(vrmVisible));
const vrmTxt = n => n ? (n.innerText || n.textContent || '').replace(/\s+/g, ' ').trim() : '';
const vrmCut = t => Array.from(t).slice(0, 80).join('');
const vrmFields = n => Array.from(n.querySelectorAll('input, select, textarea')).filter(f => f.type !== 'hidden');
const vrmCell = el => {
  const row = el.closest('tr');
  if (row) {
    const th = row.querySelector('th'); if (th && !th.contains(el)) { const t = vrmTxt(th); if (t) return t; }
    for (const c of row.cells) { if (c.contains(el)) break;
      if (!c.querySelector('input, select, textarea')) { const t = vrmTxt(c); if (t) return t; } } }
  const dd = el.closest('dd');
  if (dd) { let p = dd.previousElementSibling; while (p && p.tagName !== 'DT') p = p.previousElementSibling;
    if (p) { const t = vrmTxt(p); if (t) return t; } }
  return ''; };
const vrmLabel = el => {
  const d = el.ownerDocument;
  if (el.labels && el.labels.length) { const t = vrmTxt(el.labels[0]); if (t) return vrmCut(t); }
  const by = el.getAttribute('aria-labelledby');
  if (by) { const t = by.split(/\s+/).map(i => vrmTxt(d.getElementById(i))).join(' ').trim(); if (t) return vrmCut(t); }
  const c = vrmCell(el); if (c) return vrmCut(c);
  let n = el.parentElement;
  for (let i = 0; n && i < 4 && n.tagName !== 'FORM' && n.tagName !== 'BODY'; i++, n = n.parentElement) {
    if (vrmFields(n).some(f => f !== el)) break;
    const t = vrmTxt(n); if (t) return vrmCut(t); }
  return ''; };
const vrmGroupLabel = el => {
  const fs = el.closest('fieldset');
  if (fs) { const lg = fs.querySelector('legend'); if (lg && vrmTxt(lg)) return vrmCut(vrmTxt(lg)); }
  const c = vrmCell(el); if (c) return vrmCut(c);
  const g = el.closest('[role=radiogroup], [role=group]');
  if (g && g.getAttribute('aria-label')) return g.getAttribute('aria-label');
  const same = f => f.name === el.name && f.type === el.type;
  const own = vrmFields(el.form || el.ownerDocument).filter(same);
  const opts = own.map(f => f.labels && f.labels.length ? vrmTxt(f.labels[0]) : '').join(' ');
  let n = el.parentElement;
  for (let i = 0; n && i < 5 && n.tagName !== 'FORM' && n.tagName !== 'BODY'; i++, n = n.parentElement) {
    if (vrmFields(n).some(f => !same(f))) break;
    const t = vrmTxt(n); if (t.length > opts.length + 1) return vrmCut(t); }
  return ''; };
const vrmOptionLabel = el => {
  if (el.labels && el.labels.length && vrmTxt(el.labels[0])) return vrmTxt(el.labels[0]);
  let s = el.nextSibling; while (s && !vrmTxt(s.nodeType === 3 ? {textContent: s.textContent} : s)) s = s.nextSibling;
  return s ? vrmTxt(s.nodeType === 3 ? {textContent: s.textContent} : s) : (el.value || ''); };
const vrmSearchForm = f => !!f && (f.getAttribute('role') === 'search' ||
  /search|[?&]s=/i.test(f.getAttribute('action') || '') ||
  !!f.querySelector('input[type=search], input[name=s], input[name=q], input[name=keyword], input[name=keywords], input[name=search]'));
const vrmMark = el => { for (const d of vrmDocs()) for (const m of d.querySelectorAll('[data-vrm-scope]')) m.removeAttribute('data-vrm-scope');
  if (el) el.setAttribute('data-vrm-scope', '1'); return !!el; };
const vrmScope = () => {
  for (const d of vrmDocs()) { const m = d.querySelector('[data-vrm-scope]'); if (m) return m; }
  for (const d of vrmDocs()) {
    const t = Array.from(d.querySelectorAll('textarea')).find(vrmVisible);
    if (t) { const s = t.form || t.closest('form') || d.body; s.setAttribute('data-vrm-scope', '1'); return s; } }
  return null; };
)JS";

// Wraps the helpers and the step in an immediately invoked arrow function. That lets the step use
// `return`, and keeps the helper consts out of the page's global scope, where declaring them again
// on the next call would throw.
std::string script(const std::string& body) { return "(() => {" + std::string(JS_HELPERS) + body + "})()"; }

// Lists the controls of the marked form, or of the scope vrmScope finds, and keeps the elements in
// window.__vrmFields. _fill then fetches the same elements by handle in the same order, so index i
// of the JSON and index i of the handles are the same control. For a FORM, form.elements also
// brings in controls tied to it by a form attribute. A radio or checkbox carries one option: its
// own value and the text beside it.
const char* const FIELDS_JS = R"JS(
const scope = vrmScope(); if (!scope) { window.__vrmFields = []; return []; }
const all = scope.tagName === 'FORM' ? Array.from(scope.elements) : Array.from(scope.querySelectorAll('input, textarea, select'));
const els = all.filter(e => ['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName));
window.__vrmFields = els;
return els.map(e => {
  const type = (e.getAttribute('type') || 'text').toLowerCase();
  const choice = type === 'radio' || type === 'checkbox';
  return { tag: e.tagName.toLowerCase(), type, visible: vrmShown(e),
    required: e.hasAttribute('required') || e.getAttribute('aria-required') === 'true', checked: !!e.checked,
    name: e.getAttribute('name') || '', id: e.getAttribute('id') || '', placeholder: e.getAttribute('placeholder') || '',
    aria: e.getAttribute('aria-label') || '', label: vrmLabel(e), group: choice ? vrmGroupLabel(e) : '',
    value: e.value || '', maxlength: e.maxLength > 0 ? e.maxLength : -1,
    options: e.tagName === 'SELECT' ? Array.from(e.options).map(o => ({value: o.getAttribute('value') ?? o.text, text: o.text}))
           : choice ? [{value: e.value || '', text: vrmOptionLabel(e)}] : [] }; });
)JS";

// Every form that holds a visible textarea (the page itself when a textarea stands outside any
// form), described by what tells its purpose.
const char* const FORMS_JS = R"JS(
window.__vrmForms = [];
const out = [];
const heads = 'h1, h2, h3, h4, h5, h6, [role=heading], [class*=title], [class*=ttl], [class*=heading]';
const headingAbove = (d, f) => {
  let last = '';
  for (const n of d.querySelectorAll(heads + ', form')) {
    if (n === f || f.contains(n)) break;
    if (n.contains(f) || (n.tagName !== 'FORM' && n.closest('form'))) continue;
    if (n.tagName === 'FORM') { last = ''; continue; }
    const t = vrmTxt(n); if (t) last = t; }
  return last; };
for (const d of vrmDocs()) {
  const forms = [];
  for (const t of d.querySelectorAll('textarea')) {
    if (!vrmVisible(t)) continue;
    const f = t.form || t.closest('form') || d.body;
    if (!forms.includes(f)) forms.push(f); }
  for (const f of forms) {
    window.__vrmForms.push(f);
    const isForm = f.tagName === 'FORM';
    const fields = vrmFields(f).filter(e => vrmVisible(e) && !['radio', 'checkbox', 'submit', 'button', 'image', 'reset']
      .includes((e.getAttribute('type') || '').toLowerCase()));
    const presses = Array.from(f.querySelectorAll('button, input[type=submit], input[type=image]')).filter(vrmVisible);
    out.push({
      heading: isForm ? [headingAbove(d, f), ...Array.from(f.querySelectorAll(heads)).map(vrmTxt)].join(' ') : '',
      legend: isForm ? Array.from(f.querySelectorAll('legend, caption')).map(vrmTxt).join(' ') : '',
      attrs: isForm ? ['id', 'class', 'name', 'action', 'aria-label'].map(a => f.getAttribute(a) || '').join(' ') : '',
      labels: fields.map(vrmLabel).join(' '),
      presses: presses.map(e => vrmTxt(e) || e.getAttribute('value') || e.getAttribute('alt') || '').join(' ') }); } }
const page = [document.title, ...Array.from(document.querySelectorAll('h1')).map(vrmTxt)].join(' ');
return {forms: out, page};
)JS";

// What the fields of the form hold, in the order FIELDS_JS listed them.
const char* const READ_BACK_JS = R"JS(
return (window.__vrmFields || []).map(e => {
  const t = (e.getAttribute('type') || '').toLowerCase();
  const value = e.tagName === 'SELECT' ? (e.selectedIndex >= 0 ? e.options[e.selectedIndex].text : '')
    : (t === 'checkbox' || t === 'radio') ? (e.checked ? 'checked' : '') : (e.value || '');
  return {value, maxlength: e.maxLength > 0 ? e.maxLength : -1}; });
)JS";

const char* const PRESS_JS = R"JS(
let scope = vrmScope();
if (scope && !scope.isConnected) scope = null;
const roots = scope ? [scope] : vrmDocs();
const sel = 'button, input[type=submit], input[type=image], input[type=button], a, [role=button]';
let els = [];
for (const r of roots) els.push(...r.querySelectorAll(sel));
if (scope && scope.tagName === 'FORM') {
  const d = scope.ownerDocument;
  // Buttons tied to the form by its id, and script controls that stand outside every form; when
  // the form itself is not shown (hidden fields only, or hidden behind an on-page confirmation),
  // any button outside a form may be the one that sends it.
  if (scope.id)
    for (const e of d.querySelectorAll('[form]')) if (e.getAttribute('form') === scope.id && !els.includes(e)) els.push(e);
  const outside = 'a[href^="javascript:" i], a[onclick], [role=button], button[onclick], input[type=button][onclick]' +
    (vrmVisible(scope) ? '' : ', button, input[type=button], input[type=submit]');
  for (const e of d.querySelectorAll(outside))
    if (!e.closest('form') && !e.closest('header, nav, [role=navigation]') && !els.includes(e)) els.push(e);
}
els = els.filter(vrmVisible).slice(0, 400);
window.__vrmPress = els;
return els.map(e => {
  const f = e.form || e.closest('form');
  const img = e.querySelector ? e.querySelector('img[alt]') : null;
  const search = !!e.closest('[role=search]') || vrmSearchForm(f);
  const href = e.tagName === 'A' ? (e.getAttribute('href') || '') : '';
  return { tag: e.tagName.toLowerCase(), type: (e.getAttribute('type') || '').toLowerCase(),
    label: vrmTxt(e) || e.getAttribute('value') || e.getAttribute('alt') || e.getAttribute('title') ||
           e.getAttribute('aria-label') || (img ? img.getAttribute('alt') : '') || '',
    extra: [e.getAttribute('name'), e.id, e.getAttribute('class'), e.getAttribute('src'), e.getAttribute('href')].filter(Boolean).join(' '),
    in_form: scope ? (scope.contains(e) || e.form === scope) : !!f, in_search: search, disabled: !!e.disabled,
    script: e.getAttribute('role') === 'button' || e.hasAttribute('onclick') || /^\s*javascript:/i.test(href) || href === '#' }; });
)JS";

// Converts one FIELDS_JS entry. Booleans default to false, maxlength to -1 (no limit), and options
// stay empty unless the entry carries an array.
FieldInfo field_from(const Json& j) {
  FieldInfo f;
  f.tag = json::get_string(j, "tag");
  f.type = json::get_string(j, "type");
  f.visible = j.value("visible", false);
  f.required = j.value("required", false);
  f.checked = j.value("checked", false);
  f.name = json::get_string(j, "name");
  f.id = json::get_string(j, "id");
  f.placeholder = json::get_string(j, "placeholder");
  f.aria_label = json::get_string(j, "aria");
  f.label = json::get_string(j, "label");
  f.group_label = json::get_string(j, "group");
  f.value = json::get_string(j, "value");
  f.max_length = j.value("maxlength", -1);
  // A select's options come in page order; a radio or checkbox has one option.
  if (j.contains("options") && j["options"].is_array())
    for (const auto& o : j["options"]) f.options.push_back({json::get_string(o, "value"), json::get_string(o, "text")});
  return f;
}

// Records a key only the first time. A second consent box or a second category choice is still
// ticked, but it adds no duplicate entry to the outcome.
void note_once(std::vector<std::pair<std::string, std::string>>& filled, const std::string& key, const std::string& v) {
  if (!has_key(filled, key)) filled.emplace_back(key, v);
}

}  // namespace

// Drops empty values, joins the rest with spaces, lowercases the result, and tests each lowercased
// hint as a substring. Example: {"Your-Name", ""} gives "your-name", which holds the name hint
// "your-name". An empty hint list gives false.
bool _match(const Hints& hints, const std::vector<std::string>& values) {
  std::vector<std::string> present;
  for (const auto& v : values)
    if (!v.empty()) present.push_back(v);
  const std::string joined = text::lower(text::join(present, " "));
  for (const auto& h : hints)
    if (text::contains(joined, text::lower(h))) return true;
  return false;
}

// For the split name keys, any NOT_SPLIT_NAME word vetoes the match. "担当者名" holds the first_name
// hint 名, but it is a full name, so first_name is refused and only name can match it.
bool _match_field(const std::string& key, const std::string& description) {
  if (key == "last_name" || key == "first_name")
    for (const auto& n : NOT_SPLIT_NAME)
      if (text::contains(description, n)) return false;
  return _match(hints_for(key), {description});
}

// All the text that describes a field, in one string. It is used for matching, for the required
// test and for the labels shown to a person.
std::string _describe(const FieldInfo& f) {
  return text::join({f.name, f.id, f.placeholder, f.aria_label, f.label}, " ");
}

// Returns the candidate keys of a text input, in FILL_ORDER. Sources are tried one at a time, and
// the first source that yields any key decides alone. Example: two inputs share the label "お名前"
// and have placeholders "姓" and "名". Because the label is shared, the placeholder is read first,
// giving last_name and first_name instead of name twice. body is never returned; textareas are
// handled apart.
std::vector<std::string> _field_keys(const FieldInfo& f) {
  // A reading field (placeholder "フリガナ", name "kana" and so on) gets no key. _fill then leaves it
  // empty and reports it only if it is required.
  if (_match(READING, {f.label, f.aria_label, f.placeholder, f.name, f.id})) return {};
  const std::string attrs = text::join({f.name, f.id}, " ");
  const std::vector<std::string> sources = f.shared_label
                                               ? std::vector<std::string>{f.aria_label, f.placeholder, attrs, f.label}
                                               : std::vector<std::string>{f.label, f.aria_label, f.placeholder, attrs};
  for (const std::string& source : sources) {
    // A blank source is skipped, and the next one in line is read.
    if (text::trim(source).empty()) continue;
    std::vector<std::string> keys;
    for (const char* key : FILL_ORDER)
      if (std::string(key) != "body" && _match_field(key, source)) keys.push_back(key);
    // The first source with any match ends the search, so a weaker source cannot add keys to a
    // stronger one.
    if (!keys.empty()) return keys;
  }
  return {};
}

// A description is a category choice if it holds a category hint of FIELD_HINTS or a
// CATEGORY_LABELS word. "件名" and "subject" are among the latter, so a select labelled 件名 is
// treated as a choice of topic.
bool _is_category(const std::string& description) {
  return _match(hints_for("category"), {description}) || _match(CATEGORY_LABELS, {description});
}

// Drops options with an empty value or text, prompt options, and CATEGORY_NEVER options. It then
// takes the tiers of CATEGORY_CHOICES in order, and within a tier the first usable option in page
// order. Example: "選択してください", "採用について", "業務提携のご相談", "その他" gives 業務提携のご相談, through the tier 1 hint
// 提携.
std::optional<FieldInfo::Option> _choose_category(const std::vector<FieldInfo::Option>& options) {
  std::vector<FieldInfo::Option> usable;
  for (const auto& o : options) {
    const std::string value = text::trim(o.value), label = text::trim(o.text);
    if (value.empty() || label.empty()) continue;
    // Prompts such as "選択してください", "Please select" or "-- --" are no answer.
    if (text::contains(o.text, "選択") || text::contains(text::lower(o.text), "please") || text::contains(o.text, "--"))
      continue;
    // CATEGORY_NEVER is tested on the text before any tier. So "営業時間について" is dropped although 営業
    // would put it in tier 1.
    if (_match(CATEGORY_NEVER, {o.text})) continue;
    usable.push_back(o);
  }
  for (const auto& hints : CATEGORY_CHOICES)
    for (const auto& o : usable)
      if (_match(hints, {o.text, o.value})) return o;
  return std::nullopt;
}

// None when no textarea is shown. A single textarea is taken whatever it says. With several, each
// scores +2 for a BODY_MEANING word and -3 for a NOT_BODY word. The strict > keeps the earliest of
// equal scores, and a best score below zero means none fits. Example: "お問い合わせ内容" (2) and "備考" (-3)
// gives index 0.
std::optional<size_t> _choose_body(const std::vector<std::string>& descriptions) {
  if (descriptions.size() <= 1) return descriptions.empty() ? std::nullopt : std::optional<size_t>(0);
  std::optional<size_t> best;
  int best_score = INT_MIN;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    const int score = (_match(BODY_MEANING, {descriptions[i]}) ? 2 : 0) - (_match(NOT_BODY, {descriptions[i]}) ? 3 : 0);
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  return best_score < 0 ? std::nullopt : best;
}

namespace {

// Counts how many distinct hints occur, each at most once, not how often they occur. Overlapping
// hints add up: "お問い合わせ" also holds "問い合わせ", so that heading alone scores 2 inquiry hits.
int hits(const Hints& hints, const std::string& text) {
  const std::string lower = text::lower(text);
  int n = 0;
  for (const auto& h : hints) n += text::contains(lower, text::lower(h));
  return n;
}

}  // namespace

// Returns the index of the form to fill, or a reason in Japanese for the person reviewing. A lone
// form is taken unless it leans toward FORM_OTHER. With several forms, see the rule below.
FormChoice _choose_form(const std::vector<FormCandidate>& forms, const std::string& page) {
  if (forms.empty()) return {std::nullopt, "本文の入力欄がありません"};
  struct Judged {
    int inquiry, other;
  };
  std::vector<Judged> judged;
  for (const auto& f : forms) {
    const std::string own = text::join({f.heading, f.legend, f.attrs, f.labels, f.presses}, " ");
    judged.push_back({hits(FORM_INQUIRY, own), hits(FORM_OTHER, own)});
  }
  if (forms.size() == 1) {
    if (judged[0].other > judged[0].inquiry)
      return {std::nullopt, "問い合わせ用ではないフォームの可能性があります（採用・資料請求など）"};
    return {0, ""};
  }
  // Several forms: the one that says it is for inquiries, clearly ahead of the rest. A form
  // that says nothing is taken only when it is the one left beside forms for something else,
  // on a page that is itself the inquiry page.
  std::optional<size_t> best;
  // second stays INT_MIN while only one form is open, so a lone open form is always strictly ahead
  // on score.
  int best_score = INT_MIN, second = INT_MIN;
  // The number of forms not leaning toward FORM_OTHER. A form that says nothing can win only when
  // it is the single open one.
  size_t open = 0;
  for (size_t i = 0; i < forms.size(); ++i) {
    // A form with more other hits than inquiry hits is out, whatever its inquiry count.
    if (judged[i].other > judged[i].inquiry) continue;
    ++open;
    // Other hits weigh more. Inquiry 2 with other 1 scores 2*2 - 3*1 = 1, while inquiry 1 with no
    // other hits scores 2.
    const int score = 2 * judged[i].inquiry - 3 * judged[i].other;
    if (score > best_score) {
      second = best_score;
      best_score = score;
      best = i;
    } else if (score > second) {
      second = score;
    }
  }
  // Two silent forms both score 0, so best_score equals second and no form is clear. A lone silent
  // open form also needs the page title or h1 to name an inquiry.
  const bool clear =
      best && best_score > second && (judged[*best].inquiry > 0 || (open == 1 && hits(FORM_INQUIRY, page) > 0));
  if (!clear) return {std::nullopt, "ページに複数のフォームがあり、問い合わせ用のフォームを決められません"};
  return {best, ""};
}

// Ranks candidates. 0: a submit control in the form with a send word. 1: a submit control in the
// form. 2: a send word in the form. 3: a submit control with a send word outside the form. 4: a
// send word on a script control or non-link. Anything else is skipped. The lowest rank wins, and
// the earliest wins a tie. On a confirmation page (final_press) an unhinted press is skipped.
// Example: a <button> in the form labelled "確認画面へ" ranks 0 on the first press but is skipped as
// the final press.
std::optional<size_t> _choose_press(const std::vector<PressCandidate>& candidates, bool final_press) {
  std::optional<size_t> best;
  int best_rank = 99;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.disabled || c.in_search || c.type == "reset") continue;
    if (_match(NOT_A_SEND, {c.label}) || _match(NOT_A_SEND_ATTR, {c.extra})) continue;
    // A button with no type attribute submits its form by HTML default, so an empty type counts as
    // submit.
    const bool submits = (c.tag == "button" && (c.type.empty() || c.type == "submit")) ||
                         (c.tag == "input" && (c.type == "submit" || c.type == "image"));
    // Send words are read from the visible label only; the attributes in extra are used just to
    // exclude.
    const bool hinted = _match(final_press ? FINAL_SEND_HINTS : SUBMIT_HINTS, {c.label});
    if (final_press && !hinted) continue;
    int rank;
    if (c.in_form && submits && hinted) rank = 0;
    else if (c.in_form && submits) rank = 1;
    else if (c.in_form && hinted) rank = 2;
    else if (submits && hinted) rank = 3;
    else if (hinted && (c.tag != "a" || c.script)) rank = 4;
    else continue;
    if (rank < best_rank) {
      best_rank = rank;
      best = i;
    }
  }
  return best;
}

// Holds page submissions, picks the form and marks it, reads its fields, fills or ticks what the
// payload covers, then reads the values back. What could not be done is reported in the outcome
// rather than thrown. An element-level failure is logged and skipped, except timeouts and a closed
// browser. Submissions stay held when this returns.
FillOutcome _fill(cdp::Page& page, const FormPayload& payload) {
  FillOutcome out;
  auto& filled = out.filled;
  // Held before anything is typed or ticked, so a page script reacting to a change cannot send the
  // form early.
  _hold_submissions(page, true);

  // Which form is ours: a busy page may carry a recruiting or catalogue form above it.
  {
    // FORMS_JS keeps its forms in window.__vrmForms in the same order as the returned list, so the
    // chosen index picks the same element again when the form is marked.
    const Json v = page.evaluate(script(FORMS_JS));
    std::vector<FormCandidate> forms;
    if (v.is_object() && v.contains("forms") && v["forms"].is_array())
      for (const auto& j : v["forms"])
        forms.push_back({json::get_string(j, "heading"), json::get_string(j, "legend"), json::get_string(j, "attrs"),
                         json::get_string(j, "labels"), json::get_string(j, "presses")});
    // A non-object result gives no forms, and _choose_form then reports that no body field exists.
    const FormChoice choice = _choose_form(forms, v.is_object() ? json::get_string(v, "page") : "");
    if (!choice.index) {
      out.form_issue = choice.why;
      return out;
    }
    // Marks the chosen form. From now on vrmScope returns it, so the fill and the press work on
    // one form, not on the first textarea's form.
    page.evaluate(script("return vrmMark((window.__vrmForms || [])[" + std::to_string(*choice.index) + "]);"));
  }

  // Fields are read in two calls, the JSON description and then the element handles. A size
  // mismatch means the page changed between them, and it is thrown as a protocol error rather than
  // filled by wrong indices.
  const Json infos = page.evaluate(script(FIELDS_JS));
  std::vector<cdp::Element> elements = page.query_script("window.__vrmFields || []");
  if (!infos.is_array() || infos.size() != elements.size())
    throw cdp::Error("ProtocolError", "the form changed while it was read");
  std::vector<FieldInfo> fields;
  for (const auto& j : infos) fields.push_back(field_from(j));
  // Inputs other than radio and checkbox. Selects and textareas never count as sharing a label.
  auto text_like = [](const FieldInfo& f) { return f.tag == "input" && f.type != "radio" && f.type != "checkbox"; };
  // Counts visible text inputs per label. A count above 1 marks each input with that label as
  // shared, hidden ones included, so _field_keys reads their own attributes first.
  std::map<std::string, int> label_uses;
  for (const auto& f : fields)
    if (f.visible && text_like(f) && !f.label.empty()) ++label_uses[f.label];
  for (auto& f : fields) f.shared_label = text_like(f) && label_uses[f.label] > 1;

  // The message goes into the textarea whose label means the inquiry.
  std::optional<size_t> body_at;
  {
    // areas[k] is the field index of the k-th visible textarea, so the position _choose_body
    // returns maps back to a field.
    std::vector<size_t> areas;
    std::vector<std::string> descriptions;
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].visible && fields[i].tag == "textarea") {
        areas.push_back(i);
        descriptions.push_back(_describe(fields[i]));
      }
    // With no fitting textarea, body_at stays empty, and a required textarea is reported instead
    // of filled.
    if (const auto chosen = _choose_body(descriptions)) body_at = areas[*chosen];
  }

  // Each key fills one field only. A full name is refused once either split part is filled, so a
  // page with 姓/名 boxes and a later お名前 box does not get the name twice.
  auto eligible = [&](const std::string& key) {
    if (has_key(filled, key)) return false;
    if (key == "name" && (has_key(filled, "last_name") || has_key(filled, "first_name"))) return false;
    return true;
  };
  // The text shown for a field a person must look at: the group label if any, else the
  // description, trimmed and cut to 40 with utf8_prefix. Blank gives 不明な必須入力欄.
  auto shown_label = [](const FieldInfo& f, const std::string& desc) {
    const std::string l = text::utf8_prefix(text::trim(f.group_label.empty() ? desc : f.group_label), 40);
    return l.empty() ? std::string("不明な必須入力欄") : l;
  };
  // Keyed "type:name", so each radio or checkbox group is settled once although the loop reaches
  // every member.
  std::set<std::string> groups_done;
  std::map<size_t, std::string> typed;  // field index -> what was typed into it

  // Radios and checkboxes that share a name are one choice; it is settled by its meaning.
  auto settle_group = [&](size_t i, const std::string& desc) {
    const FieldInfo& f = fields[i];
    // insert reports false when the group was already settled.
    if (!groups_done.insert(f.type + ":" + f.name).second) return;
    std::vector<size_t> members;
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k].type == f.type && fields[k].name == f.name && fields[k].visible) members.push_back(k);
    const std::string group = f.group_label.empty() ? f.label : f.group_label;
    bool required = false, any_checked = false;
    std::vector<FieldInfo::Option> options;
    for (size_t k : members) {
      required = required || fields[k].required;
      any_checked = any_checked || fields[k].checked;
      // A member without an option gets an empty one, which _choose_category drops, so the
      // positions of options and members stay aligned.
      options.push_back(fields[k].options.empty() ? FieldInfo::Option{} : fields[k].options[0]);
    }
    required = required || says_required(group);
    // The name attribute alone can also make it a category; "inquiry_type" holds the category hint
    // "type".
    if (!_is_category(group) && !_match(hints_for("category"), {f.name})) {
      if (required && !any_checked) out.unresolved.push_back(shown_label(f, desc));
      return;
    }
    const auto choice = _choose_category(options);
    if (!choice) {
      if (required) out.unresolved.push_back("問い合わせ種類の選択肢を判定できません（" + shown_label(f, desc) + "）");
      return;
    }
    // The choice is a copy, so the member is found again by both value and text.
    for (size_t n = 0; n < members.size(); ++n)
      if (options[n].value == choice->value && options[n].text == choice->text) {
        elements[members[n]].check();
        note_once(filled, "category", text::trim(choice->text));
        return;
      }
  };

  // Each field has its own try block, so one element that fails is logged and skipped and the rest
  // are still filled.
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    cdp::Element& el = elements[i];
    try {
      // Hidden controls are never filled or reported.
      if (!f.visible) continue;
      const std::string& type = f.type;
      if (type == "hidden" || type == "submit" || type == "button" || type == "image" || type == "file" ||
          type == "reset")
        continue;
      // A password field suggests a login wall, so it is always handed to a person, required or
      // not.
      if (type == "password") {
        out.unresolved.push_back("パスワード欄（ログインが必要な可能性）");
        continue;
      }
      const std::string desc = _describe(f);

      // Only the textarea chosen as the body receives the message; any other textarea is reported
      // only when it is required.
      if (f.tag == "textarea") {
        if (body_at && i == *body_at) {
          el.fill(payload.body);
          typed[i] = payload.body;
          // The record keeps the first 60 characters with an ellipsis, added even when the body is
          // shorter.
          filled.emplace_back("body", text::utf8_prefix(payload.body, 60) + "…");
          // The body textarea's name, or its id when it has no name. _after_press uses it to look
          // for the same textarea after the press.
          out.body_field = f.name.empty() ? f.id : f.name;
        } else if (f.required || says_required(desc)) {
          // A second text box we have nothing for (備考 and the like): a person decides.
          out.unresolved.push_back(shown_label(f, desc));
        }
        continue;
      }
      // A consent box is ticked whether or not it is required. Several visible boxes with one name
      // form a choice. A single other box is reported when it is required and unticked; for that
      // test only its label is read for 必須.
      if (type == "checkbox") {
        if (_match(hints_for("consent"), {desc})) {
          el.check();
          note_once(filled, "consent", "同意チェック");
          continue;
        }
        size_t same = 0;
        for (const auto& g : fields) same += g.type == "checkbox" && g.name == f.name && g.visible;
        if (same > 1) settle_group(i, desc);
        else if ((f.required || says_required(f.label)) && !f.checked) out.unresolved.push_back(shown_label(f, desc));
        continue;
      }
      // Every radio goes through settle_group, whose groups_done check lets only its first member
      // act.
      if (type == "radio") {
        settle_group(i, desc);
        continue;
      }
      // A category select gets its option by value, and that value is what is recorded. Any other
      // select is left as the page set it, and is reported only when it is required and its
      // current value is blank, as an empty prompt option is.
      if (f.tag == "select") {
        const bool required = f.required || says_required(desc);
        if (_is_category(desc)) {
          if (const auto choice = _choose_category(f.options)) {
            el.select_option(choice->value);
            note_once(filled, "category", choice->value);
          } else {
            out.unresolved.push_back("問い合わせ種類の選択肢を判定できません（" + shown_label(f, desc) + "）");
          }
        } else if (required && text::trim(f.value).empty()) {
          out.unresolved.push_back(shown_label(f, desc));
        }
        continue;
      }

      // The first key that is eligible and has a payload value is typed. Example: keys {title,
      // subject} with an empty payload title and a subject "ご提案" type the subject.
      const bool required = f.required || says_required(desc);
      const std::vector<std::string> keys = _field_keys(f);
      bool done = false;
      for (const auto& key : keys) {
        const std::string value = candidate(payload, key);
        if (!eligible(key) || value.empty()) continue;
        el.fill(value);
        typed[i] = value;
        filled.emplace_back(key, value);
        done = true;
        break;
      }
      if (done) continue;
      bool settled = false;
      for (const auto& key : keys) {
        // At this point every eligible key with a value has already been tried, so a key reaching
        // the next lines is eligible but has no payload value.
        if (!eligible(key) || !candidate(payload, key).empty()) continue;
        settled = true;
        // A required field we recognise but have nothing for goes to missing under its Japanese
        // key name, not to unresolved.
        if (required) out.missing.push_back(FIELD_LABELS.at(key));
        break;
      }
      // No eligible key at all: no match, a reading field, or every key already used. Then a
      // required field needs a person.
      if (!settled && required) out.unresolved.push_back(shown_label(f, desc));
    } catch (const cdp::Error& e) {
      // A timeout or closed browser would make each later element fail too, so it ends the whole
      // fill.
      if (e.kind() == "TimeoutError" || e.kind() == "BrowserClosedError") throw;
      log().warning("フォーム要素の処理をスキップしました: %s", e.what());
    } catch (const std::exception& e) {
      log().warning("フォーム要素の処理をスキップしました: %s", e.what());
    }
  }
  // Exactly one of 姓 and 名 filled suggests a misread field, so the name is handed to a person.
  if (has_key(filled, "last_name") != has_key(filled, "first_name"))
    out.unresolved.push_back("姓・名の入力欄を正しく判定できません");

  // What the fields really hold now: a field with a length limit keeps only the start of what
  // was typed, and a page script may change a value.
  const Json held = page.evaluate(script(READ_BACK_JS));
  // Only when the read-back lines up with the fields; otherwise on_page and too_long stay empty.
  if (held.is_array() && held.size() == fields.size()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& f = fields[i];
      std::string value = json::get_string(held[i], "value");
      // Radio and checkbox values are read back as "checked" or empty.
      const bool choice = f.type == "radio" || f.type == "checkbox";
      // A ticked choice is recorded by what it says; an unticked one as empty.
      if (choice && !value.empty() && !f.options.empty() && !text::trim(f.options[0].text).empty())
        value = text::trim(f.options[0].text);
      // Lists what a person would see in the form: every visible field except buttons and hidden
      // inputs, under its group label or label cut to 80.
      if (f.visible && f.type != "hidden" && f.type != "submit" && f.type != "button" && f.type != "image" &&
          f.type != "reset")
        out.on_page.push_back({text::utf8_prefix(text::trim(f.group_label.empty() ? f.label : f.group_label), 80),
                               f.name.empty() ? f.id : f.name, value});
      // Only fields this code typed into are checked for a cut value.
      const auto t = typed.find(i);
      if (t == typed.end()) continue;
      // A textarea's value reports line breaks as \n, so \r is removed from both sides before
      // comparing.
      const std::string want = text::replace_all(t->second, "\r", "");
      const std::string got = text::replace_all(value, "\r", "");
      // Only a shorter value counts as cut. A script that reformats into an equal or longer value
      // is not reported.
      if (got == want || text::utf8_length(got) >= text::utf8_length(want)) continue;
      // Example: maxlength 20, 35 characters typed, 20 kept gives "（上限20文字、入力35文字）". Without a
      // maxlength, the kept length is shown as the limit.
      const int limit = held[i].value("maxlength", -1);
      // The label a person reads names the field; the attributes only when it has none.
      const std::string label = text::trim(f.label).empty() ? shown_label(f, _describe(f)) : text::utf8_prefix(text::trim(f.label), 40);
      out.too_long.push_back(label + "（上限" + std::to_string(limit > 0 ? limit : static_cast<int>(text::utf8_length(got))) +
                             "文字、入力" + std::to_string(text::utf8_length(want)) + "文字）");
    }
  }
  return out;
}

// Finds the element to press, or none. A page that changed between the two reads gives none here,
// where _fill throws.
std::optional<cdp::Element> _find_submit(cdp::Page& page, bool final_press) {
  const Json infos = page.evaluate(script(PRESS_JS));
  std::vector<cdp::Element> elements = page.query_script("window.__vrmPress || []");
  if (!infos.is_array() || infos.size() != elements.size()) return std::nullopt;
  std::vector<PressCandidate> candidates;
  for (const auto& j : infos) {
    PressCandidate c;
    c.tag = json::get_string(j, "tag");
    c.type = json::get_string(j, "type");
    c.label = text::trim(json::get_string(j, "label"));
    c.extra = json::get_string(j, "extra");
    c.in_form = j.value("in_form", false);
    c.in_search = j.value("in_search", false);
    c.disabled = j.value("disabled", false);
    c.script = j.value("script", false);
    candidates.push_back(std::move(c));
  }
  const auto at = _choose_press(candidates, final_press);
  if (!at) return std::nullopt;
  return elements[*at];
}

// Lists every form in every reachable document. editable counts the visible, enabled, writable
// fields. held collects the values of hidden, invisible or read-only fields, each cut to its first
// 4000 UTF-16 code units. The forms are kept in window.__vrmPageForms by index for
// _mark_confirmation.
std::vector<PageForm> _page_forms(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
window.__vrmPageForms = [];
const out = [];
const skip = ['submit', 'button', 'image', 'reset', 'checkbox', 'radio', 'file'];
for (const d of vrmDocs()) for (const f of d.querySelectorAll('form')) {
  window.__vrmPageForms.push(f);
  let editable = 0; const held = [];
  for (const e of Array.from(f.elements)) {
    if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName)) continue;
    const t = (e.getAttribute('type') || 'text').toLowerCase();
    // Disabled fields are never sent: a form greyed out while it submits is no confirmation.
    if ((e.tagName === 'INPUT' && skip.includes(t)) || e.disabled) continue;
    if (t !== 'hidden' && vrmVisible(e) && !e.readOnly) { editable++; continue; }
    if (e.value) held.push(String(e.value).slice(0, 4000)); }
  out.push({search: vrmSearchForm(f), editable, held}); }
return out;
)JS"));
  // A non-array result gives an empty list.
  std::vector<PageForm> out;
  if (!v.is_array()) return out;
  for (const auto& j : v) {
    PageForm f;
    f.search = j.value("search", false);
    f.editable = j.value("editable", 0);
    if (j.contains("held") && j["held"].is_array())
      for (const auto& h : j["held"])
        if (h.is_string()) f.held.push_back(h.get<std::string>());
    out.push_back(std::move(f));
  }
  return out;
}

// index must come from the latest _page_forms call on the same page. Marking makes vrmScope, and
// so PRESS_JS and _invalid_fields, use that form.
void _mark_confirmation(cdp::Page& page, size_t index) {
  page.evaluate(script("return vrmMark((window.__vrmPageForms || [])[" + std::to_string(index) + "]);"));
}

// Judges what a press did. form_again: the body textarea (matched by body_field, or any when it is
// empty) is still visible and editable. marked_invalid: that form shows an invalid mark.
// maybe_received: the data may have reached the server.
AfterPress _after_press(cdp::Page& page, const std::string& body_field, bool navigated) {
  const Json v = page.evaluate(script("const FIELD = " + Json(body_field).dump() + ";" + R"JS(
const sent = [];
for (const d of vrmDocs()) if (d.defaultView && d.defaultView.__vrmSent) sent.push(...d.defaultView.__vrmSent);
const nav = performance.getEntriesByType('navigation')[0];
let again = false, invalid = false;
for (const d of vrmDocs()) for (const t of d.querySelectorAll('textarea')) {
  if (!vrmVisible(t) || t.readOnly || t.disabled || (FIELD && t.name !== FIELD && t.id !== FIELD)) continue;
  again = true;
  const s = t.form || d;
  if (s.querySelector('[aria-invalid=true], :invalid:not(form):not(fieldset)')) invalid = true; }
// A form posting into a frame of its own leaves this page as it was.
const framed = Array.from(document.querySelectorAll('form[target]')).some(f => !['', '_self', '_top', '_parent'].includes(f.target));
return {sent: sent.map(s => s.status), status: nav ? (nav.responseStatus || 0) : 0, again, invalid, framed};
)JS"));
  AfterPress a;
  if (!v.is_object()) {
    // With nothing to read, the result leans toward having sent, so the attempt is not treated as
    // unsent.
    a.maybe_received = true;
    return a;
  }
  a.form_again = v.value("again", false);
  a.marked_invalid = v.value("invalid", false);
  // Anything that may have reached the server counts: an answered or pending script request,
  // a navigation answered without an error status (or whose status the page cannot tell).
  bool received = v.value("framed", false);
  if (v.contains("sent") && v["sent"].is_array())
    for (const auto& st : v["sent"]) {
      // Status 0 is a request still pending, or a beacon whose answer is never known; both count.
      // -1 is a request that failed. An error status from the server does not count.
      const int code = st.is_number_integer() ? st.get<int>() : 0;
      if (code == 0 || (code >= 200 && code < 400)) received = true;
    }
  const int status = v.value("status", 0);
  // A navigation counts unless its status is known to be 400 or more; 0 is the case where the
  // browser does not give a status.
  if (navigated && (status == 0 || status < 400)) received = true;
  a.maybe_received = received;
  return a;
}

// form is true when any reachable document shows a textarea. Otherwise it lists the visible frames
// whose document cannot be read, with an http(s) source other than video, map or social embeds;
// frames that can be read are already covered by vrmDocs.
PageProbe _probe(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
if (vrmDocs().some(d => Array.from(d.querySelectorAll('textarea')).some(vrmVisible))) return {form: true, frames: []};
const frames = Array.from(document.querySelectorAll('iframe[src]'))
  .filter(f => { try { return !f.contentDocument; } catch (e) { return true; } })
  .filter(vrmVisible).map(f => f.src)
  .filter(u => /^https?:/i.test(u) && !/youtube|vimeo|google\.[a-z.]+\/maps|maps\.google|facebook|twitter|instagram/i.test(u));
return {form: false, frames};
)JS"));
  PageProbe p;
  if (!v.is_object()) return p;
  p.form = v.value("form", false);
  if (v.contains("frames") && v["frames"].is_array())
    for (const auto& f : v["frames"])
      if (f.is_string()) p.frames.push_back(f.get<std::string>());
  return p;
}

// The doctype and the outerHTML of the page and of each readable frame, one after another.
// Anything other than a string gives empty.
std::string _markup(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
let s = document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '';
for (const d of vrmDocs()) if (d.documentElement) s += d.documentElement.outerHTML;
return s;
)JS"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Body text of every reachable document, with whitespace runs collapsed to single spaces.
std::string _visible_text(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
return vrmDocs().map(d => d.body ? (d.body.innerText || '') : '').join(' ').replace(/\s+/g, ' ').trim();
)JS"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Sets the hold flag and empties __vrmSent in each reachable window on every call. The prototypes
// are patched only once per window, guarded by __vrmGuard; later calls only flip the flag. While
// held, submit and requestSubmit do nothing, submit events are cancelled at capture, and non-GET
// fetch, XHR send and beacons are refused. While released, those requests pass, and their status
// is recorded for _after_press. A fresh page load needs a new call.
void _hold_submissions(cdp::Page& page, bool hold) {
  page.evaluate(script(std::string("const HOLD = ") + (hold ? "true" : "false") + ";" + R"JS(
for (const d of vrmDocs()) {
  const w = d.defaultView; if (!w) continue;
  w.__vrmHold = HOLD;
  // Requests that may carry data, from the latest release on: what the server answered.
  w.__vrmSent = [];
  if (w.__vrmGuard) continue;
  w.__vrmGuard = true;
  const P = w.HTMLFormElement.prototype, sub = P.submit, req = P.requestSubmit;
  P.submit = function () { if (!w.__vrmHold) return sub.call(this); };
  if (req) P.requestSubmit = function (s) { if (!w.__vrmHold) return req.call(this, s); };
  w.addEventListener('submit', ev => { if (w.__vrmHold) { ev.preventDefault(); ev.stopImmediatePropagation(); } }, true);
  const posts = m => !['GET', 'HEAD'].includes(String(m || 'GET').toUpperCase());
  if (w.fetch) { const f = w.fetch;
    w.fetch = function (i, o) {
      if (!posts((o && o.method) || (i && i.method))) return f.apply(this, arguments);
      if (w.__vrmHold) return Promise.reject(new TypeError('held'));
      const rec = {status: 0}; w.__vrmSent.push(rec);
      return f.apply(this, arguments).then(r => { rec.status = r.status; return r; }, e => { rec.status = -1; throw e; }); }; }
  const X = w.XMLHttpRequest && w.XMLHttpRequest.prototype;
  if (X) { const op = X.open, se = X.send;
    X.open = function (m) { this.__vrmM = m; return op.apply(this, arguments); };
    X.send = function () {
      if (!posts(this.__vrmM)) return se.apply(this, arguments);
      if (w.__vrmHold) throw new Error('held');
      const rec = {status: 0}; w.__vrmSent.push(rec);
      this.addEventListener('loadend', () => { rec.status = this.status || -1; });
      return se.apply(this, arguments); }; }
  if (w.navigator.sendBeacon) { const b = w.navigator.sendBeacon.bind(w.navigator);
    w.navigator.sendBeacon = function () { if (w.__vrmHold) return false; w.__vrmSent.push({status: 0}); return b.apply(null, arguments); }; }
}
return true;
)JS"));
}

// Labels of the marked form's fields that fail the browser's constraint check, each cut to 40. A
// missing scope, or one that is not a form, gives an empty list.
std::vector<std::string> _invalid_fields(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
const s = vrmScope(); if (!s || s.tagName !== 'FORM') return [];
return Array.from(s.elements).filter(e => e.willValidate && !e.checkValidity())
  .map(e => vrmLabel(e) || e.getAttribute('name') || e.id || e.tagName.toLowerCase());
)JS"));
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(text::utf8_prefix(text::trim(e.get<std::string>()), 40));
  return out;
}

}  // namespace voramo::formsender
