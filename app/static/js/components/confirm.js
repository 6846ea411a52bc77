// A modal question with a cancel button; resolves true only when the user confirms.
import { h } from "../ui.js";

export function confirmDialog(title, message, okLabel, { danger = true, id = "confirm-dialog" } = {}) {
  return new Promise((resolve) => {
    const ok = h("button", { class: danger ? "danger" : "primary", id: "confirm-ok" }, okLabel);
    const cancel = h("button", { id: "confirm-cancel" }, "キャンセル");
    const body = typeof message === "string" ? h("p", {}, message) : message;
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
