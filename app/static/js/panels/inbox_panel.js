// Section 10 panels of the mailbox: its connection status, the reply check with the optional
// periodic check, and the autoresponder (settings, reply preview, run now with its details).
import { get, put, post } from "../api.js";
import { h, panel, field, show, busy, toast } from "../ui.js";
import { pill } from "../components/pill.js";
import { formatTimeSeconds } from "../components/format.js";

const RESULT_LABELS = { sent: "返信済み", dry_run: "dry_run（送信なし）", failed: "失敗", skipped: "見送り", unknown: "結果不明（再送しません）" };
const RESULT_KINDS = { sent: "ok", dry_run: "info", failed: "ng", skipped: "", unknown: "warn" };

function detailsTable(id, details) {
  if (!details.length) return h("p", { class: "muted", id }, "対象のメールはありませんでした。");
  return h(
    "table",
    { class: "data", id },
    h("thead", {}, h("tr", {}, ["宛先", "結果", "理由", "エラー"].map((t) => h("th", {}, t)))),
    h(
      "tbody",
      {},
      details.map((d) =>
        h(
          "tr",
          {},
          h("td", {}, d.to || "—"),
          h("td", { class: "nowrap" }, pill(RESULT_LABELS[d.result] || d.result, RESULT_KINDS[d.result] || "", { dataset: { result: d.result } })),
          h("td", {}, d.reason || ""),
          h("td", {}, d.error || ""),
        ),
      ),
    ),
  );
}

// What one check found, in one line, and the folders that could not be read.
function checkSummary(r) {
  const parts = [`新しく読んだメール ${r.checked - r.already} 件`];
  const answers = r.replies + r.opt_outs;
  parts.push(`返信 ${answers} 件（関心あり ${r.interested} 件・要確認 ${r.review} 件）`);
  parts.push(`配信停止の申し出 ${r.opt_outs} 件`, `宛先不明 ${r.bounces} 件`, `一時的な配信遅延 ${r.temporary} 件`, `自動返信 ${r.auto_replies} 件`);
  let text = parts.join("・");
  if (r.not_ours) text += `（送信したメールと関係のないメール ${r.not_ours} 件）`;
  if (r.remaining) text += `\n件数が多いため、残り ${r.remaining} 件は次回の確認で読みます。`;
  for (const f of r.folders || []) if (f.error) text += `\n${f.error}`;
  return text;
}

function lastText(p) {
  return p.last_at ? `${formatTimeSeconds(p.last_at)}　${p.last_summary}` : "まだありません";
}

