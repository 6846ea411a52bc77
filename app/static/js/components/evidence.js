// The public facts a message was written from: item, value and where it was found.
import { h } from "../ui.js";
import { isWebUrl, outsideLink } from "./links.js";

function sourceCell(source) {
  return isWebUrl(source) ? outsideLink(source) : source || "—";
}

export function evidenceTable(evidence, attrs = {}) {
  if (!evidence || !evidence.length) return h("p", { ...attrs, class: "muted" }, "使える公開情報はありません");
  return h(
    "table",
    { ...attrs, class: "data" },
    h("thead", {}, h("tr", {}, h("th", {}, "項目"), h("th", {}, "値"), h("th", {}, "出典"))),
    h(
      "tbody",
      {},
      evidence.map((f) =>
        typeof f === "object" && f !== null
          ? h("tr", {}, h("td", {}, f["項目"] ?? "—"), h("td", {}, f["値"] ?? "—"), h("td", {}, sourceCell(f["出典"])))
          : h("tr", {}, h("td", { colspan: 3 }, String(f))),
      ),
    ),
  );
}
