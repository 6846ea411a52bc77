// Preview of the message a stored company would get, written from the sender profile in the
// editor above (saved or not). Nothing is stored or sent.
import { get, post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { evidenceTable } from "../components/evidence.js";
import { SAFETY_KINDS, safetyPill } from "../components/pill.js";
import { METHOD_LABELS } from "../components/labels.js";

const GENERATOR_LABELS = { template: "テンプレート", openai: "AI（OpenAI）" };

function companyLabel(c) {
  const place = c.prefecture ? `（${c.prefecture}）` : "";
  const method = c.email ? " ・メールあり" : c.contact_form_url ? " ・フォームあり" : "";
  return `${c.name}${place}${method} [ID ${c.id}]`;
}

function resultView(r) {
  const warnings = r.warnings || [];
  const evidence = r.evidence || [];
  return h(
    "div",
    { id: "preview-result" },
    h(
      "dl",
      { class: "kv", style: "margin-top:12px" },
      h("dt", {}, "企業"),
      h("dd", {}, companyLabel(r.company)),
      h("dt", {}, "作成方法"),
      h("dd", { id: "preview-generator" }, GENERATOR_LABELS[r.generator] || r.generator),
      h("dt", {}, "件名の候補"),
      h(
        "dd",
        {},
        h(
          "ol",
          { id: "preview-subjects", style: "margin:0;padding-left:1.4em" },
          (r.subjects || []).map((s, i) => h("li", {}, s, i === 0 ? h("span", { class: "pill ok", style: "margin-left:6px" }, "使用") : null)),
        ),
      ),
    ),
    warnings.length
      ? h(
          "div",
          { id: "preview-warnings", style: "margin-top:12px" },
          h("strong", {}, `注意 ${warnings.length} 件`),
          warnings.map((w) => h("div", { class: "alert warn" }, w)),
        )
      : h("div", { id: "preview-warnings", class: "alert ok" }, "注意事項はありません"),
    h("h3", { style: "font-size:14px;margin:14px 0 6px" }, "本文 ", h("span", { id: "preview-count", class: "muted" }, `${r.char_count} 文字`)),
    h(
      "pre",
      {
        id: "preview-body",
        style: "white-space:pre-wrap;word-break:break-word;background:#fafbfc;border:1px solid var(--line);border-radius:6px;padding:12px;margin:0;font:inherit",
      },
      r.body,
    ),
    h("h3", { style: "font-size:14px;margin:14px 0 6px" }, "根拠にした公開情報"),
    evidenceTable(evidence, { id: "preview-evidence" }),
  );
}

// The company's fresh verdict, shown above the message: a message to a company that would be
// refused is still written, but the screen says plainly that it would not be sent, and why.
function verdictView(v) {
  const reasons = v.reasons || [];
  const blocked = v.status_code === "blocked";
  return h(
    "div",
    { class: `verdict-box ${SAFETY_KINDS[v.status_code] || "warn"}`, id: "preview-verdict", dataset: { status: v.status } },
    h("div", { class: "row" }, h("strong", {}, "送信判定"), safetyPill(v.status, v.status_code), v.method && v.method !== "none" ? h("span", { class: "muted" }, `送信方法: ${METHOD_LABELS[v.method] || v.method}`) : null),
    blocked ? h("p", { id: "preview-blocked" }, "この企業には送信されません。下の文面は確認用です。") : null,
    reasons.length ? h("ul", { class: "reasons" }, reasons.map((r) => h("li", {}, r))) : null,
  );
}

export function previewPanel(ctx) {
  const query = h("input", { id: "preview-company-q", type: "text", placeholder: "企業名または法人番号" });
  const searchBtn = h("button", { id: "preview-company-search" }, "企業を検索");
  const picker = h("select", { id: "preview-company" }, h("option", { value: "" }, "（企業を検索してください）"));
  const pickerMsg = h("div");
  const channel = h(
    "select",
    { id: "preview-channel" },
    h("option", { value: "email" }, "メール"),
    h("option", { value: "form" }, "問い合わせフォーム"),
  );
  const maxChars = h("input", { id: "preview-max-chars", type: "number", min: 100, max: 2000, step: 10, placeholder: "長さの設定どおり" });
  const prefer = h(
    "select",
    { id: "preview-prefer" },
    h("option", { value: "auto" }, "自動（API キーがあれば AI で作成）"),
    h("option", { value: "template" }, "テンプレートのみ"),
  );
  const runBtn = h("button", { class: "primary", id: "preview-run" }, "プレビューを作成");
  const msg = h("div");
  const result = h("div");
  const verdictBox = h("div", { id: "preview-verdict-box" });

  // Each pick asks for the company's fresh verdict; its method becomes the channel shown.
  async function showVerdict() {
    const id = Number(picker.value);
    verdictBox.replaceChildren();
    if (!id) return;
    try {
      const r = await get(`/api/send/verdict?company_id=${id}`);
      if (Number(picker.value) !== id) return; // another company was picked meanwhile
      verdictBox.replaceChildren(verdictView(r.verdict));
      if (r.verdict.method === "email" || r.verdict.method === "form") channel.value = r.verdict.method;
    } catch (e) {
      show(verdictBox, "error", e.message);
    }
  }
  picker.addEventListener("change", showVerdict);

  async function search() {
    const q = query.value.trim();
    const params = new URLSearchParams({ limit: "50" });
    if (q) params.set("q", q);
    const data = await get(`/api/companies?${params}`);
    const companies = data.companies || [];
    picker.replaceChildren(
      ...(companies.length
        ? companies.map((c) => h("option", { value: c.id }, companyLabel(c)))
        : [h("option", { value: "" }, "該当する企業がありません")]),
    );
    show(pickerMsg, companies.length ? "info" : "warn",
      companies.length ? `${data.total} 件中 ${companies.length} 件を表示しています` : "該当する企業がありません。企業検索で企業を追加してください。");
    await showVerdict();
  }

  searchBtn.addEventListener("click", () => busy(searchBtn, pickerMsg, search));
  query.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      busy(searchBtn, pickerMsg, search);
    }
  });

  runBtn.addEventListener("click", () =>
    busy(runBtn, msg, async () => {
      const companyId = Number(picker.value);
      if (!companyId) {
        show(msg, "warn", "プレビューする企業を選んでください");
        return;
      }
      const limitText = maxChars.value.trim();
      let limit = null;
      if (limitText) {
        limit = Number(limitText);
        if (!Number.isInteger(limit) || limit < 100 || limit > 2000) {
          show(msg, "warn", "文字数の上限は 100〜2000 の整数で入力してください（空欄なら長さの設定どおり）");
          return;
        }
      }
      const profile = ctx.readProfile ? ctx.readProfile() : ctx.profile;
      result.replaceChildren(h("p", { class: "muted" }, "作成中…（AI で作成する場合は最大で数分かかります）"));
      try {
        const r = await post("/api/messages/generate", {
          company_id: companyId,
          sender_profile: profile,
          channel: channel.value,
          max_chars: limit,
          prefer: prefer.value,
        });
        result.replaceChildren(resultView(r));
      } catch (e) {
        result.replaceChildren();
        throw e;
      }
    }),
  );

  // The newest companies are offered before any search.
  busy(searchBtn, pickerMsg, search);

  return panel(
    "営業文プレビュー",
    h("p", { class: "help" }, "上の送信者情報（保存前の内容も含む）で、選んだ企業に送られる営業文を確認できます。作成した文は保存も送信もされません。"),
    h("div", { class: "row" }, field("企業名で検索", query), searchBtn),
    h("div", { class: "row", style: "margin-top:8px" }, field("企業", picker)),
    pickerMsg,
    verdictBox,
    h(
      "div",
      { class: "row", style: "margin-top:8px;align-items:flex-end" },
      field("送信方法", channel),
      field("文字数の上限（任意）", maxChars),
      field("作成方法", prefer),
      runBtn,
    ),
    msg,
    result,
  );
}
