// 9. 配信停止リスト: the do-not-contact list — entries, adding one (kind, value, reason),
// deleting with a confirmation, and CSV import and export.
import { get, post, del } from "../api.js";
import { h, panel, field, show, busy, toast } from "../ui.js";
import { confirmDialog } from "../components/dialogs.js";
import { csvPicker, download, readCsvFile } from "../components/files.js";
import { KIND_LABELS, label } from "../components/labels.js";
import { formatTimeSeconds } from "../components/format.js";
import { pill } from "../components/pill.js";
import { inboxEventsPanel } from "../components/inbox_events.js";

const SOURCE_LABELS = { manual: "手動登録", csv_import: "CSV取込", reply: "返信（配信停止の申し出）", bounce: "配信不能の通知" };
// Entries the mailbox check added stand out from the ones a person entered.
const INBOX_SOURCES = new Set(["reply", "bounce"]);
const KIND_HELP = {
  email: "例: info@example.co.jp（このアドレスには送りません）",
  domain: "例: example.co.jp（このドメインのアドレスとサイトには送りません。URL を貼り付けるとドメインだけを登録します）",
  company: "例: 株式会社サンプル（企業名が一致する企業には送りません）",
  corporate_number: "例: 1234567890123（13桁の法人番号）",
  keyword: "例: 医療法人（企業名にこの語を含む企業には送りません）",
};

function addPanel(onAdded) {
  const kind = h("select", { id: "sup-kind" }, Object.entries(KIND_LABELS).map(([v, t]) => h("option", { value: v }, t)));
  const value = h("input", { type: "text", id: "sup-value", maxlength: "500" });
  const reason = h("input", { type: "text", id: "sup-reason", placeholder: "例: 先方から配信停止の依頼" });
  const help = h("small", { class: "muted", id: "sup-help" }, KIND_HELP.email);
  kind.addEventListener("change", () => (help.textContent = KIND_HELP[kind.value]));
  const msg = h("div");
  const btn = h("button", { class: "primary", id: "sup-add" }, "登録する");
  btn.addEventListener("click", () =>
    busy(btn, msg, async () => {
      if (!value.value.trim()) throw new Error("値を入力してください");
      const r = await post("/api/suppression-list", { kind: kind.value, value: value.value, reason: reason.value });
      value.value = "";
      reason.value = "";
      const parts = [r.added ? `配信停止リストに登録しました（${label(KIND_LABELS, r.kind)}: ${r.value}）` : `すでに登録されています（${label(KIND_LABELS, r.kind)}: ${r.value}）`];
      if (r.note) parts.push(r.note);
      if (r.rejudged) parts.push(`該当する ${r.rejudged} 社を「送信不可」に判定し直しました`);
      show(msg, r.added ? "ok" : "info", parts.join("。"));
      msg.firstChild.id = "sup-add-result";
      await onAdded(r.id);
    }),
  );
  return panel(
    "登録",
    h("p", { class: "help" }, "登録した相手には、キャンペーンでも個別送信でも送信しません（テスト送信も含みます）。大文字・小文字と前後の空白は区別しません。"),
    h("div", { class: "grid" }, field("種別", kind), h("label", { class: "field" }, h("span", { class: "req" }, "値"), value, help), field("理由", reason)),
    h("div", { class: "row", style: "margin-top:10px" }, btn),
    msg,
  );
}