export function mailboxPanel() {
  const body = h("div", { id: "inbox-panel" }, h("p", { class: "muted" }, "読み込み中…"));
  const msg = h("div");
  async function draw() {
    const st = await get("/api/inbox/status");
    const m = st.mailbox;
    const p = st.periodic;
    const enabled = h("input", { type: "checkbox", id: "inbox-periodic-enabled" });
    enabled.checked = Boolean(p.enabled);
    const minutes = h("input", { type: "number", id: "inbox-periodic-minutes", min: "5", max: "1440", value: String(p.interval_minutes) });
    const extra = h("input", { type: "text", id: "inbox-extra-folder", value: p.extra_folder || "", placeholder: "例: 迷惑メール", maxlength: "200" });
    const save = h("button", { id: "inbox-periodic-save" }, "定期確認の設定を保存");
    save.addEventListener("click", () =>
      busy(save, msg, async () => {
        const n = Number(minutes.value);
        if (!Number.isInteger(n) || n < 5 || n > 1440) throw new Error("確認の間隔は5〜1440分の整数で入力してください");
        await put("/api/settings", { settings: { inbox_check: { enabled: enabled.checked, interval_minutes: n, extra_folder: extra.value.trim() } } });
        toast("ok", "定期確認の設定を保存しました");
        await draw();
      }),
    );
    const result = h("div", { id: "inbox-check-result" });
    const check = h("button", { class: "primary", id: "inbox-check" }, "返信を今すぐ確認");
    check.disabled = !m.configured;
    check.addEventListener("click", () =>
      busy(check, result, async () => {
        show(result, "info", "受信メールを確認しています…");
        try {
          const r = await post("/api/inbox/check");
          show(result, "ok", checkSummary(r));
        } finally {
          window.dispatchEvent(new Event("voramo:inbox-checked"));
          // The last check is this one now.
          const now = await get("/api/inbox/status").catch(() => null);
          const dd = document.getElementById("inbox-last");
          if (now && dd) dd.replaceChildren(lastText(now.periodic), now.periodic.last_error ? h("div", { class: "alert error" }, now.periodic.last_error) : "");
        }
      }, () => !m.configured),
    );
    body.replaceChildren(
      h(
        "dl",
        { class: "kv", id: "inbox-status" },
        h("dt", {}, "状態"),
        h("dd", {}, pill(m.configured ? "接続設定あり" : "設定が不足しています", m.configured ? "ok" : "ng", { id: "inbox-configured" })),
        m.missing.length ? [h("dt", {}, "不足している設定"), h("dd", { id: "inbox-missing" }, m.missing.join("、"))] : null,
        h("dt", {}, "IMAP サーバ"),
        h("dd", {}, m.host ? `${m.host}:${m.port}` : "（未設定）"),
        h("dt", {}, "暗号化"),
        h("dd", {}, m.use_ssl ? "SSL/TLS（接続の最初から暗号化）" : "なし（このコンピュータ内のサーバのみ。それ以外は STARTTLS 必須）"),
        h("dt", {}, "ユーザー名"),
        h("dd", {}, m.username || "（未設定）"),
        h("dt", {}, "フォルダ"),
        h("dd", {}, m.folder, p.extra_folder ? `、${p.extra_folder}` : ""),
        h("dt", {}, "前回の確認"),
        h("dd", { id: "inbox-last" }, lastText(p), p.last_error ? h("div", { class: "alert error" }, p.last_error) : null),
        p.next_at && !p.paused ? [h("dt", {}, "次回の定期確認"), h("dd", { id: "inbox-next" }, `${formatTimeSeconds(p.next_at)} ごろ`)] : null,
      ),
      h("h3", {}, "返信の確認"),
      h(
        "p",
        { class: "help" },
        "送信したメールへの返信を読み、送信記録・キャンペーン・企業に結び付けて「関心あり」「不要」「配信停止」「不在」「宛先不明」「その他」に分類します。配信停止の申し出はその差出人を、配信不能の通知（恒久的なエラー）はその宛先を配信停止リストに登録します。既読・未読に関係なく、前回の確認より後に届いたメールを一度ずつ読みます。メールを既読にしたり、フラグを変えたりすることはありません。",
      ),
      h("div", { class: "row" }, check),
      result,
      h("h3", {}, "定期確認"),
      h("p", { class: "help" }, "Voramo の起動中、指定した間隔で返信を確認します（自動返信が有効なら、そのあと自動返信も実行します）。ログインに失敗した場合は、設定を直すまで定期確認を止めます。"),
      h(
        "div",
        { class: "row" },
        h("label", { class: "row" }, enabled, "定期的に確認する"),
        field("間隔（分）", minutes),
        field("追加で確認するフォルダ（任意）", extra, { help: "迷惑メールフォルダに入った返信も読むときに指定します" }),
        save,
      ),
    );
  }
  draw().catch((e) => show(msg, "error", e.message));
  return panel(
    "受信メール（IMAP）",
    h("p", { class: "help" }, "IMAP の接続先とパスワードは ", h("a", { href: "#/settings?tab=connections" }, "「接続設定」タブ"), " の「メール受信（IMAP）」で入力します。パスワードは画面に表示されません。"),
    body,
    msg,
  );
}

function preview(subject, body, sample) {
  let text = body;
  for (const [k, v] of Object.entries(sample)) text = text.split(`{${k}}`).join(v);
  return `件名: ${subject}\n\n${text}`;
}

