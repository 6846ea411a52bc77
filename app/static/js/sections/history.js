// 8. 送信履歴: every recorded attempt with filters and pages (the answer it got among them), the
// runs with their counters, one attempt in detail with its evidence (screenshots and meta.json
// through /api/evidence) and its replies, and the CSV export for spreadsheets.
import { legalBasisNote, NO_SOURCE } from "../components/legal_basis.js";
import { evidencePackButton } from "../components/evidence_pack.js";
import { get } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { download } from "../components/files.js";
import { pager } from "../components/pager.js";
import {
  METHOD_LABELS,
  REPLY_CLASS_LABELS,
  RESULT_LABELS,
  REVIEW_LABEL,
  RUN_MODE_LABELS,
  RUN_STATUS_LABELS,
  label,
  resultPill,
} from "../components/labels.js";
import { dateInput, formatTimeSeconds, zoneLabel } from "../components/format.js";
import { replyCard, replyPill } from "../components/replies.js";
import { wideTable } from "../components/wide_table.js";
import { loadUsers, userLabel } from "../components/records_panels.js";
import { evidenceUrl, formEvidence, shotFigures } from "../components/form_evidence.js";

const PAGE_SIZE = 50;
const COUNTER_LABELS = { sent: "送信", failed: "失敗", skipped: "対象外", review: "要確認", unknown: "不明", dry_run: "テスト" };
// A test run writes messages and sends nothing: what it counts as "sent" are test sends.
const DRY_COUNTER_LABELS = { ...COUNTER_LABELS, sent: "テスト作成" };

function options(id, choices, value = "") {
  const el = h("select", { id }, choices.map(([v, text]) => h("option", { value: v }, text)));
  el.value = value;
  return el;
}

function fieldsFilled(list) {
  if (!list) return [];
  if (Array.isArray(list)) return list.map((x) => (Array.isArray(x) ? x : [x.field ?? x.name ?? "", x.value ?? ""]));
  return Object.entries(list);
}

// The answers to this send, under its detail.
function repliesOf(r, box, onChanged) {
  if (!r.reply) {
    box.replaceChildren(h("h3", {}, "返信"), h("p", { class: "muted", id: "history-detail-no-reply" }, "この送信への返信はまだありません。"));
    return;
  }
  get(`/api/replies?send_result_id=${r.id}&limit=50`)
    .then(({ replies }) =>
      box.replaceChildren(h("h3", {}, `返信（${replies.length} 件）`), h("div", { id: "history-detail-replies" }, replies.map((x) => replyCard(x, { onChanged, showCompany: false })))),
    )
    .catch((e) => show(box, "error", e.message));
}

function detailPanel(r, who, onChanged) {
  const replies = h("div");
  repliesOf(r, replies, onChanged);
  const ev = r.evidence || {};
  const shots = Array.isArray(ev.screenshots) ? ev.screenshots : [];
  const row = (k, v) => [h("dt", {}, k), h("dd", {}, v === null || v === undefined || v === "" ? "—" : v)];
  const filled = fieldsFilled(ev.fields_filled);
  return panel(
    `送信記録の詳細（ID ${r.id}）`,
    h(
      "dl",
      { class: "kv", id: "history-detail-kv" },
      row("企業名", r.company_name),
      row("送信経路", label(METHOD_LABELS, r.method)),
      row("宛先", r.destination),
      r.method === "email" && r.destination ? row("宛先の出典", legalBasisNote(r.legal_basis)) : null,
      row("結果", resultPill(r.result)),
      row("テスト送信", r.dry_run ? "はい（外部には送信していません）" : "いいえ"),
      row("失敗理由", r.error_ja),
      row("理由コード", r.reason_code ? h("code", {}, r.reason_code) : null),
      row("技術的な詳細", r.error),
      row("再試行回数", String(r.retry_count)),
      row("送信アカウント", r.account),
      row("Message-ID", r.message_id),
      row("実行ID", r.run_id === null ? null : String(r.run_id)),
      row("担当（パソコンの利用者）", userLabel(r.desktop_user, who)),
      row(`送信日時（${zoneLabel()}）`, formatTimeSeconds(r.sent_at)),
    ),
    r.company_id ? [h("h3", {}, "証拠パック"), evidencePackButton(r.company_id)] : null,
    replies,
    h("h3", {}, "件名"),
    h("p", { id: "history-detail-subject" }, r.subject || "（件名なし）"),
    h("h3", {}, "本文"),
    h("pre", { class: "detail-body", id: "history-detail-body" }, r.body || "（本文なし）"),
    r.method === "form" ? formEvidence(r) : null,
    r.method !== "form" && filled.length
      ? [
          h("h3", {}, "フォームに入力した内容"),
          h(
            "table",
            { class: "data" },
            h("thead", {}, h("tr", {}, h("th", {}, "項目"), h("th", {}, "入力値"))),
            h("tbody", {}, filled.map(([k, v]) => h("tr", {}, h("td", {}, String(k)), h("td", {}, String(v))))),
          ),
        ]
      : null,
    r.method !== "form" && (r.evidence_dir || shots.length)
      ? [
          h("h3", {}, "証跡"),
          r.evidence_dir ? h("p", { class: "muted small" }, "保存先: ", r.evidence_dir) : null,
          shotFigures(shots, "history-shots"),
          r.evidence_dir
            ? h("p", {}, h("a", { href: evidenceUrl(r.evidence_dir.replace(/\/$/, "") + "/meta.json"), target: "_blank", id: "history-meta", rel: "noopener" }, "meta.json を開く"))
            : null,
        ]
      : null,
  );
}

