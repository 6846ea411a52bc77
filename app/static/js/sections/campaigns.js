// 5. キャンペーン: a new campaign from the companies chosen in section 2 or 3, the list of
// campaigns, and one campaign's targets and runs with live progress, test run, send and stop,
// and the replies it got (the reply rate per channel, the interested first).
import { get, post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import {
  CAMPAIGN_STATUS_KINDS,
  CAMPAIGN_STATUS_LABELS,
  CHANNEL_LABELS,
  METHOD_LABELS,
  MODE_LABELS,
  REPLY_CLASS_LABELS,
  RUN_STATUS_KINDS,
  RUN_STATUS_LABELS,
  TARGET_STATUS_KINDS,
  TARGET_STATUS_LABELS,
  label,
} from "../components/labels.js";
import { safetyPill, statusPill } from "../components/pill.js";
import { dataTable } from "../components/table.js";
import { pager } from "../components/pager.js";
import { autoSendDialog, confirmDialog } from "../components/dialogs.js";
import { clearDraftCompanies, draftCompanies } from "../components/campaign_draft.js";
import { formatTime, todayText } from "../components/format.js";
import { rateText, replyCard } from "../components/replies.js";

const POLL_MS = 1000;
const DAYS = ["月", "火", "水", "木", "金", "土", "日"];
const PROFILE_REQUIRED = [
  ["sender_name", "送信者名"],
  ["sender_email", "送信者メール"],
  ["company_name", "会社名"],
  ["service_name", "サービス名"],
  ["service_summary", "サービス概要"],
  ["cta", "行動喚起"],
];
const COUNTER_KEYS = ["sent", "failed", "review", "unknown", "skipped"];

let pollTimer = null;
// The answer of the last creation, shown once above the new campaign's detail.
let lastCreated = null;
// Targets a run was expected to process, noted when the run was first seen before any progress.
const expectedByRun = new Map();

export function leave() {
  clearTimeout(pollTimer);
  pollTimer = null;
}

function hashParams() {
  return new URLSearchParams(location.hash.split("?")[1] || "");
}

function kv(rows, attrs = {}) {
  return h("dl", { class: "kv", ...attrs }, rows.flatMap(([k, v, id]) => [h("dt", {}, k), h("dd", id ? { id } : {}, v)]));
}

function profileSummary(profile) {
  const missing = PROFILE_REQUIRED.filter(([k]) => !String(profile[k] || "").trim()).map(([, name]) => name);
  return h(
    "div",
    { id: "campaign-profile" },
    kv([
      ["送信者", [profile.company_name, profile.sender_name].filter(Boolean).join(" ") || "（未入力）"],
      ["送信者メール", profile.sender_email || "（未入力）"],
      ["サービス名", profile.service_name || "（未入力）"],
    ]),
    missing.length
      ? h("div", { class: "alert warn" }, `営業文の作成に必要な項目が未入力です: ${missing.join("、")}。このままでは文面を作成できない企業がスキップされます。`)
      : null,
    h("p", {}, h("a", { href: "#/profile", id: "campaign-profile-link" }, "4. 営業文生成設定で変更する →")),
  );
}

function rateSummary(rate) {
  const r = Object.assign(
    { daily_limit: 50, hourly_limit: 10, interval_seconds: 60, random_wait_seconds: 30, working_days: [0, 1, 2, 3, 4], working_hours: [9, 18], max_retries: 2, max_consecutive_failures: 5 },
    rate || {},
  );
  const wd = r.working_days || [];
  const days = wd.length === 7 ? "毎日" : `${wd.map((d) => DAYS[d]).filter(Boolean).join("・") || "なし"}曜日`;
  const hours = Array.isArray(r.working_hours) ? `${r.working_hours[0]}時〜${r.working_hours[1]}時` : "—";
  return h(
    "div",
    { id: "campaign-rate" },
    kv([
      ["送信上限", `1日 ${r.daily_limit} 件・1時間 ${r.hourly_limit} 件`],
      ["送信間隔", `${r.interval_seconds} 秒 ＋ ランダム最大 ${r.random_wait_seconds} 秒`],
      ["稼働日・時間", `${days} ${hours}`],
      ["再試行・自動停止", `再試行 ${r.max_retries} 回・連続 ${r.max_consecutive_failures} 件の失敗で停止`],
    ]),
    h("p", {}, h("a", { href: "#/settings?tab=rules", id: "campaign-rate-link" }, "10. システム設定で変更する →")),
  );
}

function intInput(id, value, min, max) {
  return h("input", { type: "number", id, value: value ?? "", min, max, step: 1, style: "width:9em" });
}

function readInt(input, name, min, max) {
  const n = Number(input.value);
  if (input.value.trim() === "" || !Number.isInteger(n) || n < min || n > max) throw new Error(`${name}は ${min}〜${max} の整数で入力してください`);
  return n;
}

async function createPanel(draft, rerender) {
  const [settings, ref] = await Promise.all([get("/api/settings"), get("/api/refdata")]);
  const app = settings.app;
  const profile = app.sender_profile || {};
  const name = h("input", { type: "text", id: "campaign-name", value: `キャンペーン ${todayText()}`, maxlength: 200, size: 40 });
  const mode = h(
    "select",
    { id: "campaign-mode" },
    ["dry_run", "approval", "auto"].map((m) =>
      h(
        "option",
        { value: m, disabled: m === "auto" && !app.auto_send_enabled },
        m === "auto" && !app.auto_send_enabled ? `${MODE_LABELS[m]} ― システム設定で有効化が必要` : MODE_LABELS[m],
      ),
    ),
  );
  mode.value = app.mode === "auto" && !app.auto_send_enabled ? "approval" : app.mode || "approval";
  const modeHelp = h("p", { class: "help", id: "campaign-mode-help" });
  const MODE_HELP = {
    dry_run: "実際には送信しません。文面の作成と確認だけを行います。",
    approval: "「6. 送信前承認」で承認した宛先だけを送信します。",
    auto: "承認なしで、送信できるすべての宛先に送信します。開始時にもう一度確認します。",
  };
  const updateHelp = () => (modeHelp.textContent = MODE_HELP[mode.value]);
  mode.addEventListener("change", updateHelp);
  updateHelp();
  const priority = h("select", { id: "campaign-priority" }, (ref.priorities || []).map((p) => h("option", { value: p.key }, p.label)));
  priority.value = app.priority || "email_first";
  const dedupe = intInput("campaign-dedupe-days", app.dedupe_days ?? 90, 0, 3650);
  const formMax = intInput("campaign-form-max-chars", app.form_max_chars ?? 500, 100, 2000);
  const tone = h("select", { id: "campaign-tone" }, (ref.tones || []).map((t) => h("option", { value: t }, t)));
  tone.value = (ref.tones || []).includes(profile.tone) ? profile.tone : "丁寧";

  const msg = h("div", { id: "campaign-create-message" });
  const create = h("button", { class: "primary", id: "campaign-create" }, "キャンペーンを作成");
  const cancel = h("button", { id: "campaign-draft-clear" }, "選択を取り消す");
  cancel.addEventListener("click", () => {
    clearDraftCompanies();
    rerender();
  });
  create.addEventListener("click", () =>
    busy(create, msg, async () => {
      const title = name.value.trim();
      if (!title) throw new Error("キャンペーン名を入力してください");
      const body = {
        name: title,
        company_ids: draft.ids,
        mode: mode.value,
        sender_profile: profile,
        rate: app.rate || {},
        priority: priority.value,
        dedupe_days: readInt(dedupe, "重複送信を防ぐ日数", 0, 3650),
        form_max_chars: readInt(formMax, "フォーム本文の最大文字数", 100, 2000),
        tone: tone.value,
      };
      const r = await post("/api/campaigns", body);
      clearDraftCompanies();
      lastCreated = { id: r.campaign.id, added: r.added, skipped: r.skipped || [] };
      location.hash = `#/campaigns?id=${r.campaign.id}`;
    }),
  );

  return panel(
    "新しいキャンペーン",
    h(
      "div",
      { class: "alert info row", id: "campaign-draft" },
      h("span", {}, `対象企業: ${draft.ids.length} 社（${draft.origin || "選択した企業"}）`),
      cancel,
    ),
    h("div", { class: "grid" }, field("キャンペーン名", name, { required: true }), field("送信モード", mode), field("送信経路の優先順位", priority)),
    modeHelp,
    h("div", { class: "grid" }, field("重複送信を防ぐ日数", dedupe), field("フォーム本文の最大文字数", formMax), field("文面のトーン", tone)),
    h("p", { class: "help" }, "送信者情報と送信上限は現在の設定がこのキャンペーンに保存されます（作成後は変わりません）。"),
    h("div", { class: "columns" }, h("div", {}, h("h3", {}, "送信者情報"), profileSummary(profile)), h("div", {}, h("h3", {}, "送信上限と稼働時間"), rateSummary(app.rate))),
    h("div", { class: "row", style: "margin-top:12px" }, create),
    msg,
  );
}

function startHint() {
  return panel(
    "新しいキャンペーン",
    h(
      "p",
      { class: "help", id: "campaign-start-hint" },
      "キャンペーンは、",
      h("a", { href: "#/companies" }, "3. 企業リスト"),
      "で企業を選んで「選択した企業でキャンペーンを作成」を押すか、",
      h("a", { href: "#/search" }, "2. 企業検索"),
      "の結果から「この検索結果でキャンペーンを作成」を押して作成します。",
    ),
  );
}

function countsText(counts) {
  const parts = Object.entries(counts || {})
    .filter(([, n]) => n > 0)
    .map(([s, n]) => `${label(TARGET_STATUS_LABELS, s)} ${n}`);
  return parts.length ? parts.join("・") : "—";
}

async function listPanel() {
  const box = h("div", { id: "campaigns-list" });
  try {
    const { campaigns } = await get("/api/campaigns");
    if (!campaigns.length) {
      box.append(h("p", { class: "muted", id: "campaigns-empty" }, "キャンペーンはまだありません。"));
    } else {
      box.append(
        dataTable({
          id: "campaigns-table",
          headers: ["ID", "キャンペーン名", "モード", "状態", "対象", "内訳", "作成日時"],
          rows: campaigns.map((c) =>
            h(
              "tr",
              { dataset: { id: c.id } },
              h("td", {}, String(c.id)),
              h("td", {}, h("a", { href: `#/campaigns?id=${c.id}` }, c.name)),
              h("td", { class: "nowrap" }, label(MODE_LABELS, c.mode)),
              h("td", { class: "nowrap" }, statusPill(c.status, CAMPAIGN_STATUS_LABELS, CAMPAIGN_STATUS_KINDS)),
              h("td", { class: "nowrap" }, `${c.total} 社`),
              h("td", { class: "small" }, countsText(c.counts)),
              h("td", { class: "nowrap" }, formatTime(c.created_at)),
            ),
          ),
        }),
      );
    }
  } catch (e) {
    box.append(h("div", { class: "alert error" }, e.message));
  }
  return panel("キャンペーン一覧", box);
}

// What the run will go through, judged from the statuses before it made progress.
function expectedTargets(run, counts, total, processed) {
  const n = (s) => counts[s] || 0;
  if (run.dry_run || run.mode === "dry_run") return total - n("sent");
  if (run.mode === "approval") return processed + n("approved") + n("sending");
  if (processed === 0) return total - n("sent") - n("rejected") - n("skipped");
  return processed + n("pending") + n("approved") + n("generated") + n("sending");
}

function runPanel(run, campaign) {
  const counters = run.counters || {};
  const processed = COUNTER_KEYS.reduce((a, k) => a + (counters[k] || 0), 0);
  let expected = expectedByRun.get(run.id);
  if (expected === undefined) {
    expected = expectedTargets(run, campaign.counts || {}, campaign.total, processed);
    if (run.status === "running" && processed === 0) expectedByRun.set(run.id, expected);
  }
  expected = Math.max(expected, processed);
  const running = run.status === "running";
  const max = running ? Math.max(expected, 1) : Math.max(expected, processed, 1);
  const value = running ? processed : run.status === "done" ? max : processed;
  const counter = (key, text) => h("div", { class: "counter", id: `count-${key}` }, h("span", { class: "muted" }, text), h("strong", {}, String(counters[key] || 0)));
  return panel(
    run.dry_run ? "テスト実行の進行状況" : "本送信の進行状況",
    h(
      "div",
      { class: "row" },
      h("strong", {}, `実行 #${run.id}`),
      statusPill(run.status, RUN_STATUS_LABELS, RUN_STATUS_KINDS, { id: "run-status" }),
      h("span", { class: "muted" }, `${formatTime(run.started_at)} 開始`),
      run.finished_at ? h("span", { class: "muted" }, `${formatTime(run.finished_at)} 終了`) : null,
    ),
    h("progress", { id: "run-progress", max, value }),
    h("div", { class: "muted", id: "run-progress-text" }, running ? `${processed} / ${expected} 件を処理しました` : `${processed} 件を処理しました`),
    h(
      "div",
      { class: "counters", id: "run-counters" },
      counter("sent", run.dry_run ? "作成" : "送信"),
      counter("failed", "失敗"),
      counter("review", "要確認"),
      counter("unknown", "結果不明"),
      counter("skipped", "スキップ"),
    ),
    run.message ? h("div", { class: `alert ${run.status === "failed" ? "error" : running ? "info" : "warn"}`, id: "run-message" }, run.message) : null,
  );
}

const TARGETS_PAGE = 50;

function targetsTable(targets) {
  if (!targets.length) return h("p", { class: "muted", id: "targets-empty" }, "該当する送信対象はありません。");
  return dataTable({
    id: "targets-table",
    headers: ["企業", "送信方法", "宛先", "状態", "判定", "件名", "理由"],
    rows: targets.map((t) =>
      h(
        "tr",
        { dataset: { id: t.id, status: t.status } },
        h("td", {}, h("strong", {}, t.company.name), t.company.prefecture ? h("div", { class: "muted small" }, t.company.prefecture) : null),
        h("td", { class: "nowrap" }, label(METHOD_LABELS, t.send_method)),
        h("td", { class: "small break" }, t.destination || "—"),
        h("td", { class: "nowrap" }, statusPill(t.status, TARGET_STATUS_LABELS, TARGET_STATUS_KINDS)),
        h("td", {}, safetyPill(t.company.safety_status, t.company.safety_status_code), t.company.safety_reason ? h("div", { class: "muted small" }, t.company.safety_reason) : null),
        h("td", {}, t.subject || h("span", { class: "muted" }, "未作成")),
        h("td", { class: "small" }, t.skip_reason || ""),
      ),
    ),
  });
}

// The campaign's targets a page at a time, by status and by a part of the company name. The
// controls are built once, so typing is not interrupted when the page is fetched again.
function targetsPanel(cid) {
  const title = h("span", {}, "送信対象");
  const status = h(
    "select",
    { id: "targets-status" },
    h("option", { value: "" }, "すべての状態"),
    ...Object.entries(TARGET_STATUS_LABELS).map(([k, v]) => h("option", { value: k }, v)),
  );
  const name = h("input", { type: "search", id: "targets-q", placeholder: "企業名で絞り込み" });
  const tableBox = h("div");
  const pagerBox = h("div", { id: "targets-pager" });
  const state = { offset: 0, key: null, seq: 0 };

  async function load(force = false, counts = null) {
    const params = new URLSearchParams({ offset: String(state.offset), limit: String(TARGETS_PAGE) });
    if (status.value) params.set("status", status.value);
    if (name.value.trim()) params.set("q", name.value.trim());
    const key = JSON.stringify([params.toString(), counts]);
    if (!force && key === state.key) return;
    state.key = key;
    const seq = ++state.seq;
    const page = await get(`/api/campaigns/${cid}/targets?${params}`);
    if (seq !== state.seq) return;  // a newer request was made meanwhile
    title.textContent = `送信対象（${page.total.toLocaleString("ja-JP")} 社）`;
    tableBox.replaceChildren(targetsTable(page.targets));
    const single = page.total <= TARGETS_PAGE && page.offset === 0;
    pagerBox.replaceChildren(
      ...(single
        ? []
        : [pager({ offset: page.offset, limit: TARGETS_PAGE, total: page.total, id: "targets-pager-row", onPage: (offset) => {
            state.offset = offset;
            load(true);
          } })]),
    );
  }
  const refilter = () => {
    state.offset = 0;
    load(true);
  };
  let typing = null;
  status.addEventListener("change", refilter);
  name.addEventListener("input", () => {
    clearTimeout(typing);
    typing = setTimeout(refilter, 250);
  });
  const element = panel(
    title,
    h("div", { class: "row" }, status, name),
    tableBox,
    pagerBox,
  );
  return { element, load };
}

function runsPanel(runs) {
  if (!runs.length) return panel("実行履歴", h("p", { class: "muted", id: "runs-empty" }, "まだ実行していません。"));
  return panel(
    "実行履歴",
    dataTable({
      id: "runs-table",
      headers: ["ID", "種類", "状態", "送信・作成", "失敗", "要確認", "結果不明", "スキップ", "メッセージ", "開始", "終了"],
      rows: runs.map((r) => {
        const c = r.counters || {};
        return [
          String(r.id),
          h("span", { class: "nowrap" }, r.dry_run ? "テスト" : "本送信"),
          h("span", { class: "nowrap" }, statusPill(r.status, RUN_STATUS_LABELS, RUN_STATUS_KINDS)),
          String(c.sent || 0),
          String(c.failed || 0),
          String(c.review || 0),
          String(c.unknown || 0),
          String(c.skipped || 0),
          h("span", { class: "small" }, r.message || ""),
          h("span", { class: "nowrap" }, formatTime(r.started_at)),
          h("span", { class: "nowrap" }, formatTime(r.finished_at)),
        ];
      }),
    }),
  );
}

const REPLIES_SHOWN = 20;

// The answers this campaign got: the rate overall and per channel, the count per class, and the
// replies themselves, interested first.
async function repliesPanel(cid, box) {
  const r = await get(`/api/campaigns/${cid}/replies`);
  const redraw = () => repliesPanel(cid, box);
  const counts = Object.entries(REPLY_CLASS_LABELS)
    .filter(([k]) => r.by_class[k])
    .map(([k, text]) => `${text} ${r.by_class[k]} 件`);
  if (r.by_class.review) counts.push(`要確認 ${r.by_class.review} 件`);
  const list = h("div", { id: "campaign-replies-list" });
  const drawList = (all) => {
    const shown = all ? r.replies : r.replies.slice(0, REPLIES_SHOWN);
    const more = h("button", { class: "small", id: "campaign-replies-more" }, `すべて表示（${r.replies.length} 件）`);
    more.addEventListener("click", () => drawList(true));
    list.replaceChildren(...shown.map((x) => replyCard(x, { onChanged: redraw })), ...(r.replies.length > shown.length ? [more] : []));
  };
  drawList(false);
  box.replaceChildren(
    panel(
      `返信（${r.replies.length} 件）`,
      kv(
        [
          ["返信率", rateText(r.sent, r.replied, r.rate), "campaign-reply-rate"],
          ...r.by_channel.map((c) => [`${label(CHANNEL_LABELS, c.channel)}の返信率`, rateText(c.sent, c.replied, c.rate)]),
          ["分類", counts.join("・") || "—", "campaign-reply-classes"],
        ],
        { id: "campaign-replies-summary" },
      ),
      h("p", { class: "muted small" }, "返信率は、実際に送信した件数のうち人が返信した割合です（自動返信と宛先不明は数えません）。"),
      r.replies.length ? list : h("p", { class: "muted", id: "campaign-replies-empty" }, "このキャンペーンへの返信はまだありません。"),
    ),
  );
}

function createdPanel(created) {
  const skipped = created.skipped;
  return h(
    "div",
    { id: "campaign-created" },
    h("div", { class: "alert ok" }, `キャンペーンを作成しました。送信対象 ${created.added} 社${skipped.length ? `、対象外 ${skipped.length} 社` : ""}。`),
    skipped.length
      ? h(
          "div",
          { class: "alert warn", id: "campaign-skipped" },
          h("strong", {}, `対象外にした企業（${skipped.length} 社）`),
          h("ul", {}, skipped.map((s) => h("li", {}, `${s.name || `ID ${s.company_id}`}: ${s.reason}`))),
        )
      : null,
  );
}

async function detailView(main, cid) {
  const root = h("div", { id: "campaign-detail" });
  main.append(h("p", {}, h("a", { href: "#/campaigns", id: "campaign-back" }, "← キャンペーン一覧に戻る")), root);
  const created = lastCreated && lastCreated.id === cid ? lastCreated : null;
  lastCreated = null;

  const head = h("div");
  const msg = h("div", { id: "campaign-message" });
  const runBox = h("div", { id: "campaign-run" });
  const targets = targetsPanel(cid);
  const runsBox = h("div");
  const repliesBox = h("div", { id: "campaign-replies" });
  let repliesDrawn = false;
  const dryRun = h("button", { id: "campaign-dry-run", disabled: true }, "テスト実行（dry run）");
  const execute = h("button", { class: "danger", id: "campaign-execute", disabled: true }, "本送信を開始");
  const stop = h("button", { id: "campaign-stop", disabled: true }, "停止");
  const convert = h("button", { class: "primary", id: "campaign-convert", hidden: true }, "送信前承認のキャンペーンに切り替える");
  const toApproval = h("a", { href: `#/approval?campaign=${cid}`, id: "campaign-to-approval" }, "6. 送信前承認で文面を確認・承認する →");
  const executeNote = h("span", { class: "muted small", id: "campaign-execute-note" });
  const haltNote = h("div");
  let data = null;
  let wasRunning = false;
  let settle = 0;

  const isRunning = () => Boolean(data) && (data.campaign.status === "running" || (data.runs[0] && data.runs[0].status === "running"));

  async function refresh() {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (!document.body.contains(root)) return;
    let emergency = null;
    try {
      [data, emergency] = await Promise.all([get(`/api/campaigns/${cid}/progress`), get("/api/emergency-stop").catch(() => null)]);
    } catch (e) {
      if (e.status === 404) {
        root.replaceChildren(h("div", { class: "alert error" }, e.message), h("p", {}, h("a", { href: "#/campaigns" }, "キャンペーン一覧へ")));
        return;
      }
      show(msg, "error", e.message);
      pollTimer = setTimeout(refresh, POLL_MS * 3);
      return;
    }
    if (!document.body.contains(root)) return;
    const c = data.campaign;
    const s = c.settings || {};
    head.replaceChildren(
      h("div", { class: "row" }, h("h2", { style: "margin:0", id: "campaign-title" }, c.name), statusPill(c.status, CAMPAIGN_STATUS_LABELS, CAMPAIGN_STATUS_KINDS, { id: "campaign-status" })),
      kv([
        ["送信モード", label(MODE_LABELS, c.mode), "campaign-mode-label"],
        ["送信対象", `${c.total} 社（${countsText(c.counts)}）`, "campaign-counts"],
        ["作成日時", formatTime(c.created_at)],
        ["重複送信を防ぐ日数", s.dedupe_days !== undefined ? `${s.dedupe_days} 日` : "—"],
        ["フォーム本文の最大文字数", s.form_max_chars !== undefined ? `${s.form_max_chars} 文字` : "—"],
        ["文面のトーン", s.tone || "—"],
      ]),
    );
    const running = isRunning();
    const halted = Boolean(emergency && emergency.emergency_stop);
    haltNote.replaceChildren(
      ...(halted
        ? [h("div", { class: "alert error", id: "campaign-halted" }, "緊急停止中のため、テスト実行と本送信は開始できません。", h("a", { href: "#/settings" }, "10. システム設定"), "で解除できます。")]
        : []),
    );
    // "started" and similar notes go stale when the run ends; its own panel tells the outcome.
    if (wasRunning && !running) {
      show(msg, null, null);
      // A stop marks the run at once; its runner writes the last counters a moment later.
      settle = 2;
    }
    wasRunning = running;
    dryRun.disabled = running || halted || c.total === 0;
    stop.disabled = !running;
    execute.hidden = c.mode === "dry_run";
    convert.hidden = c.mode !== "dry_run";
    convert.disabled = running;
    execute.disabled = running || halted || c.total === 0;
    executeNote.textContent =
      c.mode === "dry_run"
        ? "このキャンペーンはテスト用（dry_run）です。文面と承認をそのまま使って本送信するには「送信前承認のキャンペーンに切り替える」を押してください。"
        : c.mode === "approval"
          ? (c.counts || {}).approved
            ? `承認済み ${c.counts.approved} 件を送信します。`
            : (c.counts || {}).sent
              ? "承認済みの文面はすべて送信しました。ほかの文面も「6. 送信前承認」で承認すると送信できます。"
              : "承認済みの送信対象はまだありません。「6. 送信前承認」で承認すると送信できます。"
          : "完全自動: 承認なしで送信します。";
    runBox.replaceChildren(data.runs.length ? runPanel(data.runs[0], c) : h("p", { class: "muted" }, "まだ実行していません。まずテスト実行で文面を作成し、内容を確認してください。"));
    // The table is fetched again only when the counts moved (a target changed its state).
    targets.load(false, c.counts).catch((e) => show(msg, "error", e.message));
    runsBox.replaceChildren(runsPanel(data.runs));
    // Replies change with the mailbox check, not with the run: drawn once, and after a run.
    if (!running && (!repliesDrawn || settle > 0)) {
      repliesDrawn = true;
      repliesPanel(cid, repliesBox).catch((e) => show(msg, "error", e.message));
    }
    if (running) pollTimer = setTimeout(refresh, POLL_MS);
    else if (settle > 0) {
      settle -= 1;
      pollTimer = setTimeout(refresh, POLL_MS);
    }
  }

  dryRun.addEventListener("click", () =>
    busy(dryRun, msg, async () => {
      const r = await post(`/api/campaigns/${cid}/dry-run`);
      show(msg, "info", r.message);
      await refresh();
    }, isRunning),
  );
  stop.addEventListener("click", () =>
    busy(stop, msg, async () => {
      const r = await post(`/api/campaigns/${cid}/stop`);
      show(msg, "warn", r.message);
      await refresh();
    }, () => !isRunning()),
  );
  convert.addEventListener("click", async () => {
    const approved = ((data.campaign.counts || {}).approved) || 0;
    const text =
      "このキャンペーンを「承認したものだけ送信」に切り替えます。作成・編集した文面と承認はそのまま引き継がれ、" +
      (approved ? `承認済みの ${approved} 件は「本送信を開始」で送信できます。` : "「6. 送信前承認」で承認した文面だけが送信されます。") +
      "切り替えた後でテスト用に戻すことはできません。よろしいですか？";
    if (!(await confirmDialog("送信前承認への切り替え", text, "切り替える"))) return;
    await busy(convert, msg, async () => {
      const r = await post(`/api/campaigns/${cid}/to-approval`, { confirm: true });
      show(msg, "ok", r.message);
      await refresh();
    }, isRunning);
  });
  execute.addEventListener("click", async () => {
    const c = data.campaign;
    const start = async (risk, text) => {
      const r = await post(`/api/campaigns/${cid}/execute`, { confirm_understood_risks: risk, confirm_text: text });
      show(msg, "ok", r.message);
      await refresh();
      return r;
    };
    if (c.mode === "auto") {
      await autoSendDialog({ title: "完全自動送信の開始", confirmLabel: "送信を開始する", submit: start });
      return;
    }
    const approved = (c.counts || {}).approved || 0;
    // Without approvals the server's refusal says what to do next.
    if (approved > 0 && !(await confirmDialog("本送信の開始", `承認済みの ${approved} 件を実際に送信します。送信したメールやフォームは取り消せません。よろしいですか？`, "送信を開始する"))) return;
    await busy(execute, msg, () => start(false, ""), isRunning);
  });
  window.addEventListener("voramo:emergency-stop", () => refresh(), { once: true });

  if (created) root.append(createdPanel(created));
  root.append(
    panel(
      "概要",
      head,
      h("div", { class: "row", style: "margin-top:12px" }, dryRun, convert, execute, stop, toApproval),
      executeNote,
      haltNote,
      msg,
    ),
    runBox,
    repliesBox,
    targets.element,
    runsBox,
  );
  await refresh();
}

export async function render(main, section) {
  leave();
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const id = Number(hashParams().get("id"));
  if (Number.isInteger(id) && id > 0) {
    await detailView(main, id);
    return;
  }
  const top = h("div");
  const rerender = async () => {
    const draft = draftCompanies();
    try {
      top.replaceChildren(draft ? await createPanel(draft, rerender) : startHint());
    } catch (e) {
      top.replaceChildren(h("div", { class: "alert error" }, e.message));
    }
  };
  main.append(top);
  await rerender();
  main.append(await listPanel());
}
