// 1. ダッシュボード: what happened and what is left today — the replies of the last 30 days with
// the ones waiting for the user, the figures as cards, the last 30 days by result and the split
// by channel as charts, today's remaining sends, the mode and the emergency stop, and the
// getting-started checklist above them.
import { get, post } from "../api.js";
import { h, panel, show, busy } from "../ui.js";
import { loadChart } from "../components/chart.js";
import { CHANNEL_LABELS, MODE_LABELS, REPLY_CLASS_LABELS, RESULT_LABELS, label } from "../components/labels.js";
import { percent, rateText, replyActions, replyLink, replyPill } from "../components/replies.js";
import { companyOpener } from "../components/company_detail.js";
import { formatTime, formatWhen, zoneLabel } from "../components/format.js";

// Colours per result, fixed so the legend reads the same every day.
const SERIES = [
  ["success", "#1b7f3b"],
  ["dry_run", "#7b8794"],
  ["review", "#d69e2e"],
  ["unknown", "#9a6700"],
  ["failed", "#b42318"],
  ["skipped", "#c3cad3"],
];

function card(id, title, value, note) {
  return h(
    "div",
    { class: "card", id: `card-${id}` },
    h("span", { class: "card-title" }, title),
    h("strong", { class: "card-value" }, String(value)),
    note ? h("span", { class: "muted small" }, note) : null,
  );
}

function statusPanel(d, settings) {
  const rate = settings.app.rate || {};
  const limit = Number.isFinite(Number(rate.daily_limit)) ? Number(rate.daily_limit) : d.remaining_today + d.sent_counts.day;
  const used = limit > 0 ? Math.min(100, Math.round((d.sent_counts.day / limit) * 100)) : 100;
  return panel(
    "本日の送信状況",
    h(
      "div",
      { class: "row status-row" },
      h("span", { class: `pill ${d.mode === "auto" ? "ng" : d.mode === "approval" ? "warn" : ""}`, id: "dash-mode" },
        "送信モード: " + label(MODE_LABELS, d.mode)),
      h("span", { class: `pill ${d.emergency_stop ? "ng" : "ok"}`, id: "dash-emergency" },
        d.emergency_stop ? "緊急停止中" : "緊急停止: 解除中"),
      d.mode === "auto"
        ? h("span", { class: `pill ${d.auto_send_enabled ? "warn" : ""}` }, d.auto_send_enabled ? "完全自動送信: 有効" : "完全自動送信: 未確認")
        : null,
    ),
    d.emergency_stop
      ? h("div", { class: "alert error" }, "緊急停止中です。システム設定で解除するまで、すべての実送信は止まっています。",
          h("a", { href: "#/settings" }, " システム設定を開く"))
      : null,
    bounceBox(d.bounces),
    h(
      "div",
      { class: "remaining", id: "dash-remaining" },
      h("div", { class: "row" }, h("strong", {}, d.sending_pause ? `いまは送信しません（残り ${d.remaining_today} 件）` : `本日あと ${d.remaining_today} 件送信できます`),
        h("span", { class: "muted" }, `（24時間の上限 ${limit} 件のうち ${d.sent_counts.day} 件送信済み・直近1時間 ${d.sent_counts.hour} 件）`)),
      d.sending_pause ? pauseNote(d.sending_pause) : null,
      h("div", { class: "meter" }, h("div", { class: "meter-fill", style: `width:${used}%` })),
    ),
  );
}

// The hard-bounce rate of the week; above the threshold real mail waits for the user's word.
function bounceBox(b) {
  if (!b) return null;
  const rateLine = h("div", { class: "row", id: "dash-bounces" },
    h("span", { class: `pill ${b.paused ? "ng" : b.above ? "warn" : "ok"}` }, `不達率（直近${b.window_days}日）: ${b.rate_text}`),
    h("span", { class: "muted" }, `メール ${b.sends} 通中 ${b.hard_bounces} 通が配送不能（目安 ${(b.threshold * 100).toFixed(0)}% 以下）`));
  if (!b.paused) return rateLine;
  const slot = h("div");
  const resume = h("button", { id: "bounce-resume" }, "宛先を見直したので再開する");
  resume.addEventListener("click", () =>
    busy(resume, slot, async () => {
      if (!window.confirm("不達の多い宛先（古いアドレス・配送先なしのドメイン）を見直しましたか？ メールの実送信を再開します。")) return;
      await post("/api/deliverability/bounces/resume", { confirm: true });
      box.replaceWith(bounceBox({ ...b, paused: false }));
    }),
  );
  const box = h("div", {}, rateLine, h("div", { class: "alert error", id: "dash-bounce-paused" }, b.message, h("div", { class: "row", style: "margin-top:8px" }, resume)), slot);
  return box;
}

