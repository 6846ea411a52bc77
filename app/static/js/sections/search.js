// 2. 企業検索: the search criteria, the running search (progress, counters, stop) and its
// ranked results, which appear while the search goes on.
import { get, post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { companyCells, clipped } from "../components/company.js";
import { setDraftCompanies } from "../components/campaign_draft.js";
import { companyOpener } from "../components/company_detail.js";

const POLL_MS = 1000;
const LAST_RUN_KEY = "voramo.search.lastRun";
// By the run's phase code (never its wording): a stop is answered at once, while the job is
// still letting go of its work until it says stopped.
const PHASE_LABELS = { running: "実行中", stop_requested: "停止中…", stopped: "停止", done: "完了", failed: "失敗" };
const PHASE_KINDS = { done: "ok", failed: "ng", stopped: "warn" };

let pollTimer = null;

function stopPolling() {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
}

function splitWords(text) {
  return text
    .split(/[,、，\s]+/u)
    .map((w) => w.trim())
    .filter(Boolean);
}

function optionalInt(input, label) {
  const v = input.value.trim();
  if (v === "") return null;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0) throw new Error(`${label} は 0 以上の整数で入力してください`);
  return n;
}

function checkboxes(items, { name, checked = () => false, cls = "chips" }) {
  const boxes = items.map(({ value, label, title }) => {
    const cb = h("input", { type: "checkbox", value, name });
    cb.checked = checked(value);
    return { cb, el: h("label", { class: "chip", title }, cb, label) };
  });
  return {
    el: h("div", { class: cls }, boxes.map((b) => b.el)),
    values: () => boxes.filter((b) => b.cb.checked).map((b) => b.cb.value),
    set: (values) => boxes.forEach((b) => (b.cb.checked = values.includes(b.cb.value))),
    boxes,
  };
}

// The contact criteria need a website, a mail address or a form, which the National Tax Agency
// files never hold; they are greyed out while that source is chosen.
const CONTACT_FLAGS = ["require_website", "require_email", "require_form", "require_contact", "enrich"];
const NO_CONTACT_SOURCES = new Set(["nta_bulk"]);

function ntaNotice() {
  return h(
    "div",
    { class: "alert info", id: "search-source-notice" },
    h("strong", {}, "国税庁データについて: "),
    "法人番号・商号・所在地が得られますが、公式サイト・メールアドレス・問い合わせフォームは含まれません。このままでは検索結果はすべて「送信不可（連絡先なし）」になります。",
    h(
      "ul",
      {},
      h("li", {}, "連絡先まで調べるには gBizINFO を使う（", h("a", { href: "#/settings?tab=connections" }, "システム設定の接続設定でトークンを設定"), "）"),
      h("li", {}, "公式サイト入りの CSV を", h("a", { href: "#/companies" }, "企業リスト"), "で取り込む"),
      h("li", {}, "見つけた企業の詳細画面で公式サイトを手で追加し、「公式サイトから連絡先を調べる」を使う"),
    ),
  );
}

function providerSelect(providers, preferred) {
  const select = h("select", { id: "search-provider" });
  const note = h("div", { id: "search-provider-note" });
  for (const p of providers) {
    // CSV import is done in section 3, not as a search.
    if (p.key === "csv_import") continue;
    const opt = h("option", { value: p.key }, p.available ? p.label : `${p.label}（利用不可）`);
    select.append(opt);
  }
  const update = () => {
    const p = providers.find((x) => x.key === select.value);
    note.replaceChildren();
    if (!p) return;
    if (!p.available) {
      note.append(h("div", { class: "alert warn" }, `この提供元は現在利用できません: ${p.unavailable_reason || "データ提供元が利用できません"}`));
    }
    const parts = [];
    if (p.provides && p.provides.length) parts.push(`取得項目: ${p.provides.join("・")}`);
    if (p.cost_note) parts.push(p.cost_note);
    if (parts.length) note.append(h("p", { class: "help" }, parts.join(" ／ ")));
    if (NO_CONTACT_SOURCES.has(p.key)) note.append(ntaNotice());
    select.dispatchEvent(new CustomEvent("voramo:provider", { detail: p.key }));
  };
  const available = providers.filter((p) => p.key !== "csv_import");
  const initial = available.find((p) => p.key === preferred) || available.find((p) => p.available) || available[0];
  if (initial) select.value = initial.key;
  select.addEventListener("change", update);
  return { select, note, update };
}

