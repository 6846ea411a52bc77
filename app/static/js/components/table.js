// A plain data table: column headings and rows of cells (nodes or texts), or ready <tr> rows.
import { h } from "../ui.js";

export function dataTable({ id, headers, rows, cls = "data" }) {
  return h(
    "table",
    { class: cls, id },
    h("thead", {}, h("tr", {}, headers.map((t) => (t instanceof Node ? h("th", {}, t) : h("th", {}, t))))),
    h(
      "tbody",
      {},
      rows.map((r) => (r instanceof Node ? r : h("tr", {}, r.map((c) => (c instanceof Node && c.tagName === "TD" ? c : h("td", {}, c)))))),
    ),
  );
}
