// 10. システム設定: sending mode and fully automatic sending, limits and working time, folders.
// The screen is split into tabs (#/settings?tab=KEY, so other screens link straight to a
// panel); each tab is a list of panels, each panel a function (ctx) -> element, where ctx holds
// the answer of GET /api/settings and reload() to draw the tab again.
import { get, put, post } from "../api.js";
import { h, panel, field, show, busy, toast, openPath, canOpenPaths } from "../ui.js";
import { browserPanel } from "../panels/browser_panel.js";
import { smtpPanel } from "../panels/smtp_panel.js";
import { senderDomainPanel } from "../panels/sender_domain_panel.js";
import { mailboxPanel, autoresponderPanel } from "../panels/inbox_panel.js";
import { connectionsPanel } from "../panels/connections_panel.js";
import { calendarPanel } from "../panels/calendar_panel.js";
import { autoSendDialog, confirmDialog } from "../components/dialogs.js";
import { auditPanel, backupPanel } from "../components/records_panels.js";

const DAYS = ["月", "火", "水", "木", "金", "土", "日"];

function modePanel(ctx) {
  const app = ctx.settings.app;
  const msg = h("div");
  const select = h(
    "select",
    { id: "mode-select" },
    h("option", { value: "dry_run" }, "テスト送信のみ（実際には送信しない）"),
    h("option", { value: "approval" }, "承認したものだけ送信"),
    h("option", { value: "auto" }, "完全自動送信"),
  );
  select.value = app.mode;
  const save = h("button", { class: "primary", id: "mode-save" }, "モードを保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      try {
        await put("/api/settings", { settings: { mode: select.value } });
      } catch (e) {
        // The refused mode was not stored: show the one that still applies.
        select.value = app.mode;
        throw e;
      }
      toast("ok", "送信モードを保存しました");
      await ctx.reload();
    }),
  );

  const enabled = Boolean(app.auto_send_enabled);
  const status = h(
    "p",
    { id: "auto-status" },
    "完全自動送信: ",
    h("span", { class: `pill ${enabled ? "ng" : "ok"}` }, enabled ? "有効" : "無効"),
  );
  const enableBtn = h("button", { class: "danger", id: "auto-enable-open" }, "完全自動送信を有効化…");
  const disableBtn = h("button", { id: "auto-disable" }, "完全自動送信を無効化");
  enableBtn.disabled = enabled;
  disableBtn.disabled = !enabled;
  enableBtn.addEventListener("click", () => openAutoDialog(ctx));
  disableBtn.addEventListener("click", () =>
    busy(disableBtn, msg, async () => {
      const r = await post("/api/settings/disable-auto-send");
      toast("ok", `完全自動送信を無効にしました（送信モード: ${r.mode}）`);
      await ctx.reload();
    }),
  );
  return panel(
    "送信モード",
    h("p", { class: "help" }, "「テスト送信のみ」では一切送信しません。「承認したものだけ送信」では承認した宛先だけを送信します。「完全自動送信」は確認の上で有効化した場合のみ選べます。"),
    h("div", { class: "row" }, field("送信モード", select), save),
    h("p", { class: "muted small", id: "mode-codes" }, "設定ファイル・API での名前: テスト送信のみ = dry_run ／ 承認したものだけ送信 = approval ／ 完全自動送信 = auto"),
    status,
    h("div", { class: "row" }, enableBtn, disableBtn),
    msg,
  );
}

function openAutoDialog(ctx) {
  return autoSendDialog({
    title: "完全自動送信の有効化",
    confirmLabel: "有効化する",
    submit: async (risk, text) => {
      await post("/api/settings/enable-auto-send", { confirm_understood_risks: risk, confirm_text: text });
      toast("ok", "完全自動送信を有効にしました");
      await ctx.reload();
    },
  });
}

// The emergency stop is pulled from the top bar of any screen; it is cleared only here.
function emergencyPanel() {
  const body = h("div", { id: "emergency-panel" }, h("p", { class: "muted" }, "読み込み中…"));
  const msg = h("div");
  async function draw() {
    let state;
    try {
      state = await get("/api/emergency-stop");
    } catch (e) {
      body.replaceChildren(h("div", { class: "alert error" }, e.message));
      return;
    }
    if (!state.emergency_stop) {
      body.replaceChildren(h("p", { id: "emergency-state" }, "緊急停止: ", h("span", { class: "pill ok" }, "解除済み"), " 通常どおりテスト実行・本送信を開始できます。"));
      return;
    }
    const clear = h("button", { class: "primary", id: "emergency-clear" }, "緊急停止を解除");
    clear.addEventListener("click", () =>
      busy(clear, msg, async () => {
        await post("/api/emergency-stop/clear");
        toast("ok", "緊急停止を解除しました。キャンペーンは自動では再開しません。");
        window.dispatchEvent(new Event("voramo:mode-changed"));
        await draw();
      }),
    );
    body.replaceChildren(
      h(
        "div",
        { class: "alert error", id: "emergency-state" },
        "緊急停止中です。すべての送信を止め、テスト実行と本送信の開始を禁止しています。原因を確認してから解除してください。",
      ),
      h("div", { class: "row" }, clear),
    );
  }
  draw();
  window.addEventListener("voramo:emergency-stop", draw, { once: true });
  return panel("緊急停止", body, msg);
}

