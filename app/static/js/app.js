// The single-page shell: the numbered sections, the hash router, the mode badge, the last
// mailbox check and the emergency stop that is within reach on every screen while anything is
// sending.
import { get, post } from "./api.js";
import { h, toast } from "./ui.js";
import { MODE_LABELS } from "./components/labels.js";
import { formatTime, setZone } from "./components/format.js";
import { clearGuards, leaveQuestion, unsavedCount } from "./components/leave_guard.js";
import { confirmDialog } from "./components/dialogs.js";

// Each section module exports `title` and `render(main)`; sections not built yet say so.
const SECTIONS = [
  { id: "dashboard", num: 1, title: "ダッシュボード", load: () => import("./sections/dashboard.js") },
  { id: "search", num: 2, title: "企業検索", load: () => import("./sections/search.js") },
  { id: "companies", num: 3, title: "企業リスト", load: () => import("./sections/companies.js") },
  { id: "profile", num: 4, title: "営業文生成設定", load: () => import("./sections/profile.js") },
  { id: "campaigns", num: 5, title: "キャンペーン", load: () => import("./sections/campaigns.js") },
  { id: "approval", num: 6, title: "送信前承認", load: () => import("./sections/approval.js") },
  { id: "direct", num: 7, title: "個別送信", load: () => import("./sections/direct.js") },
  { id: "history", num: 8, title: "送信履歴", load: () => import("./sections/history.js") },
  { id: "suppression", num: 9, title: "配信停止リスト", load: () => import("./sections/suppression.js") },
  { id: "settings", num: 10, title: "システム設定", load: () => import("./sections/settings.js") },
];

const EMERGENCY_POLL_MS = 2000;
let emergencyTimer = null;

let lastEmergency = null;

function showRunning(emergency) {
  const running = emergency && Array.isArray(emergency.running) ? emergency.running : [];
  const stopBtn = document.getElementById("emergency-stop");
  stopBtn.hidden = running.length === 0;
  stopBtn.title = running.length ? "実行中: " + running.map((r) => r.name).join("、") : "";
}

// The badge names the sending mode, or that the emergency stop is set; the stop button shows
// while any campaign runs. Screens that change either say so with the event "voramo:mode-changed".
async function refreshModeBadge() {
  const badge = document.getElementById("mode-badge");
  const [settings, emergency] = await Promise.all([
    get("/api/settings").catch(() => null),
    get("/api/emergency-stop").catch(() => null),
  ]);
  lastEmergency = emergency ? Boolean(emergency.emergency_stop) : null;
  if (settings) setZone(settings.app.timezone);
  if (lastEmergency) {
    badge.replaceChildren(h("a", { href: "#/settings", title: "システム設定で解除できます" }, "緊急停止中"));
    badge.className = "badge emergency";
  } else if (settings) {
    const mode = settings.app.mode;
    // The code stays in small print: it is the name the settings file and the API use.
    badge.replaceChildren("送信モード: " + (MODE_LABELS[mode] || mode), h("small", { class: "code" }, ` ${mode}`));
    badge.className = "badge " + mode;
  } else {
    badge.textContent = "サーバに接続できません";
    badge.className = "badge auto";
  }
  showRunning(emergency);
}

// Only the small emergency answer is asked every time; the badge is redrawn when it changed.
function scheduleEmergencyPoll() {
  clearTimeout(emergencyTimer);
  emergencyTimer = setTimeout(async () => {
    const emergency = await get("/api/emergency-stop").catch(() => null);
    if (emergency && Boolean(emergency.emergency_stop) !== lastEmergency) await refreshModeBadge();
    else showRunning(emergency);
    scheduleEmergencyPoll();
  }, EMERGENCY_POLL_MS);
}

async function pullEmergencyStop(button) {
  button.disabled = true;
  try {
    const r = await post("/api/emergency-stop");
    toast("error", r.message, 8000);
  } catch (e) {
    toast("error", e.message, 8000);
  } finally {
    button.disabled = false;
    await refreshModeBadge();
    window.dispatchEvent(new Event("voramo:emergency-stop"));
  }
}

const INBOX_POLL_MS = 60000;
let inboxTimer = null;

