// 6. 送信前承認: the messages of one campaign, a page at a time, with their destination, verdict
// and the facts they were written from; edited in place, approved or rejected one by one, by
// selection or all (the server acts on all of them, not only on the page shown).
import { legalBasisNote } from "../components/legal_basis.js";
import { get, post, put } from "../api.js";
import { h, panel, field, show, busy } from "../ui.js";
import { CAMPAIGN_STATUS_LABELS, METHOD_LABELS, TARGET_STATUS_KINDS, TARGET_STATUS_LABELS, label } from "../components/labels.js";
import { safetyPill, statusPill } from "../components/pill.js";
import { evidenceTable } from "../components/evidence.js";
import { charCount } from "../components/format.js";
import { guardUnsaved } from "../components/leave_guard.js";
import { duplicateRiskDialog } from "../components/dialogs.js";
import { pager } from "../components/pager.js";

// Cards per page: each holds a whole message with its evidence.
const PAGE = 20;

// Approves (or rejects) targets. Targets whose company has an earlier send with no confirmed
// result are held back by the server until the user accepts that the company may receive the
// message twice; then they are approved with that confirmation. The number approved in all, and
// whether held targets were left out; rejected cards an approval of several passed over.
async function approveTargets(cid, ids, yes) {
  const r = await post(`/api/campaigns/${cid}/approve`, { target_ids: ids, approve: yes });
  const held = r.needs_confirmation || [];
  const skipped_rejected = r.skipped_rejected || 0;
  if (!yes || !held.length) return { updated: r.updated, declined: 0, skipped_rejected };
  if (!(await duplicateRiskDialog(held.map((t) => t.name), "承認")))
    return { updated: r.updated, declined: held.length, skipped_rejected };
  const again = await post(`/api/campaigns/${cid}/approve`, {
    target_ids: held.map((t) => t.target_id),
    approve: true,
    confirm_duplicate_risk: true,
  });
  return { updated: r.updated + again.updated, declined: 0, skipped_rejected };
}

const GENERATOR_LABELS = { template: "テンプレート", openai: "AI（OpenAI）" };
// Targets in these states are on their way out or gone; the server leaves them alone.
const LOCKED = new Set(["sent", "sending"]);

function hashParams() {
  return new URLSearchParams(location.hash.split("?")[1] || "");
}

// The counts over the whole campaign, as the server counted them.
function countsBar(c) {
  const counter = (id, text, n) => h("div", { class: "counter", id }, h("span", { class: "muted" }, text), h("strong", {}, String(n)));
  return h(
    "div",
    { class: "counters", id: "approval-counts" },
    counter("count-approved", "承認済み", c.approved),
    counter("count-pending", "未承認", c.pending),
    counter("count-rejected", "却下", c.rejected),
    c.unwritten ? counter("count-unwritten", "文面未作成", c.unwritten) : null,
    c.done ? counter("count-done", "送信済み・送信中", c.done) : null,
  );
}

