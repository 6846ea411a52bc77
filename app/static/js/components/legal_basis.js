// Where a mail address was published: the page of the company's own site, when it was read,
// the words around the address and the page's SHA-256. Addresses from a CSV file have none.
import { h } from "../ui.js";
import { formatTime } from "./format.js";
import { outsideLink } from "./links.js";

export const NO_SOURCE = "出典なし";

// A small block for beside an address; `basis` is the API's legal_basis object or null.
export function legalBasisNote(basis) {
  if (!basis) return h("div", { class: "legal-basis none small" }, h("span", { class: "pill warn" }, NO_SOURCE));
  return h(
    "details",
    { class: "legal-basis small" },
    h(
      "summary",
      {},
      "出典: ",
      outsideLink(basis.page_url, basis.page_url, { cls: "legal-basis-url" }),
      h("span", { class: "muted" }, `（${formatTime(basis.fetched_at)} 取得）`),
    ),
    h("blockquote", { class: "legal-basis-excerpt" }, basis.excerpt || "—"),
    h("div", { class: "muted mono" }, `SHA-256: ${basis.page_sha256}`),
  );
}
