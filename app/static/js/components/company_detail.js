// The company detail dialog, opened from any company row: every field, the verdict with its
// reasons, the thread of our messages and the company's replies, where the data came from, the
// legal basis of the mail address, the send history count, editing of the contact fields, the
// look-up of contacts on the official site, and the evidence pack download.
import { api, get, post } from "../api.js";
import { h, show, busy, field } from "../ui.js";
import { SAFETY_KINDS, safetyPill } from "./pill.js";
import { undeliverablePill } from "./company.js";
import { METHOD_LABELS, SOURCE_LABELS, label } from "./labels.js";
import { formatTime, formatTimeSeconds } from "./format.js";
import { replyActions, replyLink, replyPill } from "./replies.js";
import { outsideLink } from "./links.js";

const EDIT_LABELS = {
  website: "公式サイト",
  email: "メールアドレス",
  contact_form_url: "問い合わせフォーム",
  phone: "電話番号",
  industry: "業種",
  memo: "メモ",
};
const POLL_MS = 1500;

function yen(n) {
  return n === null || n === undefined ? "—" : `${Number(n).toLocaleString("ja-JP")} 円`;
}

function text(v) {
  return v === null || v === undefined || v === "" ? "—" : String(v);
}

function link(url) {
  return outsideLink(url, url, { cls: "clip wide" });
}

