// 3. 企業リスト: the stored companies with filters and pages, CSV import and export, and
// deletion that keeps companies with send history.
import { get, post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { companyCells, clipped } from "../components/company.js";
import { SOURCE_LABELS } from "../components/labels.js";
import { confirmDialog } from "../components/dialogs.js";
import { setDraftCompanies } from "../components/campaign_draft.js";
import { companyOpener, followEnrichJob } from "../components/company_detail.js";
import { wideTable } from "../components/wide_table.js";

const SAFETY_CHOICES = ["", "未判定", "送信可", "要確認", "送信不可"];
const PAGE_SIZES = [50, 100, 200, 500];

// The user's file as text: UTF-8 (with or without BOM), else Shift_JIS as spreadsheet software
// in Japan often saves it.
async function readCsvFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("shift_jis").decode(bytes);
  }
}

function importPanel(onImported) {
  // The browser's own file control speaks the browser's language; this one speaks Japanese.
  const input = h("input", { type: "file", id: "import-file", accept: ".csv,text/csv", class: "hidden-file" });
  const pick = h("button", { id: "import-pick", type: "button" }, "ファイルを選択");
  const chosen = h("span", { class: "muted", id: "import-file-name" }, "選択されていません");
  const showChosen = () => {
    chosen.textContent = input.files && input.files[0] ? input.files[0].name : "選択されていません";
  };
  pick.addEventListener("click", () => input.click());
  input.addEventListener("change", showChosen);
  const msg = h("div", { id: "import-result" });
  const btn = h("button", { class: "primary", id: "import-start" }, "取り込む");
  btn.addEventListener("click", () =>
    busy(btn, msg, async () => {
      const file = input.files && input.files[0];
      if (!file) throw new Error("CSV ファイルを選んでください");
      const text = await readCsvFile(file);
      if (!text.trim()) throw new Error("ファイルが空です");
      const r = await post("/api/companies/import", { csv_text: text });
      const box = h(
        "div",
        { class: "alert ok", id: "import-counts" },
        `取り込み完了: 新規 ${r.imported} 件 / 更新 ${r.updated} 件`,
      );
      msg.replaceChildren(box);
      if (r.errors.length) {
        msg.append(
          h(
            "div",
            { class: "alert warn", id: "import-errors" },
            h("strong", {}, `確認が必要な行が ${r.errors.length} 件あります`),
            h("ul", {}, r.errors.slice(0, 50).map((e) => h("li", {}, e))),
            r.errors.length > 50 ? h("div", {}, `ほか ${r.errors.length - 50} 件`) : null,
          ),
        );
      }
      input.value = "";
      showChosen();
      await onImported();
    }),
  );
  return panel(
    "CSV 取り込み",
    h(
      "p",
      { class: "help" },
      "列名の例: 会社名（必須）, 担当者名, メール, 企業URL, プレスリリースURL, 問い合わせフォームURL, 送信方法, 業種, 都道府県, メモ, 法人番号, 所在地, 電話, 従業員数。",
      "同じ法人番号、または同じ会社名と都道府県の企業は更新されます。利用者が保有する正当なリストのみ取り込んでください。",
    ),
    h("div", { class: "row" }, input, pick, chosen, btn),
    msg,
  );
}

function showDeleteResult(slot, r) {
  slot.replaceChildren(h("div", { class: "alert ok", id: "delete-result" }, `${r.deleted} 件を削除しました`));
  if (r.kept.length) {
    slot.append(
      h(
        "div",
        { class: "alert warn", id: "delete-kept" },
        h("strong", {}, `${r.kept.length} 件は削除せずに残しました`),
        h("ul", {}, r.kept.map((k) => h("li", {}, `${k.name}（ID ${k.id}）: ${k.reason}`))),
      ),
    );
  }
}

