// What the mailbox check decided about replies to our mails, newest first (section 9).
import { get } from "../api.js";
import { h, panel, show } from "../ui.js";
import { pill } from "./pill.js";
import { formatTimeSeconds } from "./format.js";

const KIND_PILLS = { opt_out: "info", bounce: "warn", bounce_temporary: "", auto_reply: "", reply: "ok" };

export function inboxEventsPanel() {
  const box = h("div", { id: "inbox-events" }, h("p", { class: "muted" }, "読み込み中…"));
  get("/api/inbox/events?limit=200")
    .then(({ events }) => {
      if (!events.length) {
        box.replaceChildren(h("p", { class: "muted", id: "inbox-events-empty" }, "受信メールからの記録はまだありません（システム設定の「返信を今すぐ確認」で確認できます）。"));
        return;
      }
      box.replaceChildren(
        h(
          "table",
          { class: "data", id: "inbox-events-table" },
          h("thead", {}, h("tr", {}, ["判定", "アドレス", "件名", "受信メールの日時", "内容"].map((t) => h("th", {}, t)))),
          h(
            "tbody",
            {},
            events.map((e) =>
              h(
                "tr",
                { dataset: { kind: e.kind } },
                h("td", { class: "nowrap" }, pill(e.kind_label, KIND_PILLS[e.kind] || "")),
                h("td", {}, e.address || "—"),
                h("td", {}, e.subject || "（件名なし）"),
                h("td", { class: "nowrap" }, formatTimeSeconds(e.mail_date)),
                h("td", {}, e.reason || ""),
              ),
            ),
          ),
        ),
      );
    })
    .catch((e) => show(box, "error", e.message));
  return panel(
    "受信メールからの記録",
    h("p", { class: "help" }, "送信したメールへの返信から判定した内容です。配信停止の申し出と配信不能の通知（恒久的なエラー）は、上の一覧に自動で登録されています。自動返信と一時的な配信遅延では何も変更していません。"),
    box,
  );
}
