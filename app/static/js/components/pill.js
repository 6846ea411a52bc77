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

// The colour of a verdict by its code ("sendable", "review", "blocked", "unjudged").
export const SAFETY_KINDS = { sendable: "ok", review: "warn", blocked: "ng", unjudged: "" };

// The company's safety verdict: the server's words, coloured by the code sent beside them.
export function safetyPill(text, code) {
  return pill(text || "未判定", SAFETY_KINDS[code] || "", { dataset: { status: code || "unjudged" } });
}