function criteriaPanel(ref, settings, onStarted) {
  const provider = providerSelect(ref.providers, settings?.app?.provider);

  const region = h("select", { id: "search-region" }, h("option", { value: "" }, "全国（指定なし）"));
  for (const name of Object.keys(ref.regions)) region.append(h("option", { value: name }, name));
  const prefs = checkboxes(
    ref.prefectures.map((p) => ({ value: p, label: p })),
    { name: "prefecture", cls: "chips prefs" },
  );
  prefs.boxes.forEach((b) => (b.cb.id = `pref-${b.cb.value}`));
  // Choosing a region ticks its prefectures; the ticked prefectures are what is searched.
  region.addEventListener("change", () => prefs.set(region.value ? ref.regions[region.value] : []));
  const clearPrefs = h("button", { type: "button", id: "pref-clear", onclick: () => { region.value = ""; prefs.set([]); } }, "選択をクリア");

  const industries = checkboxes(
    ref.industries.map((i) => ({ value: i, label: i })),
    { name: "industry" },
  );
  const keyword = h("input", { type: "text", id: "search-keyword", placeholder: "例: 工業", size: 24 });
  const exclude = h("input", { type: "text", id: "search-exclude", placeholder: "例: ホールディングス, 協会", size: 30 });
  const cities = h("input", { type: "text", id: "search-cities", placeholder: "例: 千代田区 港区", size: 30 });
  const sizes = checkboxes(
    ref.size_buckets.map((b) => ({ value: b.key, label: b.label })),
    { name: "size" },
  );
  const corpTypes = checkboxes(
    Object.entries(ref.corp_types).map(([code, label]) => ({ value: code, label: `${label}`, title: code })),
    { name: "corp_type", checked: (v) => ref.business_corp_types.includes(v) },
  );
  const num = (id, placeholder) => h("input", { type: "number", id, min: 0, step: 1, placeholder });
  const empMin = num("search-employees-min", "下限");
  const empMax = num("search-employees-max", "上限");
  const capMin = num("search-capital-min", "下限（円）");
  const capMax = num("search-capital-max", "上限（円）");
  const foundedFrom = h("input", { type: "number", id: "search-founded-from", min: 1800, max: 2200, placeholder: "例: 1990" });
  const foundedTo = h("input", { type: "number", id: "search-founded-to", min: 1800, max: 2200, placeholder: "例: 2020" });
  const listed = h(
    "select",
    { id: "search-listed" },
    h("option", { value: "" }, "指定なし"),
    h("option", { value: "上場" }, "上場"),
    h("option", { value: "非上場" }, "非上場"),
  );

  const flag = (id, label, checked, help) => {
    const cb = h("input", { type: "checkbox", id });
    cb.checked = checked;
    return { cb, el: h("label", { class: "flag", title: help }, cb, label) };
  };
  const flags = {
    require_website: flag("search-require-website", "公式サイトがある企業のみ", false),
    require_email: flag("search-require-email", "メールアドレスがある企業のみ", false),
    require_form: flag("search-require-form", "問い合わせフォームがある企業のみ", false),
    require_contact: flag("search-require-contact", "連絡手段（メールかフォーム）がある企業のみ", false),
    exclude_sent: flag("search-exclude-sent", "90日以内に送信済みの企業を除く", true),
    exclude_duplicates: flag("search-exclude-duplicates", "同じ企業の重複を除く", true),
    include_unknown_info: flag("search-include-unknown", "業種などが不明な企業も含める", true, "公的データには業種がないため、外すと業種の推定に一致した企業だけになります"),
    enrich: flag("search-enrich", "公式サイトから連絡先を調べる（時間がかかります）", true, "サイトごとに robots.txt を守り、2秒以上の間隔で数ページだけ読みます"),
  };
  const greyOut = (key) => {
    const noContact = NO_CONTACT_SOURCES.has(key);
    for (const k of CONTACT_FLAGS) {
      const f = flags[k];
      if (noContact && !f.cb.disabled) f.saved = f.cb.checked;
      if (!noContact && f.cb.disabled) f.cb.checked = Boolean(f.saved);
      f.cb.disabled = noContact;
      if (noContact) f.cb.checked = false;
      f.el.classList.toggle("disabled", noContact);
      f.el.title = noContact ? "国税庁データには公式サイト・メール・フォームが含まれないため使えません" : f.help || "";
    }
  };
  for (const f of Object.values(flags)) f.help = f.el.title;
  provider.select.addEventListener("voramo:provider", (e) => greyOut(e.detail));
  provider.update();
  const limit = h("select", { id: "search-limit" });
  for (const n of ref.result_counts) limit.append(h("option", { value: n }, `${n} 件`));
  limit.value = ref.result_counts.includes(25) ? "25" : String(ref.result_counts[0]);

  const msg = h("div", { id: "search-message" });
  const startBtn = h("button", { class: "primary", id: "search-start" }, "検索を開始");
  startBtn.addEventListener("click", () =>
    busy(startBtn, msg, async () => {
      const body = {
        provider: provider.select.value,
        industries: industries.values(),
        region: region.value,
        prefectures: prefs.values(),
        cities: splitWords(cities.value),
        keyword: keyword.value.trim(),
        exclude_keywords: splitWords(exclude.value),
        size_buckets: sizes.values(),
        employees_min: optionalInt(empMin, "従業員数の下限"),
        employees_max: optionalInt(empMax, "従業員数の上限"),
        capital_min: optionalInt(capMin, "資本金の下限"),
        capital_max: optionalInt(capMax, "資本金の上限"),
        founded_from: optionalInt(foundedFrom, "設立年の下限"),
        founded_to: optionalInt(foundedTo, "設立年の上限"),
        listed: listed.value,
        corp_types: corpTypes.values(),
        limit: Number(limit.value),
      };
      for (const [k, f] of Object.entries(flags)) body[k] = f.cb.checked;
      if (body.corp_types.length === 0) throw new Error("法人種別を1つ以上選んでください");
      const r = await post("/api/companies/search", body);
      onStarted(r.search_run_id, body.limit);
    }),
  );

  return panel(
    "検索条件",
    h("p", { class: "help" }, "公的データ（国税庁の法人番号公表サイトなど）から実在する企業を探します。取得できない項目は推測で埋めず「不明」になります。"),
    h("div", { class: "grid" }, field("データ提供元", provider.select), field("エリア", region), field("取得件数", limit)),
    provider.note,
    h("h3", {}, "都道府県"),
    h("p", { class: "help" }, "エリアを選ぶとその都道府県にチェックが入ります。何も選ばなければ全国（47都道府県を順に）を検索します。"),
    prefs.el,
    h("div", { class: "row" }, clearPrefs),
    h("h3", {}, "キーワード"),
    h(
      "div",
      { class: "grid" },
      field("商号に含む語", keyword),
      field("除外する語（カンマ区切り）", exclude),
      field("市区町村（空白区切り）", cities),
    ),
    h("details", {}, h("summary", {}, "業種"), h("p", { class: "help" }, "公的データには業種がないため、商号からの推定で絞り込みます（推定は事実として扱いません）。"), industries.el),
    h(
      "details",
      {},
      h("summary", {}, "規模・資本金・設立年・上場区分・法人種別"),
      h("p", { class: "help" }, "従業員数・資本金・設立年は gBizINFO で絞り込みに使われます。国税庁データには含まれません。"),
      h("div", { class: "grid" }, field("従業員数の下限", empMin), field("従業員数の上限", empMax), field("資本金の下限（円）", capMin), field("資本金の上限（円）", capMax), field("設立年（から）", foundedFrom), field("設立年（まで）", foundedTo), field("上場区分", listed)),
      h("p", {}, "規模区分"),
      sizes.el,
      h("p", {}, "法人種別"),
      corpTypes.el,
    ),
    h("h3", {}, "条件"),
    h("div", { class: "flags" }, Object.values(flags).map((f) => f.el)),
    h("div", { class: "row", style: "margin-top:12px" }, startBtn),
    msg,
  );
}

