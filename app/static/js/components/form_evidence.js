// What a contact-form send left behind, shown where the send is shown: the screenshots in the
// order they were taken (before, filled in, confirmation, after the press), the fields as they
// were sent and the page's own final message. Read from the evidence folder's meta.json through
// /api/evidence; the send record's copy serves when the file cannot be read.
import { get } from "../api.js";
import { h } from "../ui.js";
import { outsideLink } from "./links.js";

export const evidenceUrl = (p) => "/api/evidence?path=" + encodeURIComponent(p);

// The form sender's file names, said in words.
export const SHOT_LABELS = {
  "01_before.png": "入力前のページ",
  "01_blocked.png": "送信を止めたページ",
  "02_filled.png": "入力後（送信前）",
  "02_missing.png": "必須項目を埋められなかったページ",
  "03_confirm.png": "確認画面",
  "04_after.png": "送信ボタンを押した後のページ",
};

function fileName(p) {
  return String(p).split(/[\\/]/).pop();
}

export function shotFigures(paths, id) {
  return h(
    "div",
    { class: "shots", id },
    paths.map((p, i) =>
      h(
        "figure",
        { dataset: { file: fileName(p) } },
        h("a", { href: evidenceUrl(p), target: "_blank", rel: "noopener" }, h("img", { src: evidenceUrl(p), alt: SHOT_LABELS[fileName(p)] || `スクリーンショット ${i + 1}`, loading: "lazy" })),
        h("figcaption", {}, h("strong", {}, `${i + 1}. ${SHOT_LABELS[fileName(p)] || "スクリーンショット"}`), h("span", { class: "muted" }, ` ${fileName(p)}`)),
      ),
    ),
  );
}

function fieldRows(filled) {
  if (!filled) return [];
  if (Array.isArray(filled)) return filled.map((x) => (Array.isArray(x) ? x : [x.field ?? x.name ?? "", x.value ?? ""]));
  return Object.entries(filled);
}

function draw(box, meta, dir) {
  const shots = Array.isArray(meta.screenshots) ? meta.screenshots : [];
  const fields = fieldRows(meta.fields_filled);
  const message = String(meta.page_message || "").trim();
  // Absent parts are left out: replaceChildren would write a null as the text "null".
  const parts = [
    h("h3", {}, "フォーム送信の証跡"),
    meta.url ? h("p", { class: "small" }, "フォームのページ: ", outsideLink(meta.url, meta.url, { cls: "clip wide" })) : null,
    shots.length ? shotFigures(shots, "history-shots") : h("p", { class: "muted" }, "スクリーンショットはありません。"),
    h("h4", {}, "送信した入力内容"),
    fields.length
      ? h(
          "table",
          { class: "data", id: "form-evidence-fields" },
          h("thead", {}, h("tr", {}, h("th", {}, "項目"), h("th", {}, "入力値"))),
          h("tbody", {}, fields.map(([k, v]) => h("tr", {}, h("td", { class: "nowrap" }, String(k)), h("td", { class: "detail-cell" }, String(v))))),
        )
      : h("p", { class: "muted", id: "form-evidence-fields" }, "入力した項目の記録はありません。"),
    h("h4", {}, "送信後にページに表示されたメッセージ"),
    h("blockquote", { class: "legal-basis-excerpt", id: "form-evidence-message" }, message || "（ページからのメッセージはありませんでした）"),
    meta.reason ? h("p", { class: "small muted", id: "form-evidence-reason" }, `判定の理由: ${meta.reason}`) : null,
    dir ? h("p", { class: "small muted" }, "保存先: ", h("code", {}, dir), " ", h("a", { href: evidenceUrl(dir.replace(/[\\/]$/, "") + "/meta.json"), target: "_blank", id: "history-meta", rel: "noopener" }, "meta.json（記録そのもの）")) : null,
  ];
  box.replaceChildren(...parts.filter(Boolean));
}

// `r`: a send result object of the API (method "form").
export function formEvidence(r) {
  const box = h("div", { id: "form-evidence", class: "form-evidence" }, h("p", { class: "muted" }, "証跡を読み込み中…"));
  const fallback = r.evidence || {};
  const dir = r.evidence_dir || "";
  if (!dir) {
    draw(box, fallback, "");
    return box;
  }
  get("/api/evidence?path=" + encodeURIComponent(dir.replace(/[\\/]$/, "") + "/meta.json"))
    .then((meta) => draw(box, meta && typeof meta === "object" ? { ...fallback, ...meta } : fallback, dir))
    .catch(() => draw(box, fallback, dir));
  return box;
}
