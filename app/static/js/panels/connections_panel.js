// 「接続設定」 panel of 10. システム設定: SMTP, IMAP, gBizINFO and the chat API typed in here
// instead of editing files. Plain values go to the .env file and take effect at once; passwords
// and tokens go to the OS credential store and are never shown again, only whether they are set.
import { get, put } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";

const HELP = {
  smtp: "営業メールとテストメールの送信に使います。ポートは 587（STARTTLS）か 465（SSL/TLS）が一般的です。",
  imap: "自動返信（配信停止・不達の読み取り）で受信箱を読むのに使います。メールは既読になりません。",
  gbizinfo: "gBizINFO の API トークンがあると、企業の公式サイトや従業員数などを含めて検索できます。",
  chat: "API キーがあると営業文を AI で作成できます。ない場合はテンプレートで作成します。",
};

function setPill(on, id) {
  return h("span", { class: `pill ${on ? "ok" : ""}`, id }, on ? "設定済み" : "未設定");
}

function groupForm(group, store, onSaved) {
  const inputs = {};
  const rows = group.fields.map((f) => {
    let el;
    if (f.kind === "flag") {
      el = h("input", { type: "checkbox", id: `conn-${f.key}` });
      el.checked = f.value === "true";
      inputs[f.key] = el;
      return h("label", { class: "row conn-flag" }, el, f.label, setPill(f.set, `conn-set-${f.key}`));
    }
    if (f.secret) {
      el = h("input", { type: "password", id: `conn-${f.key}`, autocomplete: "new-password", size: 30, placeholder: f.set ? "設定済み（変更するときだけ入力）" : "未設定" });
      el.disabled = !store.available;
    } else {
      el = h("input", { type: f.kind === "port" ? "number" : "text", id: `conn-${f.key}`, size: 30 });
      el.value = f.value || "";
    }
    inputs[f.key] = el;
    const label = h("span", {}, f.label, " ", setPill(f.set, `conn-set-${f.key}`));
    const wrap = field("", el);
    wrap.firstChild.replaceWith(label);
    if (f.secret && f.overridden) wrap.append(h("small", { class: "muted" }, "環境変数または .env の値が使われています"));
    return wrap;
  });
  const msg = h("div", { id: `conn-msg-${group.key}` });
  const save = h("button", { class: "primary", id: `conn-save-${group.key}` }, "保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      panelEl.querySelectorAll(".field-error").forEach((x) => x.remove());
      const values = {};
      for (const f of group.fields) {
        const el = inputs[f.key];
        if (f.kind === "flag") {
          if (el.checked !== (f.value === "true")) values[f.key] = el.checked;
        } else if (f.secret) {
          if (el.value) values[f.key] = el.value;
        } else if (el.value.trim() !== (f.value || "")) {
          values[f.key] = el.value.trim();
        }
      }
      if (!Object.keys(values).length) {
        show(msg, "info", "変更はありません。");
        return;
      }
      let r;
      try {
        r = await put("/api/connections", { values });
      } catch (e) {
        if (e.status !== 422 || !Array.isArray(e.detail)) throw e;
        for (const f of e.detail) {
          const key = Array.isArray(f.loc) ? f.loc[f.loc.length - 1] : "";
          const el = inputs[key];
          if (el) (el.closest("label") || el.parentElement).append(h("small", { class: "field-error" }, f.msg));
        }
        throw new Error("保存できませんでした。赤字の項目を直してください。");
      }
      await onSaved(r, group.key);
    }),
  );
  const panelEl = h(
    "fieldset",
    { class: "conn-group", id: `conn-group-${group.key}` },
    h("legend", {}, group.title),
    h("p", { class: "help" }, HELP[group.key] || ""),
    h("div", { class: "grid" }, rows),
    h("div", { class: "row", style: "margin-top:8px" }, save),
    msg,
  );
  return panelEl;
}

export function connectionsPanel(ctx) {
  const body = h("div", { id: "connections" }, h("p", { class: "muted" }, "読み込み中…"));
  const draw = (state, note) => {
    const store = state.credential_store;
    body.replaceChildren(
      h(
        "div",
        { class: `alert ${store.available ? "info" : "warn"}`, id: "credential-store" },
        store.available ? store.message : [h("strong", {}, "資格情報ストアを使えません。"), " ", store.message],
      ),
      h("p", { class: "help" }, "設定ファイル: ", h("code", { id: "env-file-path" }, state.env_file), "（パスワードやトークン以外の値はここに保存され、すぐに反映されます。再起動は不要です）"),
      ...state.groups.map((g) =>
        groupForm(g, store, async (r, key) => {
          const note = { key, kind: r.warnings.length ? "warn" : "ok", text: ["保存しました。", ...r.warnings].join("\n") };
          // The whole screen is drawn again so the mail panel below shows the new settings too.
          if (ctx && ctx.reload) {
            ctx.connectionsNote = note;
            await ctx.reload();
          } else {
            draw(r.status, note);
          }
        }),
      ),
    );
    if (note) show(body.querySelector(`#conn-msg-${note.key}`), note.kind, note.text);
  };
  const pending = ctx && ctx.connectionsNote;
  if (ctx) ctx.connectionsNote = null;
  get("/api/connections")
    .then((s) => draw(s, pending))
    .catch((e) => show(body, "error", e.message));
  return panel("接続設定", body);
}
