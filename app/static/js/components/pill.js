// Small coloured labels for statuses and verdicts.
import { h } from "../ui.js";
import { label } from "./labels.js";

export function pill(text, kind = "", attrs = {}) {
  return h("span", { ...attrs, class: ["pill", kind, attrs.class].filter(Boolean).join(" ") }, text);
}

// A status code shown with its Japanese label; the code stays on the element for tests and styles.
export function statusPill(code, labels, kinds, attrs = {}) {
  return pill(label(labels, code), kinds[code] || "", { ...attrs, dataset: { status: code || "" } });
}

// The company's safety verdict ("送信可", "要確認", "送信不可", "未判定"), as the server words it.
export function safetyPill(status) {
  const kind = status === "送信可" ? "ok" : status === "送信不可" ? "ng" : status === "要確認" ? "warn" : "";
  return pill(status || "未判定", kind);
}
