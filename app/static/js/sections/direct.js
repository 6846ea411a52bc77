// 7. 個別送信: one company contacted directly — pick it by name, see its verdict, destination
// and channel, write or generate the message, dry run first, then the real send behind a
// confirmation that shows the destination. A form result shows its screenshots inline.
import { ApiError, get, post } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { UNCONFIRMED_CODE, confirmDialog, duplicateRiskDialog } from "../components/dialogs.js";
import { METHOD_LABELS, MODE_LABELS, label, resultPill } from "../components/labels.js";
import { SAFETY_KINDS } from "../components/pill.js";
import { shotFigures } from "../components/form_evidence.js";

function verdictPill(status, code) {
  return h("span", { class: `pill ${SAFETY_KINDS[code] || "warn"}`, id: "direct-verdict" }, status);
}

function resultView(r, channel, dryRun) {
  const shots = Array.isArray(r.screenshots) ? r.screenshots : [];
  const rows = [
    [h("dt", {}, "結果"), h("dd", { id: "direct-result" }, resultPill(r.result))],
    [h("dt", {}, "送信"), h("dd", {}, dryRun ? "テスト（外部には送信していません）" : "実際に送信しました")],
  ];
  if (r.error_ja) rows.push([h("dt", {}, "理由"), h("dd", { id: "direct-error" }, r.error_ja)]);
  if (Array.isArray(r.warnings) && r.warnings.length)
    rows.push([h("dt", {}, "注意"), h("dd", { id: "direct-warnings" }, r.warnings.map((w) => h("div", { class: "alert warn" }, w)))]);
  if (channel === "email" && r.message_id) rows.push([h("dt", {}, "Message-ID"), h("dd", {}, r.message_id)]);
  if (channel === "form" && r.url) rows.push([h("dt", {}, "フォーム"), h("dd", {}, r.url)]);
  return h(
    "div",
    { id: "direct-outcome" },
    h("dl", { class: "kv" }, rows),
    shots.length
      ? [
          h("h3", {}, "スクリーンショット"),
          shotFigures(shots, "direct-shots"),
        ]
      : null,
    h("p", { class: "muted small" }, "この送信は ", h("a", { href: "#/history" }, "送信履歴"), " にも記録されています。"),
  );
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const msg = h("div");
  let settings;
  try {
    settings = await get("/api/settings");
  } catch (e) {
    show(msg, "error", e.message);
    main.append(msg);
    return;
  }
  const mode = settings.app.mode;
  let company = null;

  // ---- company ----
  const q = h("input", { type: "text", id: "direct-q", placeholder: "企業名の一部" });
  const searchBtn = h("button", { id: "direct-search" }, "検索");
  const choices = h("div", { id: "direct-choices" });
  const companyBox = h("div", { id: "direct-company" }, h("p", { class: "muted" }, "企業を検索して選んでください。"));
  const searchMsg = h("div");

  // ---- message ----
  const channel = h(
    "select",
    { id: "direct-channel" },
    h("option", { value: "email" }, "メール"),
    h("option", { value: "form" }, "問い合わせフォーム"),
  );
  const subject = h("input", { type: "text", id: "direct-subject", maxlength: "300" });
  const body = h("textarea", { id: "direct-body", rows: "12" });
  const genBtn = h("button", { id: "direct-generate" }, "営業文を作成");
  const genMsg = h("div");
  const dryBtn = h("button", { class: "primary", id: "direct-dry" }, "テスト送信（dry_run）");
  const realBtn = h("button", { class: "danger", id: "direct-real" }, "実際に送信");
  const sendMsg = h("div", { id: "direct-msg" });
  const outcome = h("div");

  function destination() {
    if (!company) return "";
    return channel.value === "email" ? company.email || "" : company.contact_form_url || "";
  }

  let verdict = null;
  let unconfirmed = false;

  function drawCompany() {
    if (!company) return;
    const v = verdict || {
      status: company.safety_status,
      status_code: company.safety_status_code,
      reasons: company.safety_reason ? [company.safety_reason] : [],
      method: company.send_method,
    };
    companyBox.replaceChildren(
      h(
        "dl",
        { class: "kv" },
        h("dt", {}, "企業"),
        h("dd", { id: "direct-company-name" }, `${company.name}${company.prefecture ? `（${company.prefecture}）` : ""}`),
        h("dt", {}, "安全判定"),
        h("dd", {}, verdictPill(v.status, v.status_code), v.reasons && v.reasons.length ? h("span", { class: "muted small", id: "direct-reasons" }, " ", v.reasons.join(" / ")) : null),
        h("dt", {}, "推奨の送信経路"),
        h("dd", { id: "direct-method" }, label(METHOD_LABELS, v.method === "undecided" ? null : v.method)),
        h("dt", {}, "メールアドレス"),
        h("dd", {}, company.email || "（登録なし）"),
        h("dt", {}, "問い合わせフォーム"),
        h("dd", {}, company.contact_form_url || "（登録なし）"),
      ),
      unconfirmed
        ? h(
            "div",
            { class: "alert warn", id: "direct-unconfirmed" },
            "この企業への前回の送信は、届いたかどうか確認できていません（結果不明）。実際に送信すると2通届く可能性があるため、送信前に確認を求めます。",
          )
        : null,
    );
  }

  // The verdict as a send would judge it now (suppression list, duplicates, refusals).
  async function pick(c) {
    company = c;
    verdict = null;
    unconfirmed = false;
    choices.replaceChildren();
    outcome.replaceChildren();
    show(sendMsg, null, null);
    try {
      const r = await get("/api/send/verdict?company_id=" + c.id);
      company = r.company;
      verdict = r.verdict;
      unconfirmed = Boolean(r.unconfirmed);
    } catch (e) {
      show(searchMsg, "error", e.message);
    }
    const method = verdict ? verdict.method : c.send_method;
    channel.value = method === "form" || (method !== "email" && !company.email && company.contact_form_url) ? "form" : "email";
    drawCompany();
  }

  searchBtn.addEventListener("click", () =>
    busy(searchBtn, searchMsg, async () => {
      const r = await get("/api/companies?limit=20&q=" + encodeURIComponent(q.value.trim()));
      const list = r.companies || r.results || [];
      if (!list.length) {
        choices.replaceChildren(h("p", { class: "muted", id: "direct-none" }, "該当する企業がありません。"));
        return;
      }
      choices.replaceChildren(
        h(
          "table",
          { class: "data", id: "direct-choice-table" },
          h("thead", {}, h("tr", {}, ["企業名", "都道府県", "安全判定", "連絡先", ""].map((t) => h("th", {}, t)))),
          h(
            "tbody",
            {},
            list.map((c) => {
              const b = h("button", { class: "small", dataset: { id: c.id } }, "選ぶ");
              b.addEventListener("click", () => pick(c));
              return h(
                "tr",
                {},
                h("td", {}, c.name),
                h("td", { class: "nowrap" }, c.prefecture || "—"),
                h("td", { class: "nowrap" }, verdictPill(c.safety_status, c.safety_status_code)),
                h("td", {}, c.email || c.contact_form_url || "—"),
                h("td", {}, b),
              );
            }),
          ),
        ),
      );
    }),
  );
  q.addEventListener("keydown", (e) => e.key === "Enter" && searchBtn.click());

  genBtn.addEventListener("click", () =>
    busy(genBtn, genMsg, async () => {
      if (!company) throw new Error("先に企業を選んでください");
      const r = await post("/api/messages/generate", {
        company_id: company.id,
        sender_profile: settings.app.sender_profile || {},
        channel: channel.value,
        max_chars: channel.value === "form" ? Number(settings.app.form_max_chars) || 500 : undefined,
      });
      subject.value = (r.subjects && r.subjects[0]) || r.subject || "";
      body.value = r.body || "";
      show(genMsg, "ok", "営業文を作成しました。必要に応じて書き直してください。");
    }),
  );

  async function send(dryRun) {
    if (!company) throw new Error("先に企業を選んでください");
    if (!body.value.trim()) throw new Error("本文を入力してください");
    if (channel.value === "email" && !subject.value.trim()) throw new Error("件名を入力してください");
    const payload = { company_id: company.id, subject: subject.value, body: body.value, dry_run: dryRun };
    if (!dryRun) {
      const ok = await confirmDialog(
        "実際に送信します",
        h(
          "div",
          {},
          h("p", {}, "次の宛先に実際に送信します。送信は取り消せません。"),
          h("dl", { class: "kv" }, h("dt", {}, "企業"), h("dd", {}, company.name), h("dt", {}, channel.value === "email" ? "メールアドレス" : "フォーム"), h("dd", { id: "confirm-destination" }, destination() || "（登録なし）"), h("dt", {}, "件名"), h("dd", {}, subject.value || "（なし）")),
        ),
        "送信する",
      );
      if (!ok) return;
    }
    outcome.replaceChildren(h("p", { class: "muted" }, channel.value === "form" ? "フォームを開いています…（1 分ほどかかることがあります）" : "送信しています…"));
    const path = channel.value === "email" ? "/api/send/email" : "/api/send/form";
    try {
      let r;
      try {
        r = await post(path, payload);
      } catch (e) {
        // An earlier send to this company has no confirmed result: only the user's own
        // acceptance that it may arrive twice lets this one go.
        if (!(e instanceof ApiError) || e.code !== UNCONFIRMED_CODE) throw e;
        outcome.replaceChildren();
        if (!(await duplicateRiskDialog([company.name]))) {
          show(sendMsg, "warn", "送信を取りやめました。");
          return;
        }
        outcome.replaceChildren(h("p", { class: "muted" }, "送信しています…"));
        r = await post(path, { ...payload, confirm_duplicate_risk: true });
      }
      outcome.replaceChildren(resultView(r, channel.value, dryRun));
    } catch (e) {
      outcome.replaceChildren();
      throw e;
    }
  }
  dryBtn.addEventListener("click", () => busy(dryBtn, sendMsg, () => send(true)));
  realBtn.addEventListener("click", () => busy(realBtn, sendMsg, () => send(false)));

  const modeNote =
    mode === "dry_run"
      ? h("div", { class: "alert info", id: "direct-mode-note" }, "現在は テスト（dry_run）モードです。実際の送信はできません。システム設定でモードを変更できます。 ", h("a", { href: "#/settings" }, "システム設定へ"))
      : h("div", { class: "alert warn", id: "direct-mode-note" }, `現在の送信モード: ${label(MODE_LABELS, mode)}。「実際に送信」は確認のあと本当に送信されます。`);

  main.append(
    msg,
    panel("送信先の企業", h("div", { class: "row" }, q, searchBtn), searchMsg, choices, companyBox),
    panel(
      "文面",
      h("div", { class: "grid" }, field("送信経路", channel)),
      field("件名", subject, { help: "メールでは必須、フォームでは件名欄がある場合に使います" }),
      field("本文", body, { required: true }),
      h("div", { class: "row", style: "margin-top:10px" }, genBtn),
      genMsg,
    ),
    panel("送信", modeNote, h("div", { class: "row" }, dryBtn, realBtn), sendMsg, outcome),
  );
}