// Outside working days and hours: why, and when sending starts again.
function pauseNote(p) {
  const reason = p.text.replace(/のため送信を停止しました$|のため送信しません$/, "");
  return h(
    "div",
    { class: "alert info", id: "dash-pause", dataset: { code: p.code } },
    `${reason}のため、いまは送信しません。`,
    p.resumes_at ? `次に送信できるのは ${formatWhen(p.resumes_at)} からです。` : "3週間以内に送信できる日時がありません。稼働日と稼働時間を見直してください。",
    " ",
    h("a", { href: "#/settings?tab=rules" }, "稼働日・稼働時間を確認"),
  );
}

// The getting-started checklist, ticked by the server from what is stored; once every step is
// done it folds away under its heading.
function firstSteps(gs) {
  if (!gs || !Array.isArray(gs.steps)) return null;
  const list = h(
    "ol",
    { class: "steps", id: "first-steps" },
    gs.steps.map((s) =>
      h(
        "li",
        { class: s.done ? "done" : "todo", id: `step-${s.key}`, dataset: { done: s.done ? "1" : "0" } },
        h("span", { class: "step-mark" }, s.done ? "✓" : "・"),
        h("span", { class: "step-text" }, h("strong", {}, s.title), h("span", { class: "muted small" }, s.detail),
          s.warning ? h("span", { class: "step-warning small", id: `step-${s.key}-warning` }, "⚠ ", s.warning) : null),
        h("a", { href: s.href }, s.done ? "開く" : s.link),
      ),
    ),
  );
  if (gs.done) {
    return h("details", { class: "panel", id: "getting-started" }, h("summary", {}, "はじめにすること（すべて完了）"), list);
  }
  return h(
    "section",
    { class: "panel", id: "getting-started" },
    h("h2", {}, "はじめにすること"),
    h("p", { class: "help" }, "上から順に進めると、最初の営業文の確認までたどり着けます。済んだ項目には自動で ✓ が付きます。"),
    list,
  );
}

function shortDate(iso) {
  const [, m, d] = iso.split("-");
  return `${Number(m)}/${Number(d)}`;
}

async function drawCharts(daily, d, barBox, pieBox, msg) {
  let Chart;
  try {
    Chart = await loadChart();
  } catch (e) {
    show(msg, "error", e.message);
    return [];
  }
  Chart.defaults.font.family = getComputedStyle(document.documentElement).fontFamily;
  Chart.defaults.animation = false;
  const bar = new Chart(barBox.querySelector("canvas"), {
    type: "bar",
    data: {
      labels: daily.days.map((x) => shortDate(x.date)),
      datasets: SERIES.map(([key, color]) => ({ label: RESULT_LABELS[key], data: daily.days.map((x) => x[key]), backgroundColor: color })),
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } },
      plugins: { legend: { position: "bottom" } },
    },
  });
  const totals = daily.days.reduce((a, x) => ({ email: a.email + x.email, form: a.form + x.form }), { email: 0, form: 0 });
  const charts = [bar];
  if (totals.email + totals.form === 0) {
    pieBox.replaceChildren(h("p", { class: "muted", id: "channel-empty" }, "この30日間の送信記録はまだありません。"));
  } else {
    charts.push(
      new Chart(pieBox.querySelector("canvas"), {
        type: "doughnut",
        data: {
          labels: ["メール", "フォーム"],
          datasets: [{ data: [totals.email, totals.form], backgroundColor: ["#1d5fbf", "#8fb3ea"] }],
        },
        options: { responsive: true, maintainAspectRatio: false, plugins: { legend: { position: "bottom" } } },
      }),
    );
  }
  return charts;
}

// Why nothing (or less) was sent today: skips and stopped runs of the day, by reason.
function reasonsPanel(d) {
  const rows = d.reasons_today || [];
  return panel(
    "本日送信しなかった理由",
    rows.length
      ? h(
          "table",
          { class: "data", id: "dash-reasons" },
          h("thead", {}, h("tr", {}, h("th", {}, "理由"), h("th", {}, "件数"), h("th", {}, ""))),
          h(
            "tbody",
            {},
            rows.map((r) =>
              h(
                "tr",
                {},
                h("td", {}, r.label),
                h("td", {}, String(r.count)),
                h("td", {}, h("a", { href: `#/history?reason_code=${encodeURIComponent(r.code)}` }, "履歴で見る")),
              ),
            ),
          ),
        )
      : h("p", { class: "muted", id: "dash-reasons-empty" }, `本日（${zoneLabel()}）は、スキップや停止の記録はありません。`),
  );
}

function excerpt(text, n = 60) {
  const t = String(text || "").replace(/\s+/g, " ").trim();
  return [...t].length > n ? [...t].slice(0, n).join("") + "…" : t;
}

