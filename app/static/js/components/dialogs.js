// Modal dialogs shared by the screens.
import { h, field, busy } from "../ui.js";

export const AUTO_CONFIRM_TEXT = "完全自動送信を有効にします";

// Asks one question (a text, or an element that shows the details); resolves true when the user
// presses the OK button.
export function confirmDialog(title, message, okLabel, { danger = true, id = "confirm-dialog" } = {}) {
  return new Promise((resolve) => {
    const ok = h("button", { class: danger ? "danger" : "primary", id: "confirm-ok" }, okLabel);
    const cancel = h("button", { id: "confirm-cancel" }, "キャンセル");
    const body = typeof message === "string" ? h("p", { style: "white-space:pre-wrap" }, message) : message;
    const dialog = h(
      "dialog",
      { id },
      h("h2", {}, title),
      body,
      h("div", { class: "row", style: "justify-content:flex-end" }, cancel, ok),
    );
    const close = (v) => {
      dialog.close();
      dialog.remove();
      resolve(v);
    };
    ok.addEventListener("click", () => close(true));
    cancel.addEventListener("click", () => close(false));
    dialog.addEventListener("cancel", () => close(false));
    document.body.append(dialog);
    dialog.showModal();
  });
}

// The warning and typed confirmation before anything is sent without approval. `submit(risk, text)`
// talks to the server; its refusal stays in the dialog, success closes it. Resolves to what
// submit returned, or undefined when the user cancelled.
export function autoSendDialog({ title, confirmLabel, submit }) {
  return new Promise((resolve) => {
    const msg = h("div");
    const risk = h("input", { type: "checkbox", id: "auto-risk" });
    const sentence = h("input", { type: "text", id: "auto-confirm-text", size: 30, autocomplete: "off" });
    const ok = h("button", { class: "danger", id: "auto-enable-confirm" }, confirmLabel);
    const cancel = h("button", { id: "auto-enable-cancel" }, "キャンセル");
    const dialog = h(
      "dialog",
      { id: "auto-dialog" },
      h("h2", {}, title),
      h(
        "div",
        { class: "alert warn" },
        "完全自動送信では、承認なしで実際にメールやフォーム送信が行われます。送信先・文面・送信数の上限を必ず確認してください。誤送信は取り消せません。",
      ),
      h("label", { class: "row" }, risk, "上記の警告内容を理解しました"),
      field(`確認のため「${AUTO_CONFIRM_TEXT}」と入力してください`, sentence),
      msg,
      h("div", { class: "row", style: "justify-content:flex-end;margin-top:12px" }, cancel, ok),
    );
    const close = (v) => {
      dialog.close();
      dialog.remove();
      resolve(v);
    };
    cancel.addEventListener("click", () => close(undefined));
    dialog.addEventListener("cancel", () => close(undefined));
    ok.addEventListener("click", () =>
      busy(ok, msg, async () => {
        const r = await submit(risk.checked, sentence.value);
        close(r === undefined ? true : r);
      }),
    );
    document.body.append(dialog);
    dialog.showModal();
  });
}

// The code of the refusal a confirmation can lift: an earlier send to the company was never
// confirmed, so it may have arrived.
export const UNCONFIRMED_CODE = "duplicate.unknown";

// Before sending (or approving a send) again to companies whose earlier send has no confirmed
// result: says plainly that they may receive the message twice. `verb` names what the user is
// about to do ("送信", "承認"). Resolves true when the user accepts that.
export function duplicateRiskDialog(names, verb = "送信") {
  return confirmDialog(
    "2通届く可能性があります",
    h(
      "div",
      { id: "duplicate-risk" },
      h("p", {}, "次の企業には、前回の送信が届いたかどうか確認できていません（結果不明）。"),
      h("ul", {}, names.map((n) => h("li", {}, n))),
      h(
        "p",
        {},
        `前回の送信が実際には届いていた場合、同じ企業に2通届きます。相手先の受信を確認できていない場合は、${verb}せずにキャンセルしてください。`,
      ),
    ),
    `2通届く可能性を承知で${verb}する`,
    { id: "duplicate-risk-dialog" },
  );
}