function csvPanel(onImported) {
  const picker = csvPicker("sup-import");
  const msg = h("div", { id: "sup-import-result" });
  const btn = h("button", { class: "primary", id: "sup-import-start" }, "取り込む");
  const exportBtn = h("button", { id: "sup-export" }, "CSV で書き出す");
  exportBtn.addEventListener("click", () => download("/api/suppression-list/export", "suppression_list.csv"));
  btn.addEventListener("click", () =>
    busy(btn, msg, async () => {
      const file = picker.file();
      if (!file) throw new Error("CSV ファイルを選んでください");
      const text = await readCsvFile(file);
      if (!text.trim()) throw new Error("ファイルが空です");
      const r = await post("/api/suppression-list/import", { csv_text: text });
      msg.replaceChildren(
        h(
          "div",
          { class: `alert ${r.refused ? "warn" : "ok"}`, id: "sup-import-counts" },
          `取り込み完了: 新規 ${r.added} 件 / 登録済み ${r.existing} 件 / 取り込めなかった行 ${r.refused} 件`,
          r.rejudged ? `（該当する ${r.rejudged} 社を判定し直しました）` : "",
        ),
      );
      if (r.notes && r.notes.length) {
        msg.append(h("div", { class: "alert info", id: "sup-import-notes" }, h("strong", {}, "書き直して登録した値"), h("ul", {}, r.notes.slice(0, 50).map((e) => h("li", {}, e)))));
      }
      if (r.errors.length) {
        msg.append(
          h(
            "div",
            { class: "alert warn", id: "sup-import-errors" },
            h("strong", {}, "取り込めなかった行"),
            h("ul", {}, r.errors.slice(0, 50).map((e) => h("li", {}, e))),
            r.errors.length > 50 ? h("div", {}, `ほか ${r.errors.length - 50} 件`) : null,
          ),
        );
      }
      picker.clear();
      await onImported();
    }),
  );
  return panel(
    "CSV 取り込み・書き出し",
    h(
      "p",
      { class: "help" },
      "1 行に 1 件、「種別,値,理由」の順で書きます（見出し行「種別,値,理由」は省略できます。メールアドレスだけの行はメールアドレスとして登録します）。種別は email / domain / company / corporate_number / keyword、または メールアドレス / ドメイン / 企業名 / 法人番号 / キーワード。文字コードは UTF-8 と Shift_JIS に対応しています。",
    ),
    h("div", { class: "row" }, ...picker.elements, btn, h("span", { style: "flex:1" }), exportBtn),
    msg,
  );
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const listBox = h("div", { id: "sup-list" });
  const msg = h("div");

  async function load(highlight) {
    const { entries } = await get("/api/suppression-list");
    if (!entries.length) {
      listBox.replaceChildren(panel("登録済み（0 件）", h("p", { class: "muted", id: "sup-empty" }, "配信停止リストは空です。")));
      return;
    }
    listBox.replaceChildren(
      panel(
        `登録済み（${entries.length} 件）`,
        h(
          "table",
          { class: "data", id: "sup-table" },
          h("thead", {}, h("tr", {}, ["種別", "値", "理由", "登録元", "登録日時（日本時間）", ""].map((t) => h("th", {}, t)))),
          h(
            "tbody",
            {},
            entries.map((e) => {
              const rm = h("button", { class: "small", dataset: { id: e.id } }, "削除");
              rm.addEventListener("click", async () => {
                const ok = await confirmDialog(
                  "配信停止リストから削除",
                  `${label(KIND_LABELS, e.kind)}「${e.value}」を配信停止リストから削除します。削除すると、この相手に再び送信できるようになります。`,
                  "削除する",
                );
                if (!ok) return;
                await busy(rm, msg, async () => {
                  await del(`/api/suppression-list/${e.id}`);
                  toast("ok", "削除しました");
                  await load();
                });
              });
              return h(
                "tr",
                { class: e.id === highlight ? "selected" : "", dataset: { id: e.id } },
                h("td", { class: "nowrap" }, label(KIND_LABELS, e.kind)),
                h("td", {}, e.value),
                h("td", {}, e.reason || "—"),
                h("td", { class: "nowrap" }, INBOX_SOURCES.has(e.source) ? pill(label(SOURCE_LABELS, e.source), e.source === "bounce" ? "warn" : "info", { dataset: { source: e.source } }) : label(SOURCE_LABELS, e.source)),
                h("td", { class: "nowrap" }, formatTimeSeconds(e.created_at)),
                h("td", {}, rm),
              );
            }),
          ),
        ),
      ),
    );
  }

  main.append(addPanel(load), msg, listBox, inboxEventsPanel(), csvPanel(load));
  try {
    await load();
  } catch (e) {
    show(msg, "error", e.message);
  }
}
