// The opt-out route of outgoing mail: an https address for one-click unsubscribing (saved in the
// application settings as unsubscribe_url). The disclosure lines themselves come from the
// sender profile above.
import { put } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";

export function disclosurePanel(ctx) {
  const app = (ctx.settings && ctx.settings.app) || {};
  const url = h("input", { id: "unsubscribe-url", type: "url", placeholder: "https://example.co.jp/unsubscribe" });
  url.value = app.unsubscribe_url || "";
  const msg = h("div");
  const save = h("button", { id: "unsubscribe-url-save" }, "配信停止URLを保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      await put("/api/settings", { settings: { unsubscribe_url: url.value.trim() } });
      show(msg, "ok", url.value.trim() ? "保存しました。メールのヘッダーにワンクリック配信停止として記載されます。" : "保存しました（配信停止URLは使いません）");
    }),
  );
  return panel(
    "送信者表示と配信停止",
    h(
      "p",
      { class: "help" },
      "特定電子メール法により、営業メールには送信者名・住所・苦情の連絡先・配信停止の受付先が必要です。不足していると実送信はできません（dry_run では警告のみ）。本文にない項目は送信時に末尾へ追記されます。",
    ),
    field("配信停止URL（https のみ・任意）", url, { help: "設定するとワンクリック配信停止（List-Unsubscribe-Post）に対応します。受付メールアドレスは返信先または送信元アドレスです。" }),
    h("div", { class: "row", style: "margin-top:12px" }, save),
    msg,
  );
}
