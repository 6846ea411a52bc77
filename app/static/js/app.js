// The single-page shell: the numbered sections, the hash router and the mode badge.
import { get } from "./api.js";
import { h } from "./ui.js";

// Each section module exports `title` and `render(main)`; sections not built yet say so.
const SECTIONS = [
  { id: "dashboard", num: 1, title: "ダッシュボード", load: () => import("./sections/dashboard.js") },
  { id: "search", num: 2, title: "企業検索", load: () => import("./sections/search.js") },
  { id: "companies", num: 3, title: "企業リスト", load: () => import("./sections/companies.js") },
  { id: "profile", num: 4, title: "営業文生成設定", load: () => import("./sections/profile.js") },
  { id: "campaigns", num: 5, title: "キャンペーン", load: () => import("./sections/placeholder.js") },
  { id: "approval", num: 6, title: "送信前承認", load: () => import("./sections/placeholder.js") },
  { id: "direct", num: 7, title: "個別送信", load: () => import("./sections/direct.js") },
  { id: "history", num: 8, title: "送信履歴", load: () => import("./sections/history.js") },
  { id: "suppression", num: 9, title: "配信停止リスト", load: () => import("./sections/suppression.js") },
  { id: "settings", num: 10, title: "システム設定", load: () => import("./sections/settings.js") },
];

const MODE_LABELS = { dry_run: "テスト（dry_run）", approval: "承認後に送信（approval）", auto: "完全自動（auto）" };

export async function refreshModeBadge() {
  const badge = document.getElementById("mode-badge");
  try {
    const s = await get("/api/settings");
    const mode = s.app.mode;
    badge.textContent = "送信モード: " + (MODE_LABELS[mode] || mode);
    badge.className = "badge " + mode;
  } catch {
    badge.textContent = "サーバに接続できません";
    badge.className = "badge auto";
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

async function route() {
  const id = (location.hash.replace(/^#\/?/, "").split("?")[0] || "dashboard").trim();
  const section = SECTIONS.find((s) => s.id === id) || SECTIONS[0];
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("active", a.dataset.section === section.id);
  const main = document.getElementById("main");
  main.replaceChildren(h("p", { class: "muted" }, "読み込み中…"));
  document.title = `${section.num}. ${section.title} - Voramo`;
  try {
    const mod = await section.load();
    main.replaceChildren();
    await mod.render(main, section);
  } catch (e) {
    main.replaceChildren(h("div", { class: "alert error" }, "画面を表示できませんでした: " + e.message));
  }
}

buildNav();
window.addEventListener("hashchange", route);
route();
refreshModeBadge();