// One target as a card. `onChanged(target, note)` receives the server's new state of it;
// `onDecided()` fetches the page again after an approval and gives its targets.
function targetCard(t, campaign, onChanged, onDecided) {
  const company = t.company || {};
  const locked = LOCKED.has(t.status);
  const hasBody = t.body !== null && t.body !== undefined;
  const msg = h("div", { class: "target-message" });
  const select = h("input", { type: "checkbox", class: "target-select", value: t.id, title: "一括操作の対象にする", disabled: locked || !hasBody });

  const info = h(
    "dl",
    { class: "kv narrow" },
    h("dt", {}, "送信方法"),
    h("dd", { class: "target-method" }, label(METHOD_LABELS, t.send_method)),
    h("dt", {}, "宛先"),
    h("dd", {}, h("span", { class: "target-destination" }, t.destination || "—"), t.send_method === "email" && t.destination ? legalBasisNote(company.legal_basis) : null),
    h("dt", {}, "判定"),
    h("dd", { class: "target-verdict" }, safetyPill(company.safety_status, company.safety_status_code), company.safety_reason ? h("div", { class: "muted small" }, company.safety_reason) : null),
    t.skip_reason ? [h("dt", {}, "理由"), h("dd", { class: "target-skip-reason" }, t.skip_reason)] : null,
    t.generator ? [h("dt", {}, "作成方法"), h("dd", {}, GENERATOR_LABELS[t.generator] || t.generator)] : null,
  );

  const header = h(
    "div",
    { class: "target-head row" },
    select,
    h("strong", { class: "target-company" }, company.name || "—"),
    company.prefecture ? h("span", { class: "muted small" }, company.prefecture) : null,
    statusPill(t.status, TARGET_STATUS_LABELS, TARGET_STATUS_KINDS, { class: "target-status" }),
  );

  const card = h("div", { class: "target-card", id: `target-${t.id}`, dataset: { id: t.id, status: t.status } });
  const api = { card, id: t.id, selectable: () => !select.disabled && select.checked, select, dirty: () => false, save: async () => {} };

  if (!hasBody) {
    card.append(
      header,
      h(
        "div",
        { class: "columns" },
        h(
          "p",
          { class: "muted" },
          "文面はまだ作成されていません。",
          h("a", { href: `#/campaigns?id=${campaign.id}` }, "5. キャンペーン"),
          "でテスト実行（dry run）すると作成されます。",
        ),
        h("div", {}, info),
      ),
    );
    return api;
  }

  const subject = h("input", { type: "text", class: "target-subject", value: t.subject || "", readonly: locked, maxlength: 300 });
  // Tall enough to read the whole message, signature included, without scrolling inside it.
  const body = h("textarea", { class: "target-body", rows: Math.min(40, Math.max(8, t.body.split("\n").length + 3)), readonly: locked });
  body.value = t.body;
  const limit = t.send_method === "form" ? campaign.settings?.form_max_chars : null;
  const count = h("span", { class: "target-count muted" });
  const save = h("button", { class: "target-save", disabled: true }, "編集を保存");
  const revert = h("button", { class: "target-revert", disabled: true }, "元に戻す");
  const approve = h("button", { class: "primary target-approve", disabled: locked || t.status === "approved" }, "承認");
  const reject = h("button", { class: "target-reject", disabled: locked || t.status === "rejected" }, "却下");

  const dirty = () => subject.value !== (t.subject || "") || body.value !== t.body;
  const update = () => {
    const n = charCount(body.value);
    count.textContent = limit ? `${n} 文字（上限 ${limit} 文字）` : `${n} 文字`;
    count.className = `target-count ${limit && n > limit ? "over" : "muted"}`;
    save.disabled = revert.disabled = locked || !dirty();
    for (const b of options) b.classList.toggle("current", b.textContent === subject.value);
  };
  const options = (t.subject_options || []).map((s) => {
    const b = h("button", { type: "button", class: "subject-option", disabled: locked, title: "この件名を使う" }, s);
    b.addEventListener("click", () => {
      subject.value = s;
      update();
    });
    return b;
  });
  subject.addEventListener("input", update);
  body.addEventListener("input", update);
  update();

  async function saveEdit() {
    const wasApproved = t.status === "approved";
    const r = await put(`/api/campaigns/${campaign.id}/targets/${t.id}`, { subject: subject.value, body: body.value });
    const note = wasApproved && r.target.status !== "approved" ? "編集を保存しました。編集したため承認を取り消しました。内容を確認して、もう一度承認してください。" : "編集を保存しました。";
    return { target: r.target, note };
  }
  api.dirty = dirty;
  api.save = async () => (dirty() ? (await saveEdit()).target : null);

  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      const { target, note } = await saveEdit();
      onChanged(target, note);
    }, () => !dirty()),
  );
  revert.addEventListener("click", () => {
    subject.value = t.subject || "";
    body.value = t.body;
    update();
    show(msg, null, null);
  });
  const decide = (button, yes) =>
    busy(button, msg, async () => {
      // Edits on screen are what the user approves, so they are stored first.
      const saved = dirty() ? (await saveEdit()).target : null;
      const r = await approveTargets(campaign.id, [t.id], yes);
      const fresh = (await onDecided()).find((x) => x.id === t.id) || saved;
      const note = r.updated
        ? yes
          ? "承認しました。"
          : "却下しました。"
        : r.declined
          ? "承認しませんでした（前回の送信結果が不明な企業です）。"
          : "変更できませんでした（文面がないか、送信中または送信済みです）。";
      onChanged(fresh, note);
    });
  approve.addEventListener("click", () => decide(approve, true));
  reject.addEventListener("click", () => decide(reject, false));

  const parts = [
    header,
    h(
      "div",
      { class: "columns" },
      h(
        "div",
        {},
        options.length ? h("div", { class: "subject-options" }, h("span", { class: "muted small" }, "件名の候補（クリックで使用）"), options) : null,
        field("件名", subject),
        field("本文", body),
        h("div", { class: "row" }, count),
      ),
      h(
        "div",
        {},
        info,
        h("details", { class: "target-evidence", open: true }, h("summary", {}, `根拠にした公開情報（${(t.evidence || []).length} 件）`), evidenceTable(t.evidence)),
      ),
    ),
    locked ? h("p", { class: "muted small" }, "送信中または送信済みのため、編集や承認の変更はできません。") : null,
    h("div", { class: "row target-actions" }, approve, reject, save, revert),
    msg,
  ];
  card.append(...parts.filter(Boolean));
  return api;
}