// "9時〜18時", or "22時〜翌6時" for a window across midnight.
function hoursText([start, end]) {
  return start > end ? `${start}時〜翌${end}時（夜をまたぐ）` : `${start}時〜${end}時`;
}

function numberInput(id, value, min, max) {
  return h("input", { type: "number", id, value: value ?? "", min, max, step: 1 });
}

function ratePanel(ctx) {
  const app = ctx.settings.app;
  const rate = Object.assign(
    { daily_limit: 50, hourly_limit: 10, interval_seconds: 60, random_wait_seconds: 30, working_days: [0, 1, 2, 3, 4], working_hours: [9, 18], max_retries: 2, max_consecutive_failures: 5, per_domain_daily: 1 },
    app.rate || {},
  );
  const inputs = {
    daily_limit: numberInput("rate-daily_limit", rate.daily_limit, 0),
    hourly_limit: numberInput("rate-hourly_limit", rate.hourly_limit, 0),
    interval_seconds: numberInput("rate-interval_seconds", rate.interval_seconds, 0),
    random_wait_seconds: numberInput("rate-random_wait_seconds", rate.random_wait_seconds, 0),
    max_retries: numberInput("rate-max_retries", rate.max_retries, 0),
    max_consecutive_failures: numberInput("rate-max_consecutive_failures", rate.max_consecutive_failures, 1),
    per_domain_daily: numberInput("rate-per_domain_daily", rate.per_domain_daily, 0),
  };
  const days = DAYS.map((d, i) => {
    const cb = h("input", { type: "checkbox", value: i, id: `rate-day-${i}` });
    cb.checked = (rate.working_days || []).includes(i);
    return { cb, label: h("label", {}, cb, d) };
  });
  const hours = Array.isArray(rate.working_hours) ? rate.working_hours : [9, 18];
  const start = numberInput("rate-hour-start", hours[0], 0, 23);
  const end = numberInput("rate-hour-end", hours[1], 0, 24);
  const dedupe = numberInput("dedupe-days", app.dedupe_days, 0);
  const formMax = numberInput("form-max-chars", app.form_max_chars, 50);
  const msg = h("div");
  const daysBox = h("div", { class: "days", id: "rate-days" }, days.map((d) => d.label));
  const hoursBox = h("div", { class: "row", style: "margin-top:8px", id: "rate-hours" });
  // Where the server's refusal of each member is shown.
  const places = { ...inputs, dedupe_days: dedupe, form_max_chars: formMax, working_days: daysBox, working_hours: hoursBox };
  const clearErrors = () => root.querySelectorAll(".field-error").forEach((x) => x.remove());
  const save = h("button", { class: "primary", id: "rate-save" }, "上限と稼働時間を保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      clearErrors();
      const whole = (el) => {
        if (el.value === "" || !Number.isInteger(Number(el.value))) throw new Error(`${el.closest("label").firstChild.textContent} は整数で入力してください`);
        return Number(el.value);
      };
      const values = {};
      for (const [k, el] of Object.entries(inputs)) values[k] = whole(el);
      values.working_days = days.filter((d) => d.cb.checked).map((d) => Number(d.cb.value));
      values.working_hours = [whole(start), whole(end)];
      // A start after the end is a window across midnight: said, and confirmed, never silent.
      // Hours out of range are the server's to refuse beside the field; only a real window is asked about.
      const [hs, he] = values.working_hours;
      const overnight = Number.isInteger(hs) && Number.isInteger(he) && hs >= 0 && hs <= 23 && he >= 0 && he <= 24 && hs > he;
      if (overnight && !(await confirmDialog("稼働時間の確認", `稼働時間を ${hoursText(values.working_hours)} にします。開始が終了より遅いため、夜をまたいで送信する設定になります。よろしいですか？（9時〜18時のつもりなら「いいえ」を押して数字を入れ替えてください）`, "夜をまたぐ設定にする"))) {
        show(msg, "info", "保存していません。稼働開始と稼働終了を確かめてください。");
        return;
      }
      try {
        await put("/api/settings", { settings: { rate: values, dedupe_days: whole(dedupe), form_max_chars: whole(formMax) } });
      } catch (e) {
        if (e.status !== 422 || !Array.isArray(e.detail)) throw e;
        for (const f of e.detail) {
          const key = Array.isArray(f.loc) ? f.loc[f.loc.length - 1] : "";
          const place = places[key];
          const note = h("small", { class: "field-error", dataset: { field: key } }, f.msg);
          if (place && place.closest("label")) place.closest("label").append(note);
          else if (place) place.after(note);
        }
        throw new Error("保存できませんでした。赤字の項目を直してください。");
      }
      show(msg, "ok", `保存しました（稼働時間: ${hoursText(values.working_hours)}）`);
    }),
  );
  const label = (text, el) => field(text, el);
  hoursBox.append(label("稼働開始（時）", start), label("稼働終了（時）", end));
  const root = panel(
    "送信上限と稼働時間",
    h("p", { class: "help" }, "実際の送信だけが上限に数えられます（dry_run は数えません）。稼働日・稼働時間は「営業カレンダー」のタイムゾーン（既定は日本時間）で判定します。同一ドメインへの上限は、同じ会社のドメイン（www. や mail. の違いは同じとみなします）への24時間の送信数です。"),
    h(
      "div",
      { class: "grid" },
      label("1日の上限（件）", inputs.daily_limit),
      label("1時間の上限（件）", inputs.hourly_limit),
      label("送信間隔（秒）", inputs.interval_seconds),
      label("ランダム待機の最大（秒）", inputs.random_wait_seconds),
      label("再試行回数", inputs.max_retries),
      label("連続失敗で自動停止（回）", inputs.max_consecutive_failures),
      label("同一ドメインへの1日の上限（件）", inputs.per_domain_daily),
      label("重複送信とみなす期間（日）", dedupe),
      label("フォーム本文の最大文字数", formMax),
    ),
    h("p", {}, "稼働日"),
    daysBox,
    hoursBox,
    h("div", { class: "row", style: "margin-top:12px" }, save),
    msg,
  );
  return root;
}

