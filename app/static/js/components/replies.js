// Replies to our sends, as every screen shows them: the class as a pill (要確認 beside it when
// the rules could not tell an opt-out), the answer's text, the mail it answers, a reply link for
// the user's mail program, and the user's marks (対応済み, a corrected class).
import { post } from "../api.js";
import { h, busy, show } from "../ui.js";
import { pill } from "./pill.js";
import { CHANNEL_LABELS, REPLY_CLASS_KINDS, REPLY_CLASS_LABELS, REVIEW_LABEL, label } from "./labels.js";
import { formatTime } from "./format.js";
import { mailtoLink } from "./links.js";

export function replyPill(r) {
  return h(
    "span",
    { class: "reply-pills", dataset: { replyClass: r.reply_class || "" } },
    pill(label(REPLY_CLASS_LABELS, r.reply_class), REPLY_CLASS_KINDS[r.reply_class] || ""),
    r.needs_review ? pill(REVIEW_LABEL, "warn", { class: "review" }) : null,
  );
}

// The percentage of a fraction, one decimal when small.
export function percent(rate) {
  const p = (Number(rate) || 0) * 100;
  return `${p < 10 && p > 0 ? p.toFixed(1) : Math.round(p)}%`;
}

export function rateText(sent, replied, rate) {
  return sent ? `${percent(rate)}（送信 ${sent} 件中 返信 ${replied} 件）` : "送信の記録がありません";
}

// Whether a person wrote it (not a bounce or an automatic answer): only that is answered.
export function isPersonal(r) {
  return r.kind === "reply" || r.kind === "opt_out";
}

// A link that opens the user's mail program on an answer to the reply.
export function replyLink(r, text = "メールソフトで返信") {
  if (!r.mailto || !isPersonal(r)) return null;
  return mailtoLink(r.mailto, text, { class: "reply-mailto" });
}

// The user's buttons: 対応済み (or back), and for 要確認 whether it is an opt-out.
export function replyActions(r, onChanged) {
  const msg = h("span", { class: "small" });
  const handled = h("button", { class: "small", dataset: { action: "handled" } }, r.handled ? "未対応に戻す" : "対応済みにする");
  handled.addEventListener("click", () =>
    busy(handled, msg, async () => {
      await post(`/api/replies/${r.id}/handled`, { handled: !r.handled });
      await onChanged();
    }),
  );
  const out = isPersonal(r) || r.needs_review ? [handled] : [];
  if (r.needs_review) {
    const optOut = h("button", { class: "small danger", dataset: { action: "opt-out" } }, "配信停止として登録");
    optOut.addEventListener("click", () =>
      busy(optOut, msg, async () => {
        await post(`/api/replies/${r.id}/class`, { reply_class: "opt_out" });
        await onChanged();
      }),
    );
    const keep = h("button", { class: "small", dataset: { action: "not-opt-out" } }, "配信停止ではない");
    keep.addEventListener("click", () =>
      busy(keep, msg, async () => {
        await post(`/api/replies/${r.id}/class`, { reply_class: r.reply_class === "opt_out" ? "not_interested" : r.reply_class });
        await onChanged();
      }),
    );
    out.push(optOut, keep);
  }
  return h("span", { class: "row reply-actions" }, out, msg);
}

// The class the user corrects: a select that saves on change.
function classSelect(r, onChanged, slot) {
  const sel = h(
    "select",
    { class: "reply-class-select", "aria-label": "分類を修正" },
    Object.entries(REPLY_CLASS_LABELS).map(([code, text]) => h("option", { value: code }, text)),
  );
  sel.value = r.reply_class;
  sel.addEventListener("change", async () => {
    sel.disabled = true;
    try {
      await post(`/api/replies/${r.id}/class`, { reply_class: sel.value });
      await onChanged();
    } catch (e) {
      show(slot, "error", e.message);
      sel.value = r.reply_class;
    } finally {
      sel.disabled = false;
    }
  });
  return sel;
}

// One reply in full: who wrote when, what, about which send, with the user's marks.
export function replyCard(r, { onChanged = async () => {}, showCompany = true } = {}) {
  const msg = h("div");
  const bounce = r.kind === "bounce" || r.kind === "bounce_temporary";
  const meta = [
    showCompany && r.company_name ? h("strong", {}, r.company_name) : null,
    h("span", { class: "muted small" }, `${bounce ? `宛先 ${r.address}` : r.sender || r.address || "差出人不明"}・${formatTime(r.mail_date || r.at)}`),
    r.channel && !bounce ? h("span", { class: "muted small" }, `${label(CHANNEL_LABELS, r.channel)}への返信`) : null,
    r.handled ? pill(`対応済み（${formatTime(r.handled_at)}）`, "ok", { class: "handled" }) : null,
  ];
  const notes = [];
  if (r.return_date) notes.push(`戻り: ${r.return_date.replace(/^(\d{4})-(\d\d)-(\d\d)$/, (_, y, m, d) => `${y}年${Number(m)}月${Number(d)}日`)}`);
  if (r.ai_label && r.ai_class !== r.reply_class) notes.push(`チャットAIの判定: ${r.ai_label}`);
  if (r.class_source === "user") notes.push("分類は利用者が修正しました");
  return h(
    "div",
    { class: `reply-card${r.needs_review ? " review" : ""}`, dataset: { id: r.id, replyClass: r.reply_class } },
    h("div", { class: "row reply-head" }, replyPill(r), meta),
    h("div", { class: "small reply-subject" }, "件名: ", r.subject || "（件名なし）"),
    h("pre", { class: "detail-body reply-body" }, bounce ? r.reason || "" : r.body || "（本文なし）"),
    notes.length ? h("div", { class: "muted small" }, notes.join("・")) : null,
    r.reason && r.needs_review ? h("div", { class: "small muted" }, r.reason) : null,
    h(
      "div",
      { class: "row small reply-foot" },
      replyLink(r),
      r.message_id ? h("span", { class: "muted" }, "Message-ID: ", h("code", { class: "clip wide", title: r.message_id }, r.message_id)) : null,
      h("span", { style: "flex:1" }),
      h("label", { class: "row" }, h("span", { class: "muted" }, "分類"), classSelect(r, onChanged, msg)),
      replyActions(r, onChanged),
    ),
    msg,
  );
}
