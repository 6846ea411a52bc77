// The form side of the contact-form sender: which form is ours, what each field means, what
// goes into it, and which press submits it. The page is read in one script call per step and
// the decisions are taken here, where they can be tested without a browser.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "app/sending/form_sender_detail.h"
#include "app/base/logging.h"
#include "platform/text.h"

namespace voramo::formsender {

namespace {

using Hints = std::vector<std::string>;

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

const Hints& hints_for(const std::string& key) {
  for (const auto& [k, h] : FIELD_HINTS())
    if (k == key) return h;
  static const Hints none;
  return none;
}

const std::map<std::string, std::string> FIELD_LABELS = {
    {"company", "会社名"}, {"name", "お名前"},   {"last_name", "姓"},          {"first_name", "名"},
    {"department", "部署名"}, {"title", "役職"}, {"email", "メールアドレス"}, {"phone", "電話番号"},
    {"subject", "件名"},   {"body", "本文"},
};

// 名前 and 担当者名 hold 名 too, and are the full name.
const Hints NOT_SPLIT_NAME = {"お名前", "氏名", "会社名", "名称", "御社名", "貴社名", "法人名", "件名", "名前", "担当者名"};
const Hints SUBMIT_HINTS = {"送信", "確認", "submit", "send", "この内容で", "同意して", "次へ"};
// A press with one of these in its label goes back, empties the form or searches the site.
const Hints NOT_A_SEND = {"戻る", "もどる", "修正", "訂正", "入力画面", "リセット", "クリア", "検索", "キャンセル", "やり直",
                          "back", "reset", "search", "clear", "cancel", "modify"};
// Attribute names (class, id, image file) are read only for the unambiguous words: "clearfix"
// is a layout class, not a clear button.
const Hints NOT_A_SEND_ATTR = {"back", "reset", "cancel", "modify", "return"};
// Fields asking how the name is read: the sender's name in kanji is a wrong value there.
const Hints READING = {"フリガナ", "ふりがな", "カナ", "かな", "kana", "furigana", "yomi"};
// Category options a sales proposal fits, best first.
const std::vector<Hints> CATEGORY_CHOICES = {
    {"提案", "営業", "proposal", "sales"},
    {"サービス", "service"},
    {"その他", "other"},
};

const std::array<const char*, 10> FILL_ORDER = {"email",      "phone",      "company", "department", "title",
                                                "last_name",  "first_name", "name",    "subject",    "body"};

const logging::Logger& log() { return logging::get_logger("formsender"); }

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
const vrmScope = () => {
  for (const d of vrmDocs()) { const m = d.querySelector('[data-vrm-scope]'); if (m) return m; }
  for (const d of vrmDocs()) {
    const t = Array.from(d.querySelectorAll('textarea')).find(vrmVisible);
    if (t) { const s = t.form || t.closest('form') || d.body; s.setAttribute('data-vrm-scope', '1'); return s; } }
  return null; };
)JS";

std::string script(const std::string& body) { return "(() => {" + std::string(JS_HELPERS) + body + "})()"; }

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
    value: e.value || '',
    options: e.tagName === 'SELECT' ? Array.from(e.options).map(o => ({value: o.getAttribute('value') ?? o.text, text: o.text}))
           : choice ? [{value: e.value || '', text: vrmOptionLabel(e)}] : [] }; });
)JS";

const char* const PRESS_JS = R"JS(
let scope = vrmScope();
if (scope && (!scope.isConnected || !vrmVisible(scope))) scope = null;
const roots = scope ? [scope] : vrmDocs();
const sel = 'button, input[type=submit], input[type=image], input[type=button], a, [role=button]';
let els = [];
for (const r of roots) els.push(...r.querySelectorAll(sel));
if (scope && scope.tagName === 'FORM' && scope.id)
  for (const e of scope.ownerDocument.querySelectorAll('[form]')) if (e.getAttribute('form') === scope.id && !els.includes(e)) els.push(e);
els = els.filter(vrmVisible).slice(0, 400);
window.__vrmPress = els;
return els.map(e => {
  const f = e.form || e.closest('form');
  const img = e.querySelector ? e.querySelector('img[alt]') : null;
  const search = !!e.closest('[role=search]') || (!!f && (f.getAttribute('role') === 'search' ||
    /search|[?&]s=/i.test(f.getAttribute('action') || '') ||
    !!f.querySelector('input[type=search], input[name=s], input[name=q], input[name=keyword], input[name=keywords], input[name=search]')));
  return { tag: e.tagName.toLowerCase(), type: (e.getAttribute('type') || '').toLowerCase(),
    label: vrmTxt(e) || e.getAttribute('value') || e.getAttribute('alt') || e.getAttribute('title') ||
           e.getAttribute('aria-label') || (img ? img.getAttribute('alt') : '') || '',
    extra: [e.getAttribute('name'), e.id, e.getAttribute('class'), e.getAttribute('src'), e.getAttribute('href')].filter(Boolean).join(' '),
    in_form: scope ? (scope.contains(e) || e.form === scope) : !!f, in_search: search, disabled: !!e.disabled }; });
)JS";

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
  if (j.contains("options") && j["options"].is_array())
    for (const auto& o : j["options"]) f.options.push_back({json::get_string(o, "value"), json::get_string(o, "text")});
  return f;
}