function download(url) {
  const a = h("a", { href: url, download: "companies.csv", style: "display:none" });
  document.body.append(a);
  a.click();
  a.remove();
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  let prefectures = [];
  try {
    prefectures = (await get("/api/refdata")).prefectures;
  } catch (e) {
    main.append(h("div", { class: "alert error" }, e.message));
  }

  const state = { offset: 0, limit: 100, total: 0, selected: new Set(), page: [] };
  const q = h("input", { type: "text", id: "filter-q", placeholder: "会社名・法人番号", size: 24 });
  const pref = h("select", { id: "filter-prefecture" }, h("option", { value: "" }, "すべて"), prefectures.map((p) => h("option", { value: p }, p)));
  const safety = h("select", { id: "filter-safety" }, SAFETY_CHOICES.map((s) => h("option", { value: s }, s || "すべて")));
  const hasEmail = h(
    "select",
    { id: "filter-has-email" },
    h("option", { value: "" }, "指定なし"),
    h("option", { value: "true" }, "あり"),
    h("option", { value: "false" }, "なし"),
  );
  const size = h("select", { id: "filter-limit" }, PAGE_SIZES.map((n) => h("option", { value: n }, `${n} 件`)));
  size.value = String(state.limit);
  const apply = h("button", { class: "primary", id: "filter-apply" }, "絞り込む");
  const reset = h("button", { id: "filter-reset" }, "条件をクリア");

  const listMsg = h("div", { id: "list-message" });
  const actionMsg = h("div", { id: "action-message" });
  const summary = h("span", { id: "list-summary", class: "muted" });
  const prev = h("button", { id: "page-prev" }, "← 前へ");
  const next = h("button", { id: "page-next" }, "次へ →");
  const tableBox = h("div", { id: "companies-table" });
  const selInfo = h("span", { id: "selection-info", class: "muted" });

  const exportAll = h("button", { id: "export-all" }, "すべて CSV 書き出し");
  const exportSel = h("button", { id: "export-selected" }, "選択した企業を書き出し");
  const deleteSel = h("button", { class: "danger", id: "delete-selected" }, "選択した企業を削除");
  const toCampaign = h("button", { class: "primary", id: "campaign-from-selection" }, "選択した企業でキャンペーンを作成");
  toCampaign.addEventListener("click", () => {
    if (!state.selected.size) return;
    setDraftCompanies([...state.selected].sort((a, b) => a - b), "企業リストで選択");
    location.hash = "#/campaigns?new=1";
  });
  const enrichSel = h("button", { id: "enrich-selected", title: "robots.txt を守り、間隔をあけて各社の公式サイトを数ページだけ読みます" }, "選択した企業の連絡先を公式サイトから調べる");
  const enrichBox = h("div", { id: "enrich-box" });
  enrichSel.addEventListener("click", () =>
    busy(enrichSel, actionMsg, async () => {
      const ids = [...state.selected].sort((a, b) => a - b);
      if (!ids.length) return;
      await followEnrichJob(await post("/api/companies/enrich", { ids }), enrichBox);
      await load();
    }, () => state.selected.size === 0),
  );
  const mailCheck = h("button", { id: "mail-check-selected", title: "メールアドレスのドメインが DNS 上でメールを受け取れるか（MX レコード）を確認します" }, "選択した企業のメール配送先を確認");
  mailCheck.addEventListener("click", () =>
    busy(mailCheck, actionMsg, async () => {
      const ids = [...state.selected].sort((a, b) => a - b);
      if (!ids.length) return;
      const r = await post("/api/companies/mail-check", { ids });
      const parts = [`${r.checked} 社のメールアドレスを確認しました。配送先なし: ${r.undeliverable} 社`];
      if (r.try_later) parts.push(`確認できず（後で再確認）: ${r.try_later} 社`);
      if (r.without_email) parts.push(`メールアドレスなし: ${r.without_email} 社`);
      show(actionMsg, r.undeliverable ? "warn" : "ok", parts.join("、"));
      await load();
    }, () => state.selected.size === 0),
  );
  const keyword = h("input", { type: "text", id: "delete-keyword", placeholder: "会社名・メール・URL・メモに含む語", size: 28 });
  const deleteKw = h("button", { class: "danger", id: "delete-by-keyword" }, "キーワードで削除");

  function updateSelection() {
    selInfo.textContent = state.selected.size ? `${state.selected.size} 件を選択中` : "";
    exportSel.disabled = deleteSel.disabled = toCampaign.disabled = enrichSel.disabled = mailCheck.disabled = state.selected.size === 0;
  }

  function drawTable() {
    if (!state.page.length) {
      const filtered = Boolean(q.value.trim() || pref.value || safety.value || hasEmail.value);
      if (filtered && !state.total) {
        const clear = h("button", { id: "companies-empty-clear", onclick: () => reset.click() }, "絞り込みを解除");
        tableBox.replaceChildren(h("div", { class: "row", id: "companies-empty" }, h("span", { class: "muted" }, "条件に合う企業はありません。"), clear));
        return;
      }
      tableBox.replaceChildren(h("p", { class: "muted", id: "companies-empty" }, state.total ? "このページに企業はありません。" : "企業はまだありません。企業検索か CSV 取り込みで追加してください。"));
      return;
    }
    const all = h("input", { type: "checkbox", id: "select-page", title: "このページをすべて選択" });
    all.checked = state.page.every((c) => state.selected.has(c.id));
    all.addEventListener("change", () => {
      for (const c of state.page) all.checked ? state.selected.add(c.id) : state.selected.delete(c.id);
      drawTable();
      updateSelection();
    });
    // The name (with its selection box) stays in place and the verdict comes right after it,
    // so neither scrolls out of sight; the other columns can be hidden.
    const cellsOf = new Map(state.page.map((c) => [c.id, companyCells(c)]));
    const select = (c) => {
      const cb = h("input", { type: "checkbox", value: c.id, class: "row-select", title: "選択" });
      cb.checked = state.selected.has(c.id);
      cb.addEventListener("change", () => {
        cb.checked ? state.selected.add(c.id) : state.selected.delete(c.id);
        all.checked = state.page.every((x) => state.selected.has(x.id));
        updateSelection();
      });
      return cb;
    };
    const columns = [
      { key: "name", title: "企業名", always: true, cls: "col-name", cell: (c) => h("div", { class: "name-cell" }, select(c), h("div", {}, cellsOf.get(c.id).name, c.memo ? h("div", {}, clipped(`メモ: ${c.memo}`, "muted small")) : null, companyOpener(c, load))) },
      { key: "safety", title: "判定", always: true, cls: "col-text", cell: (c) => cellsOf.get(c.id).safety },
      { key: "method", title: "送信方法", cell: (c) => cellsOf.get(c.id).method },
      { key: "email", title: "メール", cell: (c) => cellsOf.get(c.id).email },
      { key: "form", title: "フォーム", cell: (c) => cellsOf.get(c.id).form },
      { key: "website", title: "公式サイト", cell: (c) => cellsOf.get(c.id).website },
      { key: "place", title: "所在地", cell: (c) => cellsOf.get(c.id).place },
      { key: "industry", title: "業種", cell: (c) => cellsOf.get(c.id).industry },
      { key: "source", title: "出典", cls: "small nowrap", cell: (c) => SOURCE_LABELS[c.source] || c.source || "—" },
      { key: "id", title: "ID", hidden: true, cell: (c) => String(c.id) },
    ];
    tableBox.replaceChildren(
      wideTable({ id: "companies", storageKey: "companies", columns, rows: state.page, rowAttrs: (c) => ({ dataset: { id: c.id } }), head: { name: h("span", { class: "name-cell" }, all, "企業名") } }),
    );
  }

  async function load() {
    const params = new URLSearchParams();
    if (q.value.trim()) params.set("q", q.value.trim());
    if (pref.value) params.set("prefecture", pref.value);
    if (safety.value) params.set("safety", safety.value);
    if (hasEmail.value) params.set("has_email", hasEmail.value);
    params.set("offset", state.offset);
    params.set("limit", state.limit);
    try {
      const r = await get(`/api/companies?${params}`);
      show(listMsg, null, null);
      state.total = r.total;
      state.page = r.companies;
      if (!r.companies.length && r.total && state.offset > 0) {
        // The page emptied (deletions): step back to the last page that has companies.
        state.offset = Math.max(0, Math.floor((r.total - 1) / state.limit) * state.limit);
        return load();
      }
    } catch (e) {
      show(listMsg, "error", e.message);
      return;
    }
    const from = state.total ? state.offset + 1 : 0;
    const to = state.offset + state.page.length;
    summary.textContent = `${state.total} 件中 ${from}〜${to} 件を表示`;
    prev.disabled = state.offset === 0;
    next.disabled = state.offset + state.limit >= state.total;
    drawTable();
    updateSelection();
  }

  const refilter = () => {
    state.offset = 0;
    state.limit = Number(size.value);
    load();
  };
  apply.addEventListener("click", refilter);
  q.addEventListener("keydown", (e) => e.key === "Enter" && refilter());
  for (const el of [pref, safety, hasEmail, size]) el.addEventListener("change", refilter);
  reset.addEventListener("click", () => {
    q.value = "";
    pref.value = safety.value = hasEmail.value = "";
    refilter();
  });
  prev.addEventListener("click", () => {
    state.offset = Math.max(0, state.offset - state.limit);
    load();
  });
  next.addEventListener("click", () => {
    state.offset += state.limit;
    load();
  });

  exportAll.addEventListener("click", () => download("/api/companies/export"));
  exportSel.addEventListener("click", () => download(`/api/companies/export?ids=${[...state.selected].sort((a, b) => a - b).join(",")}`));
  deleteSel.addEventListener("click", async () => {
    const ids = [...state.selected];
    if (!ids.length) return;
    if (!(await confirmDialog("企業の削除", `選択した ${ids.length} 件の企業を削除します。送信履歴のある企業は削除されずに残ります。よろしいですか？`, "削除する"))) return;
    await busy(
      deleteSel,
      actionMsg,
      async () => {
        const r = await post("/api/companies/delete", { ids });
        showDeleteResult(actionMsg, r);
        state.selected.clear();
        await load();
      },
      () => state.selected.size === 0,
    );
  });
  deleteKw.addEventListener("click", async () => {
    const kw = keyword.value.trim();
    if (!kw) {
      show(actionMsg, "error", "削除するキーワードを入力してください");
      return;
    }
    // The number is asked first: the user confirms what will really go.
    let preview;
    try {
      preview = await post("/api/companies/delete", { keyword: kw, preview: true });
    } catch (e) {
      show(actionMsg, "error", e.message);
      return;
    }
    if (!preview.deleted) {
      show(actionMsg, "info", preview.kept.length ? `「${kw}」を含む ${preview.kept.length} 社はどれも送信履歴があるため削除できません。` : `「${kw}」を含む企業はありません。`);
      return;
    }
    const keptNote = preview.kept.length ? `（送信履歴のある ${preview.kept.length} 社は残ります）` : "";
    if (!(await confirmDialog("キーワードで削除", `会社名・メール・URL・メモに「${kw}」を含む ${preview.deleted} 社を削除します${keptNote}。よろしいですか？`, `${preview.deleted} 社を削除する`))) return;
    await busy(deleteKw, actionMsg, async () => {
      const r = await post("/api/companies/delete", { keyword: kw });
      showDeleteResult(actionMsg, r);
      state.selected.clear();
      keyword.value = "";
      await load();
    });
  });

  main.append(
    importPanel(async () => {
      state.offset = 0;
      await load();
    }),
    panel(
      "保存済みの企業",
      h("div", { class: "row" }, field("キーワード", q), field("都道府県", pref), field("判定", safety), field("メール", hasEmail), field("表示件数", size), apply, reset),
      listMsg,
      h("div", { class: "row", style: "margin:10px 0" }, summary, prev, next, selInfo, toCampaign),
      tableBox,
      h("div", { class: "row", style: "margin-top:12px" }, exportAll, exportSel, enrichSel, mailCheck, deleteSel),
      enrichBox,
      h("div", { class: "row", style: "margin-top:8px" }, keyword, deleteKw),
      h("p", { class: "help" }, "書き出した CSV は UTF-8（BOM 付き）で、Excel でそのまま開けます。送信履歴のある企業は削除されず、理由とともに表示されます。"),
      actionMsg,
    ),
  );
  await load();
}