async function campaignView(box, cid) {
  const msg = h("div", { id: "approval-message" });
  const countsBox = h("div");
  const cardsBox = h("div", { id: "approval-targets" });
  const runningNote = h("div");
  const all = h("input", { type: "checkbox", id: "approval-select-all" });
  const pagerTop = h("div");
  const pagerBottom = h("div");
  const approveSel = h("button", { class: "primary", id: "approve-selected" }, "選択したものを承認");
  const rejectSel = h("button", { id: "reject-selected" }, "選択したものを却下");
  const approveAll = h("button", { class: "primary", id: "approve-all" }, "すべて承認");
  const rejectAll = h("button", { id: "reject-all" }, "すべて却下");
  let campaign = null;
  let targets = [];
  let cards = [];
  let counts = {};
  let offset = 0;
  let total = 0;

  // One page of whole targets, the counts over all of them and the campaign. The page shown
  // moves only once its targets have come.
  async function fetchPage(at = offset) {
    const d = await get(`/api/campaigns/${cid}/targets?full=1&limit=${PAGE}&offset=${at}`);
    offset = at;
    campaign = d.campaign;
    counts = d.approval_counts;
    total = d.total;
    return d.targets;
  }
  const refetch = async () => {
    const fresh = await fetchPage();
    drawCounts();
    return fresh;
  };

  function drawCounts() {
    countsBox.replaceChildren(countsBar(counts));
    runningNote.replaceChildren(
      ...(campaign.status === "running"
        ? [h("div", { class: "alert info" }, "このキャンペーンは実行中です。いま承認しても、実行中の送信には含まれません。")]
        : []),
    );
  }

  function replaceTarget(target, note) {
    targets = targets.map((x) => (x.id === target.id ? target : x));
    const i = cards.findIndex((c) => c.id === target.id);
    const fresh = targetCard(target, campaign, replaceTarget, refetch);
    if (i >= 0) {
      cards[i].card.replaceWith(fresh.card);
      cards[i] = fresh;
    }
    if (note) show(fresh.card.querySelector(".target-message"), "ok", note);
    // A warning about unsaved edits is stale once none are left.
    if (!cards.some((c) => c.dirty())) show(msg, null, null);
    drawCounts();
  }

  async function load(at = offset) {
    targets = await fetchPage(at);
    // A page past the end (targets went away) shows the last one instead.
    if (!targets.length && total > 0 && offset > 0) targets = await fetchPage(Math.floor((total - 1) / PAGE) * PAGE);
    // Cards with unsaved edits stay as they are; the others show the server's state.
    const keep = new Map(cards.filter((c) => c.dirty()).map((c) => [c.id, c]));
    cards = targets.map((t) => keep.get(t.id) || targetCard(t, campaign, replaceTarget, refetch));
    cardsBox.replaceChildren(
      ...(cards.length ? cards.map((c) => c.card) : [h("p", { class: "muted", id: "approval-empty" }, "このキャンペーンには送信対象がありません。")]),
    );
    all.checked = false;
    drawCounts();
    const pages = (id) =>
      total > PAGE
        ? [
            pager({
              offset,
              limit: PAGE,
              total,
              id,
              onPage: async (next) => {
                show(msg, null, null);
                try {
                  unsaved();
                  await load(next);
                  cardsBox.scrollIntoView({ block: "start" });
                } catch (e) {
                  show(msg, "error", e.message);
                }
              },
            }),
          ]
        : [];
    pagerTop.replaceChildren(...pages("approval-pager-top"));
    pagerBottom.replaceChildren(...pages("approval-pager"));
  }

  function unsaved() {
    const n = cards.filter((c) => c.dirty()).length;
    if (n) throw new Error(`保存していない編集が ${n} 件あります。先に「編集を保存」か「元に戻す」を押してください。`);
  }

  const bulk = (button, ids, yes) =>
    busy(button, msg, async () => {
      unsaved();
      if (ids && !ids.length) throw new Error("対象を選んでください（各文面の左上のチェック）");
      const r = await approveTargets(cid, ids || [], yes);
      await load();
      const held = r.declined ? `前回の送信結果が不明な ${r.declined} 件は承認していません。` : "";
      const kept = r.skipped_rejected
        ? `却下した ${r.skipped_rejected} 件はそのままです（承認し直すには各文面の「承認」を押してください）。`
        : "";
      const declined = held + kept;
      if (r.updated) show(msg, declined ? "warn" : "ok", `${r.updated} 件を${yes ? "承認" : "却下"}しました。${declined}`);
      else show(msg, "warn", declined || "変更できる対象がありませんでした（文面が未作成か、送信中・送信済みです）。");
    });
  const selectedIds = () => cards.filter((c) => c.selectable()).map((c) => c.id);
  approveSel.addEventListener("click", () => bulk(approveSel, selectedIds(), true));
  rejectSel.addEventListener("click", () => bulk(rejectSel, selectedIds(), false));
  approveAll.addEventListener("click", () => bulk(approveAll, null, true));
  rejectAll.addEventListener("click", () => bulk(rejectAll, null, false));
  all.addEventListener("change", () => {
    for (const c of cards) if (!c.select.disabled) c.select.checked = all.checked;
  });

  await load();
  // Edited cards not yet saved: leaving the screen (or the window) asks first.
  // Only cards on the screen count: a campaign left for another holds no edits any more.
  guardUnsaved(() => cards.filter((c) => c.card.isConnected && c.dirty()).length);
  box.replaceChildren(
    panel(
      `${campaign.name}（${label(CAMPAIGN_STATUS_LABELS, campaign.status)}）`,
      countsBox,
      runningNote,
      h(
        "div",
        { class: "row" },
        h("label", { class: "row" }, all, total > PAGE ? "このページの文面のあるものを選択" : "文面のあるものをすべて選択"),
        approveSel,
        rejectSel,
        approveAll,
        rejectAll,
        h("a", { href: `#/campaigns?id=${cid}`, id: "approval-to-campaign" }, "5. キャンペーンで送信する →"),
      ),
      h(
        "p",
        { class: "help" },
        "承認できるのは文面が作成済みの対象だけです。編集すると承認は取り消され、もう一度承認が必要になります。",
        total > PAGE ? `「すべて承認」「すべて却下」は、表示中のページだけでなくこのキャンペーンの ${total} 件すべてが対象です。` : "",
      ),
      msg,
    ),
    pagerTop,
    cardsBox,
    pagerBottom,
  );
}

