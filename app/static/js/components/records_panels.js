// Panels of the settings screen about records: the audit trail (newest first, in pages) and
// the database backup.
import { get, post } from "../api.js";
import { h, panel, show, busy, openPath, canOpenPaths } from "../ui.js";
import { pager } from "./pager.js";
import { formatTimeSeconds } from "./format.js";

const PAGE_SIZE = 50;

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
  let offset = 0;

  async function load() {
    const page = await get(`/api/audit-logs?limit=${PAGE_SIZE}&offset=${offset}`);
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
              h("td", { class: "nowrap" }, l.actor === "local-user" ? "利用者" : l.actor || "—"),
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
  load().catch((e) => show(msg, "error", e.message));
  return panel(
    "監査ログ",
    h("div", { class: "row" }, h("p", { class: "help", style: "flex:1" }, "設定の変更や送信などの操作が新しい順に並びます。"), reload),
    msg,
    box,
  );
}
