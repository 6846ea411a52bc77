// "前へ / 次へ" with the range shown; calls onPage(newOffset).
import { h } from "../ui.js";

export function pager({ offset, limit, total, onPage, id = "pager" }) {
  const prev = h("button", { id: `${id}-prev`, disabled: offset <= 0 }, "前へ");
  const next = h("button", { id: `${id}-next`, disabled: offset + limit >= total }, "次へ");
  prev.addEventListener("click", () => onPage(Math.max(0, offset - limit)));
  next.addEventListener("click", () => onPage(offset + limit));
  const from = total === 0 ? 0 : Math.min(offset + 1, total);
  const to = Math.min(offset + limit, total);
  return h("div", { class: "row pager", id }, prev, h("span", { class: "muted", id: `${id}-range` }, `${total} 件中 ${from}〜${to} 件`), next);
}