void note_once(std::vector<std::pair<std::string, std::string>>& filled, const std::string& key, const std::string& v) {
  if (!has_key(filled, key)) filled.emplace_back(key, v);
}

}  // namespace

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

std::string _describe(const FieldInfo& f) {
  return text::join({f.name, f.id, f.placeholder, f.aria_label, f.label}, " ");
}

std::vector<std::string> _field_keys(const FieldInfo& f) {
  if (_match(READING, {f.label, f.aria_label, f.placeholder, f.name, f.id})) return {};
  const std::string attrs = text::join({f.name, f.id}, " ");
  const std::vector<std::string> sources = f.shared_label
                                               ? std::vector<std::string>{f.aria_label, f.placeholder, attrs, f.label}
                                               : std::vector<std::string>{f.label, f.aria_label, f.placeholder, attrs};
  for (const std::string& source : sources) {
    if (text::trim(source).empty()) continue;
    std::vector<std::string> keys;
    for (const char* key : FILL_ORDER)
      if (std::string(key) != "body" && _match_field(key, source)) keys.push_back(key);
    if (!keys.empty()) return keys;
  }
  return {};
}

std::optional<FieldInfo::Option> _choose_category(const std::vector<FieldInfo::Option>& options) {
  std::vector<FieldInfo::Option> usable;
  for (const auto& o : options) {
    const std::string value = text::trim(o.value), label = text::trim(o.text);
    if (value.empty() || label.empty()) continue;
    if (text::contains(o.text, "選択") || text::contains(text::lower(o.text), "please") || text::contains(o.text, "--"))
      continue;
    usable.push_back(o);
  }
  for (const auto& hints : CATEGORY_CHOICES)
    for (const auto& o : usable)
      if (_match(hints, {o.text, o.value})) return o;
  return std::nullopt;
}

std::optional<size_t> _choose_press(const std::vector<PressCandidate>& candidates) {
  std::optional<size_t> best;
  int best_rank = 99;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.disabled || c.in_search || c.type == "reset") continue;
    if (_match(NOT_A_SEND, {c.label}) || _match(NOT_A_SEND_ATTR, {c.extra})) continue;
    const bool submits = (c.tag == "button" && (c.type.empty() || c.type == "submit")) ||
                         (c.tag == "input" && (c.type == "submit" || c.type == "image"));
    const bool hinted = _match(SUBMIT_HINTS, {c.label});
    int rank;
    if (c.in_form && submits && hinted) rank = 0;
    else if (c.in_form && submits) rank = 1;
    else if (c.in_form && hinted) rank = 2;
    else if (submits && hinted) rank = 3;
    else if (hinted && c.tag != "a") rank = 4;
    else continue;
    if (rank < best_rank) {
      best_rank = rank;
      best = i;
    }
  }
  return best;
}

