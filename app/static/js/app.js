// The single-page shell: the numbered sections, the hash router, the mode badge and the
// emergency stop that is within reach on every screen while anything is sending.
import { get, post } from "./api.js";
import { h, toast } from "./ui.js";
import { MODE_LABELS } from "./components/labels.js";
import { setZone } from "./components/format.js";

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

async function route() {
  if (current && typeof current.leave === "function") current.leave();
  current = null;
  const id = (location.hash.replace(/^#\/?/, "").split("?")[0] || "dashboard").trim();
  const section = SECTIONS.find((s) => s.id === id) || SECTIONS[0];
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("active", a.dataset.section === section.id);
  const main = document.getElementById("main");
  main.replaceChildren(h("p", { class: "muted" }, "読み込み中…"));
  document.title = `${section.num}. ${section.title} - Voramo`;
  try {
    const mod = await section.load();
    current = mod;
    main.replaceChildren();
    await mod.render(main, section);
  } catch (e) {
    main.replaceChildren(h("div", { class: "alert error" }, "画面を表示できませんでした: " + e.message));
  }
}

buildNav();
const stopBtn = document.getElementById("emergency-stop");
stopBtn.addEventListener("click", () => pullEmergencyStop(stopBtn));
window.addEventListener("hashchange", route);
window.addEventListener("voramo:mode-changed", () => refreshModeBadge());
// Times are drawn in the settings' zone: learn it before the first screen.
refreshModeBadge().then(() => {
  route();
  scheduleEmergencyPoll();
});
