// A table wider than its panel: it scrolls inside a box of its own (both scroll bars in view,
// headings kept on top), its first column stays in place while the rest scrolls under it, and a
// chooser above it hides the columns the user does not need, remembered on this computer.
import { h } from "../ui.js";

const STORE = "voramo.columns.";

function hiddenOf(storageKey, columns) {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE + storageKey) || "null");
    if (Array.isArray(saved)) return new Set(saved.filter((k) => columns.some((c) => c.key === k && !c.always)));
  } catch {
    /* a damaged entry is as none */
  }
  return new Set(columns.filter((c) => c.hidden).map((c) => c.key));
}

// columns: [{key, title, cell(row) -> node or text, always (never hidden), hidden (by default),
// cls (of the cells)}]; the first column stays in place. rowAttrs(row) gives each <tr>'s attributes,
// onRow(tr, row) wires it (again after every redraw).
export function wideTable({ id, storageKey, columns, rows, rowAttrs = () => ({}), onRow = () => {}, head = {} }) {
  const hidden = hiddenOf(storageKey, columns);
  const table = h("table", { class: "data wide", id });
  const box = h("div", { class: "table-scroll", tabindex: "0", "aria-label": "表（横にスクロールできます）" }, table);
  const draw = () => {
    const shown = columns.filter((c) => c.always || !hidden.has(c.key));
    table.replaceChildren(
      h("thead", {}, h("tr", {}, shown.map((c, i) => h("th", { class: [i === 0 ? "sticky-col" : "", c.cls || ""].filter(Boolean).join(" "), dataset: { col: c.key } }, head[c.key] || c.title)))),
      h(
        "tbody",
        {},
        rows.map((r) => {
          const tr = h("tr", rowAttrs(r), shown.map((c, i) => h("td", { class: [i === 0 ? "sticky-col" : "", c.cls || ""].filter(Boolean).join(" "), dataset: { col: c.key } }, c.cell(r))));
          onRow(tr, r);
          return tr;
        }),
      ),
    );
    box.classList.toggle("scrolls", box.scrollWidth > box.clientWidth + 1);
  };
  const boxes = columns
    .filter((c) => !c.always)
    .map((c) => {
      const cb = h("input", { type: "checkbox", value: c.key, dataset: { col: c.key } });
      cb.checked = !hidden.has(c.key);
      cb.addEventListener("change", () => {
        if (cb.checked) hidden.delete(c.key);
        else hidden.add(c.key);
        localStorage.setItem(STORE + storageKey, JSON.stringify([...hidden]));
        draw();
      });
      return h("label", { class: "chip" }, cb, c.title);
    });
  const chooser = boxes.length
    ? h("details", { class: "column-chooser", id: `${id}-columns` }, h("summary", {}, "表示する列"), h("div", { class: "chips" }, boxes))
    : null;
  draw();
  // Whether it scrolls is known once the table is in the page.
  requestAnimationFrame(() => box.classList.toggle("scrolls", box.scrollWidth > box.clientWidth + 1));
  return h("div", { class: "wide-table" }, chooser, box);
}