function pathsPanel(ctx) {
  const s = ctx.settings;
  const rows = [
    ["ログフォルダ", s.log_dir],
    ["証跡フォルダ（フォーム送信のスクリーンショット）", s.evidence_dir],
    ["データフォルダ", s.data_dir],
  ];
  return panel(
    "保存先",
    h(
      "dl",
      { class: "kv", id: "paths" },
      rows.flatMap(([label, path]) => [
        h("dt", {}, label),
        h(
          "dd",
          { class: "row" },
          h("code", {}, path),
          canOpenPaths()
            ? h("button", { onclick: async () => { if (!(await openPath(path))) toast("error", "フォルダを開けませんでした"); } }, "開く")
            : null,
        ),
      ]),
    ),
    h("p", { class: "help" }, h("a", { href: "/api/docs", target: "_blank" }, "API ドキュメント（/api/docs）")),
  );
}

// The tabs of this screen and their panels, in order. Other features add theirs here.
export const TABS = [
  { key: "rules", title: "送信ルール", panels: [emergencyPanel, modePanel, ratePanel, calendarPanel] },
  { key: "connections", title: "接続設定", panels: [connectionsPanel, smtpPanel, senderDomainPanel] },
  { key: "inbox", title: "受信メール", panels: [mailboxPanel, autoresponderPanel] },
  { key: "browser", title: "ブラウザ", panels: [browserPanel] },
  { key: "records", title: "記録と監査", panels: [pathsPanel, backupPanel, auditPanel] },
];
export const PANELS = TABS.flatMap((t) => t.panels);

function tabOf(hash) {
  const key = new URLSearchParams(hash.split("?")[1] || "").get("tab");
  return TABS.find((t) => t.key === key) || TABS[0];
}

export async function render(main, section) {
  const title = h("h1", {}, `${section.num}. ${section.title}`);
  const body = h("div", { id: "settings-tab-body", role: "tabpanel" });
  let tab = tabOf(location.hash);
  const buttons = TABS.map((t) =>
    h("button", { type: "button", role: "tab", class: "tab", id: `settings-tab-${t.key}`, dataset: { tab: t.key }, onclick: () => choose(t) }, t.title),
  );
  const bar = h("div", { class: "tabs", role: "tablist", id: "settings-tabs" }, buttons);
  main.append(title, bar, body);
  const ctx = {
    settings: null,
    async reload() {
      ctx.settings = await get("/api/settings");
      body.replaceChildren(...tab.panels.map((p) => p(ctx)));
      window.dispatchEvent(new Event("voramo:mode-changed"));
    },
  };
  const mark = () => {
    for (const b of buttons) {
      const on = b.dataset.tab === tab.key;
      b.classList.toggle("active", on);
      b.setAttribute("aria-selected", on ? "true" : "false");
    }
    document.title = `${section.num}. ${section.title}（${tab.title}） - Voramo`;
  };
  // The address names the tab, so a link or a reload lands here; the screen is not built anew.
  async function choose(t) {
    if (t === tab) return;
    tab = t;
    history.replaceState(null, "", `#/settings?tab=${t.key}`);
    mark();
    body.replaceChildren(h("p", { class: "muted" }, "読み込み中…"));
    try {
      await ctx.reload();
    } catch (e) {
      body.replaceChildren(h("div", { class: "alert error" }, e.message));
    }
  }
  mark();
  try {
    await ctx.reload();
  } catch (e) {
    body.replaceChildren(h("div", { class: "alert error" }, e.message));
  }
}
