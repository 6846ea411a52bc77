// Section 10 panel: the SMTP configuration as the server sees it, and a test mail to the
// operator's own address.
import { post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";

// Fields of the connection settings above this panel, by their keys.
const MISSING_LABELS = { SMTP_HOST: "SMTP サーバ", SMTP_USERNAME: "ユーザー名", SMTP_PASSWORD: "パスワード", SENDER_EMAIL: "送信元メールアドレス" };

function securityText(smtp) {
  if (smtp.use_ssl) return "SSL/TLS（接続の最初から暗号化）";
  if (smtp.use_tls) return "STARTTLS（接続後に暗号化）";
  return "なし（暗号化しない）";
}

function statusList(smtp) {
  const configured = Boolean(smtp.configured);
  const missing = (Array.isArray(smtp.missing_keys) ? smtp.missing_keys : []).map((k) => MISSING_LABELS[k] || k);
  const problems = Array.isArray(smtp.problems) ? smtp.problems : [];
  const noAuth = smtp.auth === "none";
  const sender = smtp.sender_email ? (smtp.sender_name ? `${smtp.sender_name} <${smtp.sender_email}>` : smtp.sender_email) : "（未設定）";
  return h(
    "dl",
    { class: "kv", id: "smtp-status" },
    h("dt", {}, "状態"),
    h("dd", {}, h("span", { class: `pill ${configured ? "ok" : "ng"}`, id: "smtp-configured" }, configured ? "送信可能" : "設定が不足しています")),
    missing.length ? [h("dt", {}, "不足している設定"), h("dd", { id: "smtp-missing" }, missing.join("、"))] : null,
    problems.length ? [h("dt", {}, "直す必要がある設定"), h("dd", { id: "smtp-problems" }, problems.join("\n"))] : null,
    h("dt", {}, "SMTP サーバ"),
    h("dd", { id: "smtp-server" }, smtp.host ? `${smtp.host}:${smtp.port}` : "（未設定）"),
    h("dt", {}, "暗号化"),
    h("dd", { id: "smtp-security" }, securityText(smtp)),
    h("dt", {}, "認証"),
    h("dd", { id: "smtp-auth" }, noAuth ? h("span", { class: "pill warn" }, "認証なし（ログインしないで送信します）") : "ユーザー名とパスワードでログイン"),
    noAuth ? null : [h("dt", {}, "ユーザー名"), h("dd", {}, smtp.username || "（未設定）")],
    h("dt", {}, "送信元"),
    h("dd", { id: "smtp-sender" }, sender),
  );
}

function testForm(smtp) {
  const result = h("div", { id: "smtp-test-result" });
  const to = h("input", { type: "email", id: "smtp-test-to", size: 36, placeholder: "you@your-company.co.jp", autocomplete: "email" });
  const confirm = h("input", { type: "checkbox", id: "smtp-test-confirm" });
  const send = h("button", { class: "primary", id: "smtp-test-send" }, "テストメールを送信");
  const configured = Boolean(smtp.configured);
  const sync = () => {
    send.disabled = !configured || !confirm.checked || !to.value.trim();
  };
  confirm.addEventListener("change", sync);
  to.addEventListener("input", sync);
  sync();
  send.addEventListener("click", () =>
    busy(send, result, async () => {
      show(result, "info", "送信中…");
      const r = await post("/api/send/smtp-test", { to_address: to.value.trim(), confirm_owned_address: confirm.checked });
      if (r.result === "success") {
        show(result, "ok", `テストメールを送信しました。受信箱を確認してください。\nMessage-ID: ${r.message_id}`);
        // The read-back of the receiving server's verdict needs this id.
        const idInput = document.getElementById("auth-message-id");
        if (idInput && r.message_id) idInput.value = r.message_id;
      } else {
        show(result, "error", `テストメールを送信できませんでした。\n${r.error_ja || "原因不明のエラーです"}`);
      }
    }).finally(sync),
  );
  return h(
    "div",
    {},
    h("h3", {}, "テストメール"),
    h("p", { class: "help" }, "設定を確かめるため、固定の件名と本文のテストメールを実際に 1 通送ります（送信モードに関係なく送信されます）。宛先は必ずご自身が受信できるアドレスにしてください。"),
    configured ? null : h("div", { class: "alert warn" }, "SMTP 設定が不足しているため、テストメールは送信できません。上の「接続設定」で入力してください。"),
    h("div", { class: "row" }, field("宛先メールアドレス", to, { required: true })),
    h("label", { class: "row", style: "margin-top:8px" }, confirm, "このアドレスは自分（管理者）が所有し、受信できるアドレスです"),
    h("div", { class: "row", style: "margin-top:10px" }, send),
    result,
  );
}

export function smtpPanel(ctx) {
  const smtp = ctx.settings.smtp || {};
  return panel(
    "メール送信（SMTP）",
    h("p", { class: "help" }, "SMTP の接続先とパスワードは上の「接続設定」で入力します。パスワードは画面に表示されません。"),
    statusList(smtp),
    testForm(smtp),
  );
}
