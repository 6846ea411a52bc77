// The cells that show one company in any table (search results, company list, campaigns).
import { h } from "../ui.js";
import { METHOD_LABELS, label } from "./labels.js";
import { safetyPill } from "./pill.js";

function linkOrDash(url, text) {
  return url ? h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, text || url) : h("span", { class: "muted" }, "—");
}

export function companyCells(c) {
  return {
    name: h("div", {}, h("strong", {}, c.name), c.corporate_number ? h("div", { class: "muted small" }, `法人番号 ${c.corporate_number}`) : null),
    place: h("div", {}, c.address || [c.prefecture, c.city].filter(Boolean).join(" ") || "—"),
    industry: h("div", {}, c.industry, c.industry !== "不明" ? h("span", { class: "muted small" }, `（${c.industry_certainty}）`) : null),
    email: c.email ? h("span", {}, c.email) : h("span", { class: "muted" }, "—"),
    form: linkOrDash(c.contact_form_url, "フォーム"),
    website: linkOrDash(c.website, c.domain || c.website),
    safety: h("div", {}, safetyPill(c.safety_status), c.safety_reason ? h("div", { class: "muted small" }, c.safety_reason) : null),
    method: label(METHOD_LABELS, c.send_method),
  };
}
