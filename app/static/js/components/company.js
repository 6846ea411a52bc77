// The cells that show one company in any table (search results, company list, campaigns).
import { h } from "../ui.js";
import { METHOD_LABELS, label } from "./labels.js";
import { safetyPill } from "./pill.js";
import { outsideLink } from "./links.js";

function linkOrDash(url, text) {
  return outsideLink(url, text, { cls: "clip" });
}

// Long text on one line, cut with an ellipsis; the whole text shows on hover.
export function clipped(text, cls = "") {
  return h("span", { class: ["clip", cls].filter(Boolean).join(" "), title: text }, text);
}

// A number whose check digit does not match is kept as entered, and said so beside it.
function corporateNumber(c) {
  if (!c.corporate_number) return null;
  return h(
    "div",
    { class: "muted small nowrap" },
    `法人番号 ${c.corporate_number}`,
    c.corporate_number_valid === false
      ? h("span", { class: "pill warn corpnum-invalid", title: "13桁でないか、チェックディジットが一致しません。番号を確認してください。" }, "番号要確認")
      : null,
  );
}

// Shown where DNS said the address's domain receives no mail, so no campaign is built on it.
export function undeliverablePill(c) {
  const d = c.mail_delivery;
  if (!d || d.status !== "undeliverable") return null;
  return h("span", { class: "pill ng undeliverable", title: d.reason }, d.label || "配送先なし");
}

export function companyCells(c) {
  const place = c.address || [c.prefecture, c.city].filter(Boolean).join(" ") || "—";
  return {
    name: h("div", {}, h("strong", {}, c.name), corporateNumber(c)),
    place: clipped(place),
    industry: h("div", { class: "nowrap" }, c.industry, c.industry !== "不明" ? h("span", { class: "muted small" }, `（${c.industry_certainty}）`) : null),
    email: c.email ? h("div", {}, clipped(c.email), " ", undeliverablePill(c)) : h("span", { class: "muted" }, "—"),
    form: linkOrDash(c.contact_form_url, "フォーム"),
    website: linkOrDash(c.website, c.domain || c.website),
    safety: h("div", {}, safetyPill(c.safety_status, c.safety_status_code), c.safety_reason ? h("div", {}, clipped(c.safety_reason, "muted small")) : null),
    method: h("span", { class: "nowrap" }, label(METHOD_LABELS, c.send_method)),
  };
}