function kv(rows) {
  return h("dl", { class: "kv" }, rows.map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

// The page the mail address was read from, or 「出典なし」 for an address without one.
function legalBasis(c) {
  if (!c.email) return h("p", { class: "muted", id: "detail-legal" }, "メールアドレスが登録されていないため、出典はありません。");
  const lb = c.legal_basis;
  if (!lb) return h("p", { id: "detail-legal" }, h("span", { class: "pill warn" }, "出典なし"), " このメールアドレスが公開されているページの記録はありません。");
  return h(
    "div",
    { id: "detail-legal" },
    kv([
      ["掲載ページ", link(lb.page_url)],
      ["確認日時", formatTimeSeconds(lb.fetched_at)],
      ["抜粋", h("span", { class: "excerpt" }, text(lb.excerpt))],
      ["ページの指紋（SHA-256）", h("code", { class: "clip wide", title: lb.page_sha256 }, text(lb.page_sha256))],
    ]),
  );
}

// What the last reading of the official site looked at, so "nothing found" says where it looked.
function readingBox(c) {
  const r = c.reading;
  if (!r) {
    return h("p", { class: "muted", id: "detail-reading" }, c.website ? "公式サイトはまだ読んでいません。下の「公式サイトから連絡先を調べる」で読めます。" : "公式サイトが登録されていないため、読んでいません。");
  }
  const pages = r.pages || [];
  const refused = r.robots_refused || [];
  const found = r.found_emails || [];
  const list = (items) => (items.length ? h("ul", { class: "small" }, items.map((u) => h("li", {}, outsideLink(u, u, { cls: "clip wide" })))) : "—");
  let outcome;
  if (c.email && c.legal_basis) outcome = `メールアドレス ${c.email} を公式サイトで確認しました。`;
  else if (found.length) outcome = `メールアドレスは見つかりましたが使いませんでした（${r.email_reason || "法人の窓口と判断できませんでした"}）: ${found.join("、")}`;
  else if (!pages.length && refused.length) outcome = "robots.txt で読み込みが許可されていないため、ページを読んでいません。";
  else if (!pages.length) outcome = `ページを読めませんでした${r.error ? `（${r.error}）` : ""}。`;
  else outcome = `読んだ ${pages.length} ページにメールアドレスはありませんでした。`;
  return h(
    "div",
    { id: "detail-reading" },
    h("p", { id: "detail-reading-outcome" }, outcome),
    kv([
      ["読んだ日時", formatTimeSeconds(r.at)],
      [`読んだページ（${pages.length}）`, list(pages)],
      [`robots.txt で読めなかったページ（${refused.length}）`, list(refused)],
      ["補足", text(r.error)],
    ]),
  );
}

async function downloadEvidencePack(id, slot) {
  let res;
  try {
    res = await fetch(`/api/companies/${id}/evidence-pack`);
  } catch {
    throw new Error("サーバに接続できません。Voramo が起動しているか確認してください。");
  }
  if (!res.ok) {
    let detail = "";
    try {
      detail = (await res.json()).detail;
    } catch {
      /* not JSON */
    }
    // Only a Japanese reason from the server is worth showing; anything else is said in general.
    const reason = typeof detail === "string" && /[^\x00-\x7f]/.test(detail) ? detail : "";
    throw new Error(reason ? `証跡パックを作成できませんでした。${reason}` : res.status === 404 ? "この企業の証跡パックはまだ作成できません。" : "証跡パックを作成できませんでした。");
  }
  const blob = await res.blob();
  const a = h("a", { href: URL.createObjectURL(blob), download: `証跡パック_${id}.zip`, style: "display:none" });
  document.body.append(a);
  a.click();
  a.remove();
  // The manifest's digest lets the user show later that the pack is the one handed over.
  const sha = res.headers.get("X-Evidence-Manifest-SHA256");
  show(slot, "ok", sha ? `証跡パックをダウンロードしました。マニフェストの SHA-256: ${sha}` : "証跡パックをダウンロードしました。");
}

// Follows a contact look-up until it ends, drawing its progress into `box`; resolves with the
// final state.
export async function followEnrichJob(job, box) {
  for (;;) {
    const done = job.status !== "running";
    box.replaceChildren(
      h(
        "div",
        { class: `alert ${done ? "ok" : "info"}`, id: "enrich-progress", role: "status" },
        done ? `公式サイトの確認が終わりました（${job.done} / ${job.total} 社）` : `公式サイトを確認しています… ${job.done} / ${job.total} 社${job.current ? `（${job.current}）` : ""}`,
        job.results.length ? h("ul", { id: "enrich-results" }, job.results.map((r) => h("li", {}, `${r.name || `ID ${r.id}`}: ${r.outcome}`))) : null,
      ),
    );
    if (done || !box.isConnected) return job;
    await new Promise((r) => setTimeout(r, POLL_MS));
    job = await get(`/api/companies/enrich/${job.id}`);
  }
}

function editForm(detail, onSaved) {
  const c = detail.company;
  const inputs = {};
  for (const k of detail.editable || Object.keys(EDIT_LABELS)) {
    const el = k === "memo" ? h("textarea", { id: `detail-edit-${k}`, rows: 2 }) : h("input", { type: k === "email" ? "email" : "text", id: `detail-edit-${k}`, size: 36 });
    el.value = c[k] || "";
    if (k === "industry" && c.industry === "不明") el.value = "";
    inputs[k] = el;
  }
  const msg = h("div");
  const save = h("button", { class: "primary", id: "detail-save" }, "保存して判定をやり直す");
  const form = h(
    "div",
    { id: "detail-edit" },
    h("div", { class: "grid" }, Object.entries(inputs).map(([k, el]) => field(EDIT_LABELS[k] || k, el))),
    h("div", { class: "row", style: "margin-top:8px" }, save),
    msg,
  );
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      form.querySelectorAll(".field-error").forEach((x) => x.remove());
      const changes = {};
      for (const [k, el] of Object.entries(inputs)) {
        const before = k === "industry" && c.industry === "不明" ? "" : c[k] || "";
        if (el.value.trim() !== before) changes[k] = el.value.trim();
      }
      if (!Object.keys(changes).length) {
        show(msg, "info", "変更はありません。");
        return;
      }
      let updated;
      try {
        updated = await api("PATCH", `/api/companies/${c.id}`, changes);
      } catch (e) {
        if (e.status !== 422 || !Array.isArray(e.detail)) throw e;
        for (const f of e.detail) {
          const key = Array.isArray(f.loc) ? f.loc[f.loc.length - 1] : "";
          const el = inputs[key];
          if (el) el.closest("label").append(h("small", { class: "field-error" }, f.msg));
        }
        throw new Error("保存できませんでした。赤字の項目を直してください。");
      }
      await onSaved(updated, "保存しました。判定をやり直しました。");
    }),
  );
  return form;
}