function resultsTable(results, active, onChanged) {
  if (!results.length) return active ? h("p", { class: "muted", id: "search-no-results" }, "まだ結果はありません。") : h("p", { class: "muted", id: "search-no-results" }, "結果は 0 件です。");
  return h(
    "table",
    { class: "data", id: "search-results" },
    h("thead", {}, h("tr", {}, ["順位", "企業名", "所在地", "業種", "メール", "フォーム", "公式サイト", "判定", "送信方法", "一致理由"].map((t) => h("th", {}, t)))),
    h(
      "tbody",
      {},
      results.map((c, i) => {
        const cells = companyCells(c);
        return h("tr", { dataset: { id: c.id } }, h("td", {}, String(c.rank ?? i + 1)), h("td", {}, cells.name, companyOpener(c, onChanged)), h("td", {}, cells.place), h("td", {}, cells.industry), h("td", {}, cells.email), h("td", {}, cells.form), h("td", {}, cells.website), h("td", {}, cells.safety), h("td", {}, cells.method), h("td", { class: "small" }, clipped(c.match_reason || "")));
      }),
    ),
  );
}

// A sentence whose last bracketed part holds the library's own (English) words: the Japanese
// sentence, and those words for 詳細. "…できませんでした（couldnt_connect: …）。" gives
// ["…できませんでした。", "couldnt_connect: …"].
export function splitDetail(text) {
  const m = /^(.*)（([^（）]*)）(。?)$/su.exec(text);
  if (!m || !/[A-Za-z]{3,}/.test(m[2])) return [text, ""];
  return [m[1] + m[3], m[2]];
}