// The answers waiting for the user: interested ones not yet marked 対応済み, and the ones the
// rules could not settle (要確認), oldest first.
function todoTable(todo, redraw) {
  if (!todo.length) return h("p", { class: "muted", id: "reply-todo-empty" }, "対応待ちの返信はありません。");
  return h(
    "table",
    { class: "data", id: "reply-todo" },
    h("thead", {}, h("tr", {}, ["受信日時", "企業", "分類", "内容", "Message-ID", "操作"].map((t) => h("th", {}, t)))),
    h(
      "tbody",
      {},
      todo.map((r) =>
        h(
          "tr",
          { dataset: { id: r.id, replyClass: r.reply_class } },
          h("td", { class: "nowrap" }, formatTime(r.mail_date || r.at)),
          h("td", {}, r.company_name || r.sender || "—", r.company_id ? [" ", companyOpener({ id: r.company_id }, redraw)] : null,
            h("div", { class: "muted small" }, r.sender || "")),
          h("td", { class: "nowrap" }, replyPill(r)),
          h("td", { class: "small", title: r.body || "" }, excerpt(r.body || r.subject)),
          h("td", { class: "small" }, r.message_id ? h("code", { class: "clip", title: r.message_id }, r.message_id) : "—"),
          h("td", {}, h("div", { class: "row" }, replyLink(r), replyActions(r, redraw))),
        ),
      ),
    ),
  );
}

function repliesPanel(o, redraw) {
  const rate = o.rate;
  const by = rate.by_class || {};
  return panel(
    `返信（直近${rate.days}日）`,
    h(
      "div",
      { class: "cards", id: "reply-cards" },
      card("reply-rate", "返信率", rate.sent ? percent(rate.rate) : "—", rate.sent ? `送信 ${rate.sent} 件中 ${rate.replied} 件` : "送信の記録なし"),
      ["interested", "not_interested", "opt_out", "out_of_office", "bounce"].map((k) => card(`reply-${k}`, REPLY_CLASS_LABELS[k], by[k] || 0)),
    ),
    rate.by_channel && rate.by_channel.length
      ? h("p", { class: "muted small", id: "reply-by-channel" }, rate.by_channel.map((c) => `${label(CHANNEL_LABELS, c.channel)}: ${rateText(c.sent, c.replied, c.rate)}`).join("　"))
      : null,
    h("h3", {}, `対応待ちの返信（${o.todo.length} 件）`),
    h("p", { class: "help" }, "関心ありの返信と、配信停止の申し出か判断できなかった返信（要確認）です。返信したら「対応済みにする」を押してください。"),
    todoTable(o.todo, redraw),
  );
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const msg = h("div");
  main.append(msg);
  let d, daily, settings, gs, replies;
  try {
    [d, daily, settings, gs, replies] = await Promise.all([
      get("/api/dashboard"),
      get("/api/dashboard/daily?days=30"),
      get("/api/settings"),
      get("/api/getting-started").catch(() => null),
      get("/api/replies/overview?days=30"),
    ]);
  } catch (e) {
    show(msg, "error", e.message);
    return;
  }
  const steps = firstSteps(gs);
  if (steps) main.append(steps);
  main.append(statusPanel(d, settings));
  const repliesBox = h("div", { id: "dash-replies" });
  const redrawReplies = async () => {
    try {
      repliesBox.replaceChildren(repliesPanel(await get("/api/replies/overview?days=30"), redrawReplies));
    } catch (e) {
      show(msg, "error", e.message);
    }
  };
  repliesBox.replaceChildren(repliesPanel(replies, redrawReplies));
  main.append(repliesBox);
  main.append(reasonsPanel(d));
  main.append(
    panel(
      "集計",
      h(
        "div",
        { class: "cards", id: "dash-cards" },
        card("companies", "登録企業", d.companies),
        card("planned", "送信予定", d.planned, "キャンペーンの未送信分"),
        card("success", "送信成功", d.success),
        card("failed", "失敗", d.failed),
        card("review", "要確認", d.review),
        card("unknown", "結果不明", d.unknown),
        card("dry_run", "テスト（dry_run）", d.dry_run),
        card("email", "メール", d.email, "すべての記録"),
        card("form", "フォーム", d.form, "すべての記録"),
        card("suppression", "配信停止リスト", d.suppression),
      ),
    ),
  );
  const barBox = h("div", { class: "chart-box", id: "chart-daily" }, h("canvas", { "aria-label": "直近30日の結果別件数" }));
  const pieBox = h("div", { class: "chart-box small-chart", id: "chart-channel" }, h("canvas", { "aria-label": "経路別の件数" }));
  main.append(
    h(
      "div",
      { class: "chart-grid" },
      panel(`直近30日の送信結果（${zoneLabel()}の日別）`, barBox),
      panel("経路別（直近30日）", pieBox),
    ),
    h("p", { class: "muted small" }, "詳しい記録は ", h("a", { href: "#/history" }, "送信履歴"), " で確認できます。"),
  );
  await drawCharts(daily, d, barBox, pieBox, msg);
}