export async function render(main, section) {
  main.append(h("h1", {}, `${section.num}. ${section.title}`));
  const box = h("div");
  let campaigns;
  try {
    campaigns = (await get("/api/campaigns")).campaigns;
  } catch (e) {
    main.append(h("div", { class: "alert error" }, e.message));
    return;
  }
  if (!campaigns.length) {
    main.append(
      panel(
        "キャンペーン",
        h("p", { class: "muted", id: "approval-no-campaigns" }, "キャンペーンがまだありません。", h("a", { href: "#/campaigns" }, "5. キャンペーン"), "で作成してください。"),
      ),
    );
    return;
  }
  const wanted = Number(hashParams().get("campaign"));
  const current = campaigns.find((c) => c.id === wanted) || campaigns[0];
  const picker = h(
    "select",
    { id: "approval-campaign" },
    campaigns.map((c) => h("option", { value: c.id }, `${c.name}（${c.total} 社・${label(CAMPAIGN_STATUS_LABELS, c.status)}）`)),
  );
  picker.value = String(current.id);
  picker.addEventListener("change", () => (location.hash = `#/approval?campaign=${picker.value}`));
  main.append(panel("キャンペーンを選ぶ", h("div", { class: "row" }, field("キャンペーン", picker))), box);
  try {
    await campaignView(box, current.id);
  } catch (e) {
    box.replaceChildren(h("div", { class: "alert error" }, e.message));
  }
}
