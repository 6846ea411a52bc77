// The cells that show one company in any table (search results, company list, campaigns).
import { h } from "../ui.js";
import { METHOD_LABELS, label } from "./labels.js";
import { safetyPill } from "./pill.js";

function linkOrDash(url, text) {
  return url ? h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, text || url) : h("span", { class: "muted" }, "—");
}

// A number whose check digit does not match is kept as entered, and said so beside it.
function corporateNumber(c) {
  if (!c.corporate_number) return null;
  return h(
    "div",
    { class: "muted small" },
    `法人番号 ${c.corporate_number}`,
    c.corporate_number_valid === false
      ? h("span", { class: "pill warn corpnum-invalid", title: "13桁でないか、チェックディジットが一致しません。番号を確認してください。" }, "番号要確認")
      : null,
  );
}

export function companyCells(c) {
  return {
    name: h("div", {}, h("strong", {}, c.name), corporateNumber(c)),
    place: h("div", {}, c.address || [c.prefecture, c.city].filter(Boolean).join(" ") || "—"),
    industry: h("div", {}, c.industry, c.industry !== "不明" ? h("span", { class: "muted small" }, `（${c.industry_certainty}）`) : null),
    email: c.email ? h("span", {}, c.email) : h("span", { class: "muted" }, "—"),
    form: linkOrDash(c.contact_form_url, "フォーム"),
    website: linkOrDash(c.website, c.domain || c.website),
    safety: h("div", {}, safetyPill(c.safety_status), c.safety_reason ? h("div", { class: "muted small" }, c.safety_reason) : null),
    method: label(METHOD_LABELS, c.send_method),
  };
}