function runsPanel(runs, onPick) {
  if (!runs.length) return panel("実行の一覧", h("p", { class: "muted", id: "runs-empty" }, "まだ実行の記録はありません。"));
  const counters = (c, dry) =>
    Object.entries(c || {})
      .map(([k, v]) => `${(dry ? DRY_COUNTER_LABELS : COUNTER_LABELS)[k] || k} ${v}`)
      .join(" / ") || "—";
  return panel(
    "実行の一覧",
    h(
      "table",
      { class: "data", id: "runs-table" },
      h("thead", {}, h("tr", {}, ["ID", "種類", "状態", "件数", `開始（${zoneLabel()}）`, `終了（${zoneLabel()}）`, ""].map((t) => h("th", {}, t)))),
      h(
        "tbody",
        {},
        runs.map((run) => {
          const pick = h("button", { class: "small", dataset: { run: run.id } }, "この実行の記録");
          pick.addEventListener("click", () => onPick(run.id));
          return h(
            "tr",
            { dataset: { run: run.id, dry: run.dry_run ? "1" : "0" } },
            h("td", {}, String(run.id)),
            h("td", { class: "nowrap run-kind" }, run.dry_run ? h("span", { class: "pill" }, "テスト") : "本送信", run.mode === "dry_run" ? null : h("span", { class: "muted small" }, ` ${label(RUN_MODE_LABELS, run.mode)}`)),
            h("td", { class: "nowrap" }, label(RUN_STATUS_LABELS, run.status)),
            h("td", { class: "run-counters" }, counters(run.counters, run.dry_run)),
            h("td", { class: "nowrap" }, formatTimeSeconds(run.started_at)),
            h("td", { class: "nowrap" }, formatTimeSeconds(run.finished_at)),
            h("td", {}, pick),
          );
        }),
      ),
    ),
  );
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const company = h("input", { type: "text", id: "hf-company", placeholder: "企業名の一部" });
  // Plain text in the form the server reads: the browser's date control follows the system's
  // language, not the page's.
  const dateFrom = h("input", { type: "text", id: "hf-from", placeholder: "例: 2025/03/01", inputmode: "numeric" });
  const dateTo = h("input", { type: "text", id: "hf-to", placeholder: "例: 2025/03/31", inputmode: "numeric" });
  const method = options("hf-method", [["", "すべて"], ["email", "メール"], ["form", "フォーム"], ["none", "なし"]]);
  const result = options("hf-result", [["", "すべて"], ...Object.entries(RESULT_LABELS)]);
  const dryRun = options("hf-dry", [["", "すべて"], ["false", "実送信のみ"], ["true", "テストのみ"]]);
  const runSel = options("hf-run", [["", "すべて"]]);
  const reasonSel = options("hf-reason", [["", "すべて"]]);
  const replySel = options("hf-reply", [
    ["", "すべて"],
    ["any", "返信あり"],
    ["none", "返信なし"],
    ...Object.entries(REPLY_CLASS_LABELS),
    ["review", REVIEW_LABEL],
  ]);
  const userSel = options("hf-user", [["", "すべて"]]);
  const searchBtn = h("button", { class: "primary", id: "hf-search" }, "この条件で表示");
  const clearBtn = h("button", { id: "hf-clear" }, "条件をクリア");
  const exportBtn = h("button", { id: "history-export" }, "この条件で CSV に書き出す");
  const msg = h("div", { id: "history-msg" });
  const listBox = h("div", { id: "history-list" });
  const detailBox = h("div", { id: "history-detail" });
  const runsBox = h("div");
  let offset = 0;
  let pageRows = [];
  let who = null;

  main.append(
    panel(
      "絞り込み",
      h(
        "div",
        { class: "filters" },
        field("企業名", company),
        field("送信日（から）", dateFrom),
        field("送信日（まで）", dateTo),
        field("送信経路", method),
        field("結果", result),
        field("テスト送信", dryRun),
        field("実行", runSel),
        field("理由", reasonSel),
        field("返信", replySel),
        field("担当", userSel),
      ),
      h("div", { class: "row", style: "margin-top:12px" }, searchBtn, clearBtn, h("span", { style: "flex:1" }), exportBtn),
      h("p", { class: "muted small", id: "history-zone-note" }, `日付は表の送信日時と同じ${zoneLabel()}の日付で絞り込みます（2025/03/31 と 2025-03-31 のどちらの書き方でも入力できます）。CSV には同じ条件の記録がすべて入ります。`),
      msg,
    ),
    listBox,
    detailBox,
    runsBox,
  );

  // A date the user typed, in the server's form; a wrong one is said beside the filters.
  function day(input, what) {
    const text = input.value.trim();
    if (!text) return null;
    const d = dateInput(text);
    if (!d) throw new Error(`${what}「${text}」は日付として読めません（例: 2025/03/31）`);
    return d;
  }

  function query({ paged = true } = {}) {
    const q = new URLSearchParams();
    if (company.value.trim()) q.set("company", company.value.trim());
    const from = day(dateFrom, "送信日（から）");
    const to = day(dateTo, "送信日（まで）");
    if (from) q.set("date_from", from);
    if (to) q.set("date_to", to);
    if (method.value) q.set("method", method.value);
    if (result.value) q.set("result", result.value);
    if (dryRun.value) q.set("dry_run", dryRun.value);
    if (runSel.value) q.set("run_id", runSel.value);
    if (reasonSel.value) q.set("reason_code", reasonSel.value);
    if (replySel.value) q.set("reply", replySel.value);
    if (userSel.value) q.set("desktop_user", userSel.value);
    if (paged) {
      q.set("offset", String(offset));
      q.set("limit", String(PAGE_SIZE));
    }
    return q;
  }

  function showDetail(r, tr) {
    for (const row of listBox.querySelectorAll("tr.selected")) row.classList.remove("selected");
    if (tr) tr.classList.add("selected");
    detailBox.replaceChildren(detailPanel(r, who, () => load().then(() => reopen(r.id))));
    detailBox.scrollIntoView({ block: "nearest" });
  }

  // After a mark on one of its replies, the same send is shown again.
  function reopen(id) {
    const row = listBox.querySelector(`tr[data-id="${id}"]`);
    const r = pageRows.find((x) => x.id === id);
    if (r) showDetail(r, row);
  }

  async function load() {
    const page = await get("/api/history?" + query().toString());
    pageRows = page.results;
    detailBox.replaceChildren();
    if (!page.total) {
      listBox.replaceChildren(panel("送信記録", h("p", { class: "muted", id: "history-empty" }, "条件に合う送信記録はありません。")));
      return;
    }
    // Long subjects and addresses keep a readable width; the table scrolls instead of squeezing them.
    const columns = [
      { key: "sent_at", title: `送信日時（${zoneLabel()}）`, always: true, cls: "nowrap", cell: (r) => formatTimeSeconds(r.sent_at) },
      { key: "company", title: "企業名", always: true, cls: "col-name", cell: (r) => r.company_name || "—" },
      { key: "method", title: "経路", cls: "nowrap", cell: (r) => label(METHOD_LABELS, r.method) },
      { key: "destination", title: "宛先", cls: "col-text", cell: (r) => [r.destination || "—", r.method === "email" && r.destination && !r.legal_basis ? h("div", { class: "muted small" }, NO_SOURCE) : null] },
      { key: "subject", title: "件名", cls: "col-text", cell: (r) => r.subject || "—" },
      { key: "result", title: "結果", always: true, cls: "nowrap", cell: (r) => [resultPill(r.result), r.dry_run && r.result !== "dry_run" ? h("span", { class: "muted small" }, " テスト") : null] },
      { key: "reply", title: "返信", cls: "nowrap history-reply", cell: (r) => (r.reply ? [replyPill(r.reply), r.reply.count > 1 ? h("span", { class: "muted small" }, ` ${r.reply.count} 件`) : null] : "—") },
      { key: "error", title: "失敗理由", cls: "col-text", cell: (r) => [r.error_ja || "", r.reason_code ? h("div", { class: "muted small" }, h("code", {}, r.reason_code)) : null] },
      { key: "desktop_user", title: "担当", cls: "nowrap", cell: (r) => userLabel(r.desktop_user, who) },
    ];
    const table = wideTable({
      id: "history-table",
      storageKey: "history",
      columns,
      rows: pageRows,
      rowAttrs: (r) => ({ class: "clickable", dataset: { id: r.id }, tabindex: "0" }),
      onRow: (tr, r) => {
        tr.addEventListener("click", () => showDetail(r, tr));
        tr.addEventListener("keydown", (e) => e.key === "Enter" && showDetail(r, tr));
      },
    });
    listBox.replaceChildren(
      panel(
        "送信記録",
        h("p", { class: "muted small" }, "行を選ぶと件名・本文・証跡を表示します。"),
        table,
        pager({
          offset,
          limit: PAGE_SIZE,
          total: page.total,
          id: "history-pager",
          onPage: (o) => {
            offset = o;
            load().catch((e) => show(msg, "error", e.message));
          },
        }),
      ),
    );
  }

  // Skips, refusals and stops carry a stable code; the list of codes comes from the server.
  async function loadReasons() {
    const { codes } = await get("/api/reason-codes");
    reasonSel.replaceChildren(h("option", { value: "" }, "すべて"), ...codes.map((c) => h("option", { value: c.code }, c.label)));
    const params = new URLSearchParams(location.hash.split("?")[1] || "");
    if (params.get("reason_code")) reasonSel.value = params.get("reason_code");
    if (params.get("reply")) replySel.value = params.get("reply");
  }

  async function loadRuns() {
    const { runs } = await get("/api/runs?limit=100");
    const keep = runSel.value;
    runSel.replaceChildren(
      h("option", { value: "" }, "すべて"),
      ...runs.map((r) => h("option", { value: String(r.id) }, `#${r.id} ${label(RUN_MODE_LABELS, r.mode)}（${formatTimeSeconds(r.started_at)}）`)),
    );
    runSel.value = keep;
    runsBox.replaceChildren(
      runsPanel(runs, (id) => {
        runSel.value = String(id);
        offset = 0;
        load().then(() => listBox.scrollIntoView({ block: "start" }), (e) => show(msg, "error", e.message));
      }),
    );
  }

  searchBtn.addEventListener("click", () =>
    busy(searchBtn, msg, async () => {
      offset = 0;
      await load();
    }),
  );
  clearBtn.addEventListener("click", () =>
    busy(clearBtn, msg, async () => {
      for (const el of [company, dateFrom, dateTo]) el.value = "";
      for (const el of [method, result, dryRun, runSel, reasonSel, replySel, userSel]) el.value = "";
      offset = 0;
      await load();
    }),
  );
  exportBtn.addEventListener("click", () =>
    busy(exportBtn, msg, async () => {
      const q = query({ paged: false }).toString();
      await download("/api/history/export" + (q ? "?" + q : ""), "history.csv");
    }),
  );
  company.addEventListener("keydown", (e) => e.key === "Enter" && searchBtn.click());

  try {
    await loadReasons();
    who = await loadUsers(userSel);
    await Promise.all([load(), loadRuns()]);
  } catch (e) {
    show(msg, "error", e.message);
  }
}
