// Panels of the settings screen about records: the audit trail (newest first, in pages) and
// the database backup.
import { get, post } from "../api.js";
import { h, panel, show, busy, openPath, canOpenPaths } from "../ui.js";
import { pager } from "./pager.js";
import { formatTimeSeconds } from "./format.js";

const PAGE_SIZE = 50;

// How a record names who did it: a desktop user ("user@host") with the display name they chose
// in their sender profile, or "local-user" in records from before the desktop user was kept.
// `who` is what loadUsers returned: this desktop's user and the display names.
export function userLabel(user, who) {
  if (!user) return "—";
  if (user === "local-user") return "利用者（以前の記録）";
  const name = who && who.names ? who.names[user] : "";
  const here = who && user === who.current;
  if (name) return here ? `${name}（${user}・このパソコン）` : `${name}（${user}）`;
  return here ? `${user}（このパソコン）` : user;
}

// Fills a select with every desktop user the records name, keeping its choice; returns who is
// at this desktop and the display names, for userLabel.
export async function loadUsers(select) {
  const { current, users, names } = await get("/api/desktop-users");
  const who = { current, names: names || {} };
  const keep = select.value;
  select.replaceChildren(h("option", { value: "" }, "すべて"), ...users.map((u) => h("option", { value: u }, userLabel(u, who))));
  select.value = users.includes(keep) ? keep : "";
  return who;
}

function formatSize(bytes) {
  if (bytes >= 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} バイト`;
}

export function backupPanel() {
  const msg = h("div", { id: "backup-result" });
  const btn = h("button", { class: "primary", id: "backup-start" }, "今すぐバックアップ");
  btn.addEventListener("click", () =>
    busy(btn, msg, async () => {
      const r = await post("/api/backup");
      const dir = r.path.replace(/[\\/][^\\/]*$/, "");
      const open = canOpenPaths() ? h("button", { class: "small", id: "backup-open" }, "フォルダを開く") : null;
      if (open) open.addEventListener("click", () => openPath(dir));
      msg.replaceChildren(
        h(
          "div",
          { class: "alert ok" },
          h("div", {}, "バックアップを作成しました。"),
          h("div", {}, "保存先: ", h("code", { id: "backup-path" }, r.path)),
          h("div", {}, "大きさ: ", h("span", { id: "backup-size" }, formatSize(r.size))),
          open,
        ),
      );
    }),
  );
  return panel(
    "データベースのバックアップ",
    h("p", { class: "help" }, "送信中でも、その時点の内容をそのまま写したバックアップをデータベースと同じフォルダに作成します。"),
    h("div", { class: "row" }, btn),
    msg,
  );
}

export function auditPanel() {
  const box = h("div", { id: "audit-list" });
  const msg = h("div");
  const actorSel = h("select", { id: "audit-actor" }, h("option", { value: "" }, "すべて"));
  let offset = 0;
  let who = null;

  async function load() {
    const actor = actorSel.value ? `&actor=${encodeURIComponent(actorSel.value)}` : "";
    const page = await get(`/api/audit-logs?limit=${PAGE_SIZE}&offset=${offset}${actor}`);
    if (!page.total) {
      box.replaceChildren(h("p", { class: "muted", id: "audit-empty" }, "監査ログはまだありません。"));
      return;
    }
    box.replaceChildren(
      h(
        "table",
        { class: "data", id: "audit-table" },
        h("thead", {}, h("tr", {}, ["日時（日本時間）", "操作", "実行者", "内容"].map((t) => h("th", {}, t)))),
        h(
          "tbody",
          {},
          page.logs.map((l) =>
            h(
              "tr",
              {},
              h("td", { class: "nowrap" }, formatTimeSeconds(l.at)),
              h("td", { class: "nowrap" }, h("code", {}, l.action || "—")),
              h("td", { class: "nowrap" }, userLabel(l.actor, who)),
              h("td", { class: "small" }, l.detail || ""),
            ),
          ),
        ),
      ),
      pager({
        offset,
        limit: PAGE_SIZE,
        total: page.total,
        id: "audit-pager",
        onPage: (o) => {
          offset = o;
          load().catch((e) => show(msg, "error", e.message));
        },
      }),
    );
  }

  const reload = h("button", { class: "small", id: "audit-reload" }, "最新を表示");
  reload.addEventListener("click", () =>
    busy(reload, msg, async () => {
      offset = 0;
      await load();
    }),
  );
  actorSel.addEventListener("change", () => {
    offset = 0;
    load().catch((e) => show(msg, "error", e.message));
  });
  loadUsers(actorSel)
    .then((w) => {
      who = w;
      return load();
    })
    .catch((e) => show(msg, "error", e.message));
  return panel(
    "監査ログ",
    h(
      "div",
      { class: "row" },
      h("p", { class: "help", style: "flex:1" }, "設定の変更や送信などの操作が新しい順に並びます。"),
      h("label", { class: "nowrap" }, "実行者 ", actorSel),
      reload,
    ),
    msg,
    box,
  );
}