// Our messages and the company's answers, oldest first.
function thread(id) {
  const box = h("div", { id: "detail-thread", class: "thread" }, h("p", { class: "muted" }, "読み込み中…"));
  const draw = async () => {
    const { thread: items } = await get(`/api/companies/${id}/thread`);
    if (!items.length) {
      box.replaceChildren(h("p", { class: "muted", id: "detail-thread-empty" }, "この企業への送信と返信の記録はまだありません。"));
      return;
    }
    box.replaceChildren(
      ...items.map((x) =>
        x.type === "sent"
          ? h(
              "div",
              { class: "thread-item sent", dataset: { type: "sent" } },
              h("div", { class: "row small" }, h("strong", {}, `送信（${label(METHOD_LABELS, x.channel)}）`), h("span", { class: "muted" }, `${formatTime(x.at)}・${x.destination || ""}`)),
              h("div", { class: "small" }, "件名: ", x.subject || "（件名なし）"),
              h("pre", { class: "detail-body" }, x.body || ""),
            )
          : h(
              "div",
              { class: "thread-item reply", dataset: { type: "reply", id: x.id } },
              h("div", { class: "row small" }, h("strong", {}, "返信"), replyPill(x), h("span", { class: "muted" }, `${formatTime(x.mail_date || x.at)}・${x.sender || ""}`)),
              h("div", { class: "small" }, "件名: ", x.subject || "（件名なし）"),
              h("pre", { class: "detail-body" }, x.kind === "bounce" || x.kind === "bounce_temporary" ? x.reason || "" : x.body || "（本文なし）"),
              h("div", { class: "row small" }, replyLink(x), replyActions(x, () => draw().catch(() => {}))),
            ),
      ),
    );
  };
  draw().catch((e) => box.replaceChildren(h("div", { class: "alert error" }, e.message)));
  return box;
}