// The last reply check, whoever started it; a failure is announced once per run of failures
// (a wrong password is not repeated every ten minutes), and not at all when the user saw it
// on the screen where they started the check (`seen`).
async function refreshInboxBadge(seen = false) {
  clearTimeout(inboxTimer);
  inboxTimer = setTimeout(refreshInboxBadge, INBOX_POLL_MS);
  const badge = document.getElementById("inbox-badge");
  const st = await get("/api/inbox/status").catch(() => null);
  if (!st || !st.mailbox.configured) {
    badge.hidden = true;
    return;
  }
  const p = st.periodic;
  badge.hidden = false;
  badge.classList.toggle("error", Boolean(p.last_error));
  let text;
  if (p.running) text = "返信を確認中…";
  else if (p.last_error) text = p.paused ? "返信確認: ログインできません" : "返信確認: 失敗";
  else if (p.last_at) text = `返信確認 ${formatTime(p.last_at).slice(-5)}${p.last_summary ? `（${p.last_summary.split("・")[0]}）` : ""}`;
  else text = p.enabled ? "返信確認: 起動後まもなく確認します" : "返信確認: 定期確認は停止中";
  badge.replaceChildren(h("a", { href: "#/settings?tab=inbox", title: p.last_error || p.last_summary || "受信メールの設定と確認はシステム設定にあります" }, text));
  if (p.last_error && p.error_since && sessionStorage.getItem("voramo.inbox.error_since") !== p.error_since) {
    sessionStorage.setItem("voramo.inbox.error_since", p.error_since);
    if (!seen) toast("error", `受信メールの確認に失敗しました: ${p.last_error}`, 10000);
  }
}

function buildNav() {
  const nav = document.getElementById("nav");
  nav.replaceChildren(
    ...SECTIONS.map((s) =>
      h("a", { href: `#/${s.id}`, id: `nav-${s.id}`, dataset: { section: s.id } }, h("span", { class: "num" }, `${s.num}.`), s.title),
    ),
  );
}

// The section on screen; a module may export leave() to stop its timers when it goes.
let current = null;
// Set while the address is put back after the user chose to stay with unsaved edits.
let restoring = false;

// Unsaved edits are asked about before the screen goes; staying puts the old address back.
async function mayLeave(event) {
  const n = unsavedCount();
  if (!n) return true;
  if (await confirmDialog("保存していない編集", leaveQuestion(n), "移動する（編集を捨てる）", { id: "leave-dialog" })) return true;
  const back = event && event.oldURL ? new URL(event.oldURL).hash : "";
  restoring = true;
  location.hash = back || "#/dashboard";
  return false;
}

// Counts the navigations: a screen still loading when the user went on is never drawn.
let routeSeq = 0;

async function route(event) {
  if (restoring) {
    restoring = false;
    return;
  }
  const token = ++routeSeq;
  if (!(await mayLeave(event))) return;
  if (token !== routeSeq) return;
  clearGuards();
  if (current && typeof current.leave === "function") current.leave();
  current = null;
  const id = (location.hash.replace(/^#\/?/, "").split("?")[0] || "dashboard").trim();
  const section = SECTIONS.find((s) => s.id === id) || SECTIONS[0];
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("active", a.dataset.section === section.id);
  const main = document.getElementById("main");
  main.replaceChildren(h("p", { class: "muted" }, "読み込み中…"));
  document.title = `${section.num}. ${section.title} - Voramo`;
  // Each screen draws into a box of its own: one the user already left writes nowhere visible.
  const view = h("div", { class: "view" });
  try {
    const mod = await section.load();
    if (token !== routeSeq) return;
    current = mod;
    main.replaceChildren(view);
    await mod.render(view, section);
  } catch (e) {
    if (token === routeSeq) main.replaceChildren(h("div", { class: "alert error" }, "画面を表示できませんでした: " + e.message));
  }
}

buildNav();
const stopBtn = document.getElementById("emergency-stop");
stopBtn.addEventListener("click", () => pullEmergencyStop(stopBtn));
window.addEventListener("hashchange", route);
// Closing the window or the tab with unsaved edits: the browser (or the desktop window) asks.
window.addEventListener("beforeunload", (e) => {
  if (!unsavedCount()) return;
  e.preventDefault();
  e.returnValue = "";
});
window.addEventListener("voramo:mode-changed", () => refreshModeBadge());
window.addEventListener("voramo:inbox-checked", () => refreshInboxBadge(true));
// Times are drawn in the settings' zone: learn it before the first screen.
refreshModeBadge().then(() => {
  route();
  scheduleEmergencyPoll();
  refreshInboxBadge();
});