function withDetail(tag, attrs, text) {
  const [sentence, raw] = splitDetail(text);
  if (!raw) return h(tag, attrs, text);
  return h(tag, attrs, sentence, h("details", { class: "inline-detail" }, h("summary", {}, "詳細"), h("code", {}, raw)));
}

const warningItem = (w) => withDetail("li", {}, w);

// A failed run: what happened and what to do first, the cause under 詳細.
function failureBox(error) {
  const [first, ...rest] = String(error || "検索に失敗しました。").split("\n");
  const cause = rest.join(" ").replace(/^原因:\s*/, "");
  return h(
    "div",
    { class: "alert error", id: "search-failure", role: "alert" },
    h("strong", {}, "検索に失敗しました。"),
    " ",
    first,
    cause ? h("details", { class: "inline-detail" }, h("summary", {}, "原因"), withDetail("span", {}, cause)) : null,
  );
}

// Why a finished search has no results, from what was asked and what was passed over.
function emptyCause(state) {
  const p = state.params || {};
  if (state.warnings && state.warnings.length)
    return "一部のデータを読み込めなかったため、結果がありません（上の「読み込めなかったデータ」をご覧ください）。時間をおいてもう一度検索してください。";
  const contact = ["require_website", "require_email", "require_form", "require_contact"].filter((k) => p[k]);
  const names = { require_website: "公式サイトがある企業のみ", require_email: "メールアドレスがある企業のみ", require_form: "問い合わせフォームがある企業のみ", require_contact: "連絡手段がある企業のみ" };
  if (state.excluded > 0 && contact.length && NO_CONTACT_SOURCES.has(state.provider))
    return `国税庁データには公式サイト・メール・フォームが含まれないため、「${contact.map((k) => names[k]).join("」「")}」の条件で ${state.excluded} 件すべてが除外されました。gBizINFO を使うか、公式サイト入りの CSV を取り込んでください。`;
  if (state.excluded > 0 && contact.length)
    return `${state.excluded} 件が見つかりましたが、「${contact.map((k) => names[k]).join("」「")}」の条件ですべて除外されました。${p.enrich ? "" : "「公式サイトから連絡先を調べる」をオンにするか、"}条件を外してお試しください。`;
  if (state.excluded > 0 && p.exclude_sent)
    return `${state.excluded} 件が見つかりましたが、送信済み・重複などの理由ですべて除外されました。`;
  if (state.scanned > 0)
    return `${state.scanned.toLocaleString("ja-JP")} 件を読みましたが、商号・地域・法人種別などの条件に合う企業はありませんでした。キーワードや法人種別を見直すか、都道府県を増やしてください。`;
  return "条件に合う企業は見つかりませんでした。条件を緩めるか、都道府県を増やしてください。";
}