FillOutcome _fill(cdp::Page& page, const FormPayload& payload) {
  FillOutcome out;
  auto& filled = out.filled;
  _hold_submissions(page, true);
  const Json infos = page.evaluate(script(FIELDS_JS));
  std::vector<cdp::Element> elements = page.query_script("window.__vrmFields || []");
  if (!infos.is_array() || infos.size() != elements.size())
    throw cdp::Error("ProtocolError", "the form changed while it was read");
  std::vector<FieldInfo> fields;
  for (const auto& j : infos) fields.push_back(field_from(j));
  auto text_like = [](const FieldInfo& f) { return f.tag == "input" && f.type != "radio" && f.type != "checkbox"; };
  std::map<std::string, int> label_uses;
  for (const auto& f : fields)
    if (f.visible && text_like(f) && !f.label.empty()) ++label_uses[f.label];
  for (auto& f : fields) f.shared_label = text_like(f) && label_uses[f.label] > 1;

  auto eligible = [&](const std::string& key) {
    if (has_key(filled, key)) return false;
    if (key == "name" && (has_key(filled, "last_name") || has_key(filled, "first_name"))) return false;
    return true;
  };
  auto shown_label = [](const FieldInfo& f, const std::string& desc) {
    const std::string l = text::utf8_prefix(text::trim(f.group_label.empty() ? desc : f.group_label), 40);
    return l.empty() ? std::string("不明な必須入力欄") : l;
  };
  std::set<std::string> groups_done;

  // Radios and checkboxes that share a name are one choice; it is settled by its meaning.
  auto settle_group = [&](size_t i, const std::string& desc) {
    const FieldInfo& f = fields[i];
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
      options.push_back(fields[k].options.empty() ? FieldInfo::Option{} : fields[k].options[0]);
    }
    required = required || says_required(group);
    const bool category = _match(hints_for("category"), {group, f.name});
    if (!category) {
      if (required && !any_checked) out.unresolved.push_back(shown_label(f, desc));
      return;
    }
    const auto choice = _choose_category(options);
    if (!choice) {
      if (required) out.unresolved.push_back("問い合わせ種類の選択肢を判定できません（" + shown_label(f, desc) + "）");
      return;
    }
    for (size_t n = 0; n < members.size(); ++n)
      if (options[n].value == choice->value && options[n].text == choice->text) {
        elements[members[n]].check();
        note_once(filled, "category", text::trim(choice->text));
        return;
      }
  };

  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    cdp::Element& el = elements[i];
    try {
      if (!f.visible) continue;
      const std::string& type = f.type;
      if (type == "hidden" || type == "submit" || type == "button" || type == "image" || type == "file" ||
          type == "reset")
        continue;
      if (type == "password") {
        out.unresolved.push_back("パスワード欄（ログインが必要な可能性）");
        continue;
      }
      const std::string desc = _describe(f);

      if (f.tag == "textarea") {
        if (!has_key(filled, "body")) {
          el.fill(payload.body);
          filled.emplace_back("body", text::utf8_prefix(payload.body, 60) + "…");
        }
        continue;
      }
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
      if (type == "radio") {
        settle_group(i, desc);
        continue;
      }
      if (f.tag == "select") {
        const bool required = f.required || says_required(desc);
        if (_match(hints_for("category"), {desc})) {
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

      const bool required = f.required || says_required(desc);
      const std::vector<std::string> keys = _field_keys(f);
      bool done = false;
      for (const auto& key : keys) {
        const std::string value = candidate(payload, key);
        if (!eligible(key) || value.empty()) continue;
        el.fill(value);
        filled.emplace_back(key, value);
        done = true;
        break;
      }
      if (done) continue;
      bool settled = false;
      for (const auto& key : keys) {
        if (!eligible(key) || !candidate(payload, key).empty()) continue;
        settled = true;
        if (required) out.missing.push_back(FIELD_LABELS.at(key));
        break;
      }
      if (!settled && required) out.unresolved.push_back(shown_label(f, desc));
    } catch (const cdp::Error& e) {
      if (e.kind() == "TimeoutError" || e.kind() == "BrowserClosedError") throw;
      log().warning("フォーム要素の処理をスキップしました: %s", e.what());
    } catch (const std::exception& e) {
      log().warning("フォーム要素の処理をスキップしました: %s", e.what());
    }
  }
  if (has_key(filled, "last_name") != has_key(filled, "first_name"))
    out.unresolved.push_back("姓・名の入力欄を正しく判定できません");
  return out;
}

std::optional<cdp::Element> _find_submit(cdp::Page& page) {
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
    candidates.push_back(std::move(c));
  }
  const auto at = _choose_press(candidates);
  if (!at) return std::nullopt;
  return elements[*at];
}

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

std::string _markup(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
let s = document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '';
for (const d of vrmDocs()) if (d.documentElement) s += d.documentElement.outerHTML;
return s;
)JS"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string _visible_text(cdp::Page& page) {
  const Json v = page.evaluate(script(R"JS(
return vrmDocs().map(d => d.body ? (d.body.innerText || '') : '').join(' ').replace(/\s+/g, ' ').trim();
)JS"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

void _hold_submissions(cdp::Page& page, bool hold) {
  page.evaluate(script(std::string("const HOLD = ") + (hold ? "true" : "false") + ";" + R"JS(
for (const d of vrmDocs()) {
  const w = d.defaultView; if (!w) continue;
  w.__vrmHold = HOLD;
  if (w.__vrmGuard) continue;
  w.__vrmGuard = true;
  const P = w.HTMLFormElement.prototype, sub = P.submit, req = P.requestSubmit;
  P.submit = function () { if (!w.__vrmHold) return sub.call(this); };
  if (req) P.requestSubmit = function (s) { if (!w.__vrmHold) return req.call(this, s); };
  w.addEventListener('submit', ev => { if (w.__vrmHold) { ev.preventDefault(); ev.stopImmediatePropagation(); } }, true);
  const posts = m => !['GET', 'HEAD'].includes(String(m || 'GET').toUpperCase());
  if (w.fetch) { const f = w.fetch;
    w.fetch = function (i, o) { if (w.__vrmHold && posts((o && o.method) || (i && i.method)))
      return Promise.reject(new TypeError('held')); return f.apply(this, arguments); }; }
  const X = w.XMLHttpRequest && w.XMLHttpRequest.prototype;
  if (X) { const op = X.open, se = X.send;
    X.open = function (m) { this.__vrmM = m; return op.apply(this, arguments); };
    X.send = function () { if (w.__vrmHold && posts(this.__vrmM)) throw new Error('held'); return se.apply(this, arguments); }; }
  if (w.navigator.sendBeacon) { const b = w.navigator.sendBeacon.bind(w.navigator);
    w.navigator.sendBeacon = function () { return w.__vrmHold ? false : b.apply(null, arguments); }; }
}
return true;
)JS"));
}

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