function body(detail, { onChanged, redraw }) {
  const c = detail.company;
  const msg = h("div", { id: "detail-message" });
  const enrichBox = h("div");
  const enrich = h("button", { id: "detail-enrich" }, "公式サイトから連絡先を調べる");
  enrich.disabled = !c.website;
  enrich.title = c.website ? "robots.txt を守り、間隔をあけて数ページだけ読みます" : "先に公式サイトを登録してください";
  enrich.addEventListener("click", () =>
    busy(enrich, msg, async () => {
      const job = await followEnrichJob(await post("/api/companies/enrich", { ids: [c.id] }), enrichBox);
      if (job.done) {
        const fresh = await get(`/api/companies/${c.id}`);
        await onChanged();
        redraw(fresh, job.results.map((r) => r.outcome).join(" / "));
      }
    }),
  );
  const pack = h("button", { id: "detail-evidence-pack" }, "証跡パックをダウンロード");
  pack.addEventListener("click", () => busy(pack, msg, () => downloadEvidencePack(c.id, msg)));

  const reasons = detail.reasons || [];
  return [
    h(
      "div",
      { class: `verdict-box ${SAFETY_KINDS[c.safety_status_code] || "warn"}`, id: "detail-verdict" },
      h("div", { class: "row" }, h("strong", {}, "送信判定"), safetyPill(c.safety_status, c.safety_status_code), h("span", { class: "muted" }, `送信方法: ${label(METHOD_LABELS, c.send_method)}`)),
      reasons.length ? h("ul", { class: "reasons" }, reasons.map((r) => h("li", {}, r))) : null,
    ),
    h("h3", {}, "連絡先"),
    kv([
      ["公式サイト", link(c.website)],
      ["担当者名", text(c.contact_name)],
      ["メールアドレス", c.email ? h("span", {}, text(c.email), " ", undeliverablePill(c)) : text(c.email)],
      ["問い合わせフォーム", link(c.contact_form_url)],
      ["プレスリリース", link(c.press_url)],
      ["電話番号", text(c.phone)],
    ]),
    h("h3", {}, "やり取り（送信した文面と返信）"),
    thread(c.id),
    h("h3", {}, "メールアドレスの出典"),
    legalBasis(c),
    h("h3", {}, "公式サイトの読み取り"),
    readingBox(c),
    h("h3", {}, "企業情報"),
    kv([
      ["法人番号", text(c.corporate_number)],
      ["法人種別", text(c.corp_type)],
      ["所在地", text(c.address || [c.prefecture, c.city].filter(Boolean).join(" "))],
      ["郵便番号", text(c.postal_code)],
      ["業種", `${c.industry}（${c.industry_certainty}）`],
      ["従業員数", c.employees === null ? "—" : `${c.employees.toLocaleString("ja-JP")} 人（${c.employees_certainty}）`],
      ["資本金", yen(c.capital)],
      ["売上高", yen(c.revenue)],
      ["設立年", text(c.founded_year)],
      ["上場区分", text(c.listed)],
      ["事業内容", text(c.description)],
      ["サービス", text(c.services)],
      ["メモ", text(c.memo)],
    ]),
    h("h3", {}, "出典と履歴"),
    kv([
      ["データ提供元", label(SOURCE_LABELS, c.source)],
      ["出典", link(c.source_url)],
      ["取得日時", formatTimeSeconds(c.fetched_at)],
      ["信頼度", text(c.confidence)],
      ["一致理由", text(c.match_reason)],
      ["検索で見つかった回数", `${detail.search_count} 回`],
      ["送信履歴", h("span", { id: "detail-history" }, `${detail.history_count} 件（実際の送信 ${detail.real_sends} 件）`)],
    ]),
    h("h3", {}, "連絡先を補う"),
    h("p", { class: "help" }, "公式サイトやメールアドレスを入力して保存すると、その内容で送信判定をやり直します。"),
    editForm(detail, async (updated, note) => {
      await onChanged();
      redraw(updated, note);
    }),
    h("div", { class: "row", style: "margin-top:12px" }, enrich, pack),
    enrichBox,
    msg,
  ];
}

// Opens the dialog for company `id`; `onChanged` runs after an edit or a look-up so the list
// behind it can redraw.
export async function openCompanyDetail(id, { onChanged = async () => {} } = {}) {
  document.getElementById("company-detail")?.remove();
  const content = h("div", { class: "detail-body" }, h("p", { class: "muted" }, "読み込み中…"));
  const title = h("h2", {}, "企業の詳細");
  const close = h("button", { id: "detail-close" }, "閉じる");
  const dialog = h("dialog", { id: "company-detail", class: "wide" }, h("div", { class: "row dialog-head" }, title, close), content);
  close.addEventListener("click", () => {
    dialog.close();
    dialog.remove();
  });
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  const redraw = (detail, note) => {
    title.textContent = detail.company.name;
    content.replaceChildren(...body(detail, { onChanged, redraw }));
    if (note) show(content.querySelector("#detail-message"), "ok", note);
  };
  try {
    redraw(await get(`/api/companies/${id}`));
  } catch (e) {
    content.replaceChildren(h("div", { class: "alert error" }, e.message));
  }
  return dialog;
}

// The company name as a button that opens its detail dialog.
export function companyOpener(c, onChanged) {
  return h(
    "button",
    { type: "button", class: "linkish company-open", dataset: { id: c.id }, title: "詳細を開く", onclick: () => openCompanyDetail(c.id, { onChanged }) },
    "詳細",
  );
}
