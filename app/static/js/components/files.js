// Files in and out: a Japanese file picker for CSV uploads and downloads through a hidden link.
import { h } from "../ui.js";

// The user's file as text: UTF-8 (with or without BOM), else Shift_JIS as spreadsheet software
// in Japan often saves it.
export async function readCsvFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("shift_jis").decode(bytes);
  }
}

// The browser's own file control speaks the browser's language; this one speaks Japanese.
export function csvPicker(prefix) {
  const input = h("input", { type: "file", id: `${prefix}-file`, accept: ".csv,text/csv", class: "hidden-file" });
  const pick = h("button", { id: `${prefix}-pick`, type: "button" }, "ファイルを選択");
  const chosen = h("span", { class: "muted", id: `${prefix}-file-name` }, "選択されていません");
  const showChosen = () => {
    chosen.textContent = input.files && input.files[0] ? input.files[0].name : "選択されていません";
  };
  pick.addEventListener("click", () => input.click());
  input.addEventListener("change", showChosen);
  return {
    elements: [input, pick, chosen],
    file: () => (input.files && input.files[0]) || null,
    clear() {
      input.value = "";
      showChosen();
    },
  };
}

export function download(url, filename) {
  const a = h("a", { href: url, download: filename, style: "display:none" });
  document.body.append(a);
  a.click();
  a.remove();
}
