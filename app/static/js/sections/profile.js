// 4. 営業文生成設定: the sender's own data, used for every message (saved in the application
// settings as sender_profile). Other features add panels below the editor through PANELS.
import { get, put } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { previewPanel } from "../panels/preview.js";
import { disclosurePanel } from "../panels/disclosure_panel.js";
import { guardUnsaved } from "../components/leave_guard.js";

const TONES = ["丁寧", "簡潔", "親しみやすい", "経営者向け", "担当者向け", "課題提起型", "事例紹介型"];
const LENGTHS = ["短め", "標準", "長め"];
const PERSONALIZATION = ["低", "中", "高"];

// [key, label, kind, required, help]
const FIELDS = [
  ["sender_name", "送信者名", "text", true],
  ["sender_email", "送信者メール", "email", true],
  ["company_name", "会社名", "text", true],
  ["sender_address", "住所（メールに必ず記載されます）", "text"],
  ["department", "部署", "text"],
  ["title", "役職", "text"],
  ["phone", "電話番号", "text"],
  ["company_url", "会社サイト URL", "url"],
  ["service_name", "サービス名", "text", true],
  ["service_summary", "サービス概要（1文）", "textarea", true],
  ["strengths", "強み", "textarea"],
  ["benefits", "導入効果", "textarea"],
  ["track_record", "実績（入力したとおりに使われます）", "textarea"],
  ["target_customers", "対象顧客", "textarea"],
  ["problems_solved", "解決できる課題", "textarea"],
  ["cta", "行動喚起（次の行動のお願い）", "textarea", true],
  ["signature", "署名（入力すると自動作成の署名の代わりに使われます）", "textarea"],
  ["banned_expressions", "禁止表現（「,」「、」または改行区切り）", "textarea"],
  ["required_expressions", "必須表現（同じ区切り）", "textarea"],
  ["unsubscribe_note", "配信停止の案内文（空欄なら既定の文）", "textarea"],
  ["display_name", "履歴に表示する担当者名（任意・メールには載りません）", "text"],
];

function select(id, options, value) {
  const el = h("select", { id }, options.map((o) => h("option", { value: o }, o)));
  el.value = options.includes(value) ? value : options[0];
  return el;
}

function profileEditor(ctx) {
  const p = ctx.profile;
  const inputs = {};
  const cells = FIELDS.map(([key, label, kind, required]) => {
    const id = `profile-${key}`;
    const el =
      kind === "textarea"
        ? h("textarea", { id, rows: 2 })
        : h("input", { id, type: kind === "email" ? "email" : kind === "url" ? "url" : "text" });
    el.value = p[key] ?? "";
    inputs[key] = el;
    return field(label, el, { required });
  });
  inputs.tone = select("profile-tone", TONES, p.tone || "丁寧");
  inputs.length = select("profile-length", LENGTHS, p.length || "標準");
  inputs.personalization = select("profile-personalization", PERSONALIZATION, p.personalization || "中");
  // The preview writes from what is in the editor, saved or not.
  ctx.readProfile = () => Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.value.trim()]));
  // What differs from the stored profile is an unsaved edit: leaving the screen asks first.
  const stored = (k) => String(ctx.profile[k] ?? (k === "tone" ? "丁寧" : k === "length" ? "標準" : k === "personalization" ? "中" : "")).trim();
  const edited = () => Object.entries(inputs).filter(([k, el]) => el.value.trim() !== stored(k)).length;
  guardUnsaved(() => (inputs.sender_email.isConnected ? edited() : 0));
  const unsavedNote = h("span", { class: "muted small", id: "profile-unsaved" });
  const markEdited = () => (unsavedNote.textContent = edited() ? "保存していない変更があります" : "");
  for (const el of Object.values(inputs)) el.addEventListener("input", markEdited);
  for (const el of Object.values(inputs)) el.addEventListener("change", markEdited);
  // The profile's address goes into every signature and form; the SMTP sender is the From header.
  const senderNote = h("div", { id: "profile-sender-note" });
  const smtpSender = (ctx.settings.smtp && ctx.settings.smtp.sender_email) || "";
  const checkSender = () => {
    const mine = inputs.sender_email.value.trim().toLowerCase();
    const from = smtpSender.trim().toLowerCase();
    senderNote.replaceChildren(
      ...[mine && from && mine !== from
        ? h("div", { class: "alert warn", id: "profile-sender-mismatch" }, `SMTP の送信元（メールの From）は ${smtpSender} です。ここに入力した ${inputs.sender_email.value.trim()} は署名とフォームのメール欄に使われます。返信を受け取るアドレスをそろえることをおすすめします（送信元は `, h("a", { href: "#/settings?tab=connections" }, "接続設定"), " で変更できます）。")
        : null].filter(Boolean),
    );
  };
  inputs.sender_email.addEventListener("input", checkSender);
  checkSender();
  inputs.sender_email.closest("label").append(senderNote);
  const msg = h("div");
  const save = h("button", { class: "primary", id: "profile-save" }, "送信者情報を保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      root.querySelectorAll(".field-error").forEach((x) => x.remove());
      const profile = {};
      for (const [k, el] of Object.entries(inputs)) profile[k] = el.value.trim();
      const missing = FIELDS.filter(([k, , , req]) => req && !profile[k]).map(([, label]) => label);
      try {
        await put("/api/settings", { settings: { sender_profile: profile } });
      } catch (e) {
        if (e.status !== 422 || !Array.isArray(e.detail)) throw e;
        for (const f of e.detail) {
          const key = Array.isArray(f.loc) ? f.loc[f.loc.length - 1] : "";
          if (inputs[key]) inputs[key].closest("label").append(h("small", { class: "field-error" }, f.msg));
        }
        throw new Error("保存できませんでした。赤字の項目を直してください。");
      }
      ctx.profile = profile;
      markEdited();
      // The postal address is not needed to write a message, only to send a real mail.
      const noAddress = profile.sender_address ? "" : "（メールの実送信には住所も必要です）";
      show(msg, missing.length || noAddress ? "warn" : "ok", missing.length ? `保存しました。営業文の作成には次の項目が必要です: ${missing.join("、")}${noAddress}` : `保存しました${noAddress}`);
    }),
  );
  const root = panel(
    "送信者情報",
    h("p", { class: "help" }, "営業文には、ここに入力した内容と、企業の公開情報で確認できた事実だけが使われます。* は必須です。"),
    h("div", { class: "grid" }, cells.slice(0, 9)),
    h("div", { class: "grid", style: "grid-template-columns:1fr 1fr;margin-top:12px" }, cells.slice(9)),
    h("div", { class: "row", style: "margin-top:12px" }, field("トーン", inputs.tone), field("長さ", inputs.length), field("個別化の強さ", inputs.personalization)),
    h("div", { class: "row", style: "margin-top:12px" }, save, unsavedNote),
    msg,
  );
  return root;
}

export const PANELS = [profileEditor, disclosurePanel, previewPanel];

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const body = h("div");
  main.append(body);
  try {
    const s = await get("/api/settings");
    const ctx = { settings: s, profile: (s.app && s.app.sender_profile) || {} };
    body.replaceChildren(...PANELS.map((p) => p(ctx)));
  } catch (e) {
    body.replaceChildren(h("div", { class: "alert error" }, e.message));
  }
}