export function autoresponderPanel(ctx) {
  const section = ctx.settings.app.autoresponder || {};
  const body = h("div", { id: "ar-panel" }, h("p", { class: "muted" }, "読み込み中…"));
  const msg = h("div");
  async function draw() {
    const st = await get("/api/autoresponder");
    const enabled = h("input", { type: "checkbox", id: "ar-enabled" });
    enabled.checked = Boolean(st.enabled);
    const keywords = h("input", { type: "text", id: "ar-keywords", value: st.keywords.join("、"), style: "width:100%" });
    const daily = h("input", { type: "number", id: "ar-daily", min: "0", value: String(st.daily_limit) });
    const cooldown = h("input", { type: "number", id: "ar-cooldown", min: "0", value: String(st.cooldown_days) });
    const download = h("input", { type: "url", id: "ar-download", value: st.download_url, placeholder: "https://example.co.jp/download/trial" });
    const product = h("input", { type: "url", id: "ar-product", value: st.product_url || "" });
    const subject = h("input", { type: "text", id: "ar-subject", value: st.subject });
    const text = h("textarea", { id: "ar-body", rows: "18", style: "width:100%" });
    text.value = st.body;
    const pre = h("pre", { class: "detail-body", id: "ar-preview" });
    const sync = () => {
      pre.textContent = preview(subject.value, text.value, {
        name: "tanaka",
        download_url: download.value || "（ダウンロードURL未設定）",
        product_url: product.value || "（製品ページ未設定）",
      });
    };
    for (const el of [subject, text, download, product]) el.addEventListener("input", sync);
    sync();

    const save = h("button", { class: "primary", id: "ar-save" }, "自動返信の設定を保存");
    save.addEventListener("click", () =>
      busy(save, msg, async () => {
        const words = keywords.value.split(/[、,\n]/).map((w) => w.trim()).filter(Boolean);
        const next = {
          ...section,
          enabled: enabled.checked,
          keywords: words,
          daily_limit: Number(daily.value),
          cooldown_days: Number(cooldown.value),
          download_url: download.value.trim(),
          product_url: product.value.trim(),
          subject: subject.value === st.default_subject ? "" : subject.value,
          body: text.value === st.default_body ? "" : text.value,
        };
        if (!Number.isInteger(next.daily_limit) || !Number.isInteger(next.cooldown_days)) throw new Error("上限と日数は整数で入力してください");
        await put("/api/settings", { settings: { autoresponder: next } });
        toast("ok", "自動返信の設定を保存しました");
        await ctx.reload();
      }),
    );

    const result = h("div", { id: "ar-run-result" });
    const run = h("button", { id: "ar-run" }, "自動返信を今すぐ実行");
    run.addEventListener("click", () =>
      busy(run, result, async () => {
        show(result, "info", "受信メールを確認しています…");
        const r = await post("/api/autoresponder/run");
        result.replaceChildren(
          h("div", { class: "alert ok", id: "ar-run-counts" }, `確認 ${r.checked} 件・返信 ${r.replied} 件・見送り ${r.skipped} 件・失敗 ${r.failed} 件${r.unknown ? `・結果不明 ${r.unknown} 件` : ""}${r.dry_run ? "（dry_run: 実際には送信していません）" : ""}`),
          detailsTable("ar-run-details", r.details),
        );
        await drawLogs();
      }),
    );

    const logsBox = h("div", { id: "ar-logs" });
    async function drawLogs() {
      const s = await get("/api/autoresponder");
      logsBox.replaceChildren(
        s.logs.length
          ? h(
              "table",
              { class: "data" },
              h("thead", {}, h("tr", {}, ["日時（日本時間）", "宛先", "結果", "理由"].map((t) => h("th", {}, t)))),
              h("tbody", {}, s.logs.map((l) => h("tr", {}, h("td", { class: "nowrap" }, formatTimeSeconds(l.at)), h("td", {}, l.to || "—"), h("td", { class: "nowrap" }, RESULT_LABELS[l.result] || l.result), h("td", {}, l.reason || "")))),
            )
          : h("p", { class: "muted" }, "記録はまだありません。"),
      );
    }

    body.replaceChildren(
      st.mode === "dry_run"
        ? h("div", { class: "alert info" }, "送信モードが dry_run のため、返信は記録だけで実際には送信しません。")
        : h("div", { class: "alert warn" }, "送信モードが dry_run 以外のため、実行すると返信メールを実際に送信します。"),
      h("label", { class: "row" }, enabled, "自動返信を有効にする"),
      field("キーワード（「、」区切り）", keywords, { help: "件名か本文にいずれかを含むメールに返信します（大文字・小文字は区別しません）" }),
      h(
        "div",
        { class: "grid" },
        field("1日の返信上限（件）", daily),
        field("同じ相手に再び返信するまでの日数", cooldown),
        field("ダウンロードURL", download, { required: true }),
        field("製品ページURL", product),
      ),
      field("件名", subject),
      h("div", { class: "columns" }, field("本文テンプレート（{name}・{download_url}・{product_url} が置き換わります）", text, { help: "既定の本文の紹介文と署名は、4. 営業文生成設定の会社名・メールアドレス・電話番号・URL から作られます。" }), h("div", {}, h("span", { class: "muted" }, "プレビュー"), pre)),
      h("div", { class: "row", style: "margin-top:10px" }, save, run),
      result,
      h("h3", {}, "最近の記録（30 件）"),
      logsBox,
    );
    await drawLogs();
  }
  draw().catch((e) => show(msg, "error", e.message));
  return panel(
    "自動返信（体験版の請求）",
    h("p", { class: "help" }, "体験版のダウンロードを求めるお問い合わせに、ダウンロードURLを返信します。自動送信メール・一斉配信・返信不可のアドレス・配信停止リストの相手には返信せず、同じ相手には再返信までの日数が過ぎるまで返信しません。"),
    body,
    msg,
  );
}
