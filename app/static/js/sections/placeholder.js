// Sections whose screens are not built yet say so plainly instead of pretending.
import { h } from "../ui.js";

export async function render(main, section) {
  main.append(
    h("h1", {}, `${section.num}. ${section.title}`),
    h("div", { class: "panel placeholder" }, "この画面はまだ準備中です。今後のバージョンで利用できるようになります。"),
  );
}
