// Section 10 panel: whether the sender's own domain publishes what receivers check (SPF, DMARC,
// MX), each line with the one request for the domain's administrator, and what the receiving
// server concluded about the test mail (DKIM can only be seen there).
import { get, post } from "../api.js";
import { h, panel, show, busy } from "../ui.js";
import { formatTime } from "../components/format.js";

const LEVELS = {
  ok: ["ok", "問題なし"],
  warn: ["warn", "注意"],
  error: ["ng", "要対応"],
  unknown: ["info", "確認できず"],
};

function levelPill(level) {
  const [cls, text] = LEVELS[level] || LEVELS.unknown;
  return h("span", { class: `pill ${cls}` }, text);
}

function reportView(state) {
  const r = state.report;
  if (!r) return h("p", { class: "help", id: "sender-domain-never" }, "まだ確認していません。「今すぐ確認」を押してください。");
  const summaryKind = { ok: "ok", warn: "warn", error: "error" }[r.status] || "info";
  return h(
    "div",
    { id: "sender-domain-report" },
    state.stale ? h("div", { class: "alert warn" }, "送信元メールアドレスか SMTP サーバが前回の確認から変わっています。もう一度確認してください。") : null,
    h("div", { class: `alert ${summaryKind}`, id: "sender-domain-summary" }, `${r.domain ? `ドメイン ${r.domain}: ` : ""}${r.summary}`),
    h(
      "table",
      { class: "data", id: "sender-domain-lines" },
      h("thead", {}, h("tr", {}, h("th", {}, "項目"), h("th", {}, "結果"), h("th", {}, "内容とドメイン管理者への依頼"))),
      h(
        "tbody",
        {},
        (r.lines || []).map((l) =>
          h(
            "tr",
            { dataset: { key: l.key, level: l.level } },
            h("td", { class: "nowrap" }, l.title),
            h("td", {}, levelPill(l.level)),
            h(
              "td",
              {},
              h("div", {}, l.text),
              l.found ? h("div", {}, h("small", { class: "muted" }, `登録内容: ${l.found}`)) : null,
              l.ask ? h("div", { class: "ask" }, h("strong", {}, "依頼: "), l.ask) : null,
            ),
          ),
        ),
      ),
    ),
    h("p", { class: "help" }, `確認日時: ${formatTime(r.checked_at)}　DKIM（電子署名）は DNS だけでは確認できません。テストメールを送ったあと、下の「テストメールの認証結果」で確認してください。`),
  );
}

function authView(r) {
  const rows = ["spf", "dkim", "dmarc"].map((m) => {
    const v = r[m] || "";
    const cls = v === "pass" ? "ok" : v ? "ng" : "info";
    return [h("dt", {}, m.toUpperCase()), h("dd", {}, h("span", { class: `pill ${cls}` }, v ? `${v === "pass" ? "合格" : "不合格"}（${v}）` : "記載なし"))];
  });
  return h(
    "div",
    { id: "auth-results" },
    h("div", { class: `alert ${r.state === "found" ? "info" : "warn"}` }, r.text),
    r.state === "found" ? h("dl", { class: "kv" }, rows) : null,
  );
}

function authForm() {
  const result = h("div", { id: "auth-results-slot" });
  const id = h("input", { type: "text", id: "auth-message-id", size: 48, placeholder: "<...@...>" });
  const read = h("button", { id: "auth-read" }, "認証結果を読み取る");
  read.addEventListener("click", () =>
    busy(read, result, async () => {
      show(result, "info", "受信箱を確認しています…");
      const r = await post("/api/deliverability/test-mail-results", { message_id: id.value.trim() });
      result.replaceChildren(authView(r));
    }),
  );
  return h(
    "div",
    {},
    h("h3", {}, "テストメールの認証結果（SPF・DKIM・DMARC）"),
    h("p", { class: "help" }, "上のテストメールを自分の受信箱（「受信箱の確認」で設定したメールボックス）に送った場合、受信したサーバの判定（Authentication-Results）を読み取ります。テストメール送信後に表示される Message-ID を入力してください。"),
    h("div", { class: "row" }, id, read),
    result,
  );
}

export function senderDomainPanel() {
  const body = h("div", { id: "sender-domain" }, h("p", { class: "help" }, "読み込み中…"));
  const slot = h("div", { id: "sender-domain-error" });
  const check = h("button", { class: "primary", id: "sender-domain-check" }, "今すぐ確認");
  const render = (state) => body.replaceChildren(reportView(state));
  get("/api/deliverability/sender-domain").then(render, (e) => show(slot, "error", e.message));
  check.addEventListener("click", () =>
    busy(check, slot, async () => {
      show(slot, "info", "DNS を確認しています…");
      render(await post("/api/deliverability/sender-domain/check"));
      show(slot, null, null);
    }),
  );
  return panel(
    "送信ドメインの確認",
    h("p", { class: "help" }, "送信元メールアドレスのドメインに、受信側が本物のメールか確かめるための設定（SPF・DMARC）と、返信・不達通知を受け取る MX があるかを DNS で確認します。2024 年から Gmail などの大手はこれらが無いメールを迷惑メール扱いや受信拒否にします。"),
    h("div", { class: "row" }, check),
    slot,
    body,
    authForm(),
  );
}