function runPanel(runId, limit, box) {
  const title = h("h2", {}, `検索 #${runId}`);
  const status = h("span", { class: "pill", id: "search-status" }, "…");
  const phase = h("span", { id: "search-phase" }, "");
  const bar = h("progress", { id: "search-progress", max: limit || 100, value: 0 });
  const counters = h("div", { class: "counters", id: "search-counters" });
  const warnings = h("div", { id: "search-warnings" });
  const msg = h("div");
  const stopBtn = h("button", { class: "danger", id: "search-stop" }, "検索を停止");
  const results = h("div", { id: "search-results-box" });
  const total = h("span", { class: "muted", id: "search-total" });
  const toCampaign = h("button", { id: "search-to-campaign", disabled: true }, "この検索結果でキャンペーンを作成");
  let running = true;
  let found = 0;
  toCampaign.addEventListener("click", () =>
    busy(toCampaign, msg, async () => {
      const ids = [];
      while (ids.length < found) {
        const page = await get(`/api/companies/search/${runId}?offset=${ids.length}&limit=500`);
        if (!page.results.length) break;
        ids.push(...page.results.map((c) => c.id));
      }
      setDraftCompanies(ids, `企業検索 #${runId} の結果`);
      location.hash = "#/campaigns?new=1";
    }),
  );
  stopBtn.addEventListener("click", () =>
    busy(
      stopBtn,
      msg,
      async () => {
        await post(`/api/companies/search/${runId}/stop`);
        await refresh();
      },
      () => !running, // a finished run has nothing to stop
    ),
  );
  box.replaceChildren(
    panel(
      "検索の進行状況",
      h("div", { class: "row" }, title, status, phase),
      bar,
      counters,
      warnings,
      h("div", { class: "row" }, stopBtn, h("a", { href: "#/companies" }, "企業リストで管理する →")),
      msg,
    ),
    panel("検索結果", h("div", { class: "row" }, total, toCampaign), results),
  );

  const counter = (label, value, id) => h("div", { class: "counter", id }, h("span", { class: "muted" }, label), h("strong", {}, String(value)));
  async function refresh() {
    stopPolling();
    let state;
    try {
      state = await get(`/api/companies/search/${runId}?limit=500`);
    } catch (e) {
      show(msg, "error", e.message);
      if (e.status === 404) {
        sessionStorage.removeItem(LAST_RUN_KEY);
        return;
      }
      pollTimer = setTimeout(refresh, POLL_MS * 3);
      return;
    }
    const code = state.phase_code;
    status.textContent = PHASE_LABELS[code] || "—";
    status.className = `pill ${PHASE_KINDS[code] || ""}`;
    status.dataset.phase = code;
    // The phase repeats the status on the end states; while it runs it says what it does.
    phase.textContent = code === "running" || code === "stop_requested" ? state.phase || "" : "";
    bar.value = Math.min(state.total, bar.max);
    counters.replaceChildren(
      counter("読んだ件数", state.scanned.toLocaleString("ja-JP"), "count-scanned"),
      counter("除外", state.excluded.toLocaleString("ja-JP"), "count-excluded"),
      counter("結果", state.total, "count-total"),
    );
    const warned = Array.isArray(state.warnings) ? state.warnings : [];
    // replaceChildren writes a null as the text "null": no warnings is no child at all.
    warnings.replaceChildren(
      ...(warned.length
        ? [h("div", { class: "alert warn", id: "search-warning-list" }, h("strong", {}, "読み込めなかったデータがあります。結果はそれ以外から作られています。"), h("ul", {}, warned.map(warningItem)))]
        : []),
    );
    total.textContent = `${state.total} 件（順位は提供元の順、条件に合わない企業は除外済み）`;
    // A stop is answered at once; the job is still letting go of its work until it says stopped.
    const active = state.phase_code === "running" || state.phase_code === "stop_requested";
    results.replaceChildren(resultsTable(state.results.map((c, i) => ({ ...c, rank: state.offset + i + 1 })), active, refresh));
    if (code === "failed") msg.replaceChildren(failureBox(state.error));
    running = state.status === "running";
    found = state.total;
    stopBtn.disabled = !running;
    // Results still arriving would be left out, so a campaign is made from a finished search.
    toCampaign.disabled = active || state.total === 0;
    if (code === "done" && state.total === 0) show(msg, "info", emptyCause(state));
    if (active && document.getElementById("search-progress") === bar) pollTimer = setTimeout(refresh, POLL_MS);
    // A finished run fills the bar; a failed one shows how far it got.
    if (code === "done") bar.value = bar.max;
    bar.classList.toggle("failed", code === "failed");
  }
  refresh();
}

export async function render(main, section) {
  stopPolling();
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const body = h("div");
  const runBox = h("div", { id: "search-run" });
  main.append(body, runBox);
  let ref;
  let settings = null;
  try {
    [ref, settings] = await Promise.all([get("/api/refdata"), get("/api/settings").catch(() => null)]);
  } catch (e) {
    body.replaceChildren(h("div", { class: "alert error" }, e.message));
    return;
  }
  const onStarted = (runId, limit) => {
    sessionStorage.setItem(LAST_RUN_KEY, JSON.stringify({ runId, limit }));
    runPanel(runId, limit, runBox);
    runBox.scrollIntoView({ behavior: "smooth", block: "start" });
  };
  body.replaceChildren(criteriaPanel(ref, settings, onStarted));
  try {
    const last = JSON.parse(sessionStorage.getItem(LAST_RUN_KEY) || "null");
    if (last && last.runId) runPanel(last.runId, last.limit, runBox);
  } catch {
    sessionStorage.removeItem(LAST_RUN_KEY);
  }
}
