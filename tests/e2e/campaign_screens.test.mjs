// Sections 5 and 6 in a real browser against a real SMTP server on loopback: a campaign from
// companies selected in the list, a test run, review and edit in the approval screen, approve
// all, the real delivery watched to its end, and the emergency stop pulled during a run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { NO_HOLIDAYS, RATE, SAMPLE_PROFILE, call, screens, startSmtp, until, withApp } from "./harness.mjs";

const SHOTS = process.env.E2E_SCREENSHOT_DIR;
const shot = (page, name) => (SHOTS ? page.screenshot({ path: join(SHOTS, name), fullPage: true }) : null);

const PS = "追伸: 来週あらためてお電話いたします。";

async function importCompanies(server, rows) {
  const csv = "会社名,メール,都道府県\n" + rows.map(([name, mail]) => `${name},${mail},東京都`).join("\n") + "\n";
  const r = await call(server, "POST", "/api/companies/import", { csv_text: csv });
  assert.equal(r.imported, rows.length, JSON.stringify(r));
}

const mailFiles = (dir) => readdirSync(dir).filter((f) => /^message-\d+\.eml$/.test(f));
// The targets table is fetched after the counts it follows: wait for its rows.
const tableRows = (page, status, n) =>
  page.waitForFunction(([st, count]) => document.querySelectorAll(`#targets-table tbody tr[data-status=${st}]`).length === count, [status, n]);

function mails(dir) {
  return mailFiles(dir).map((f) => JSON.parse(execFileSync("/usr/bin/python3", ["tests/support/smtp_server.py", "parse", join(dir, f)], { encoding: "utf8" })));
}

function recipients(dir) {
  const log = readFileSync(join(dir, "events.log"), "utf8");
  return [...log.matchAll(/^MESSAGE \d+ from=\S* to=(\S+)$/gm)].map((m) => m[1]).sort();
}

const header = (mail, name) => mail.headers.find((x) => x.name.toLowerCase() === name)?.decoded;

const runStatus = (page) => page.getAttribute("#run-status", "data-status");

test("campaign from the list: test run, edit and approve, delivery watched to the end, emergency stop", async () => {
  const smtp = await startSmtp();
  try {
    await withApp(
      async (page, server) => {
        await importCompanies(server, [
          ["株式会社アルファ", "info@alpha.localhost"],
          ["株式会社ベータ", "info@beta.localhost"],
          ["株式会社ガンマ", "info@gamma.localhost"],
        ]);
        await call(server, "PUT", "/api/settings", { settings: { rate: RATE, sender_profile: SAMPLE_PROFILE, mode: "approval", calendar: NO_HOLIDAYS } });

        // Section 3: select every company and carry them to section 5.
        await page.goto(`${server.url}/#/companies`);
        await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 3);
        assert.equal(await page.isDisabled("#campaign-from-selection"), true);
        await page.check("#select-page");
        await page.click("#campaign-from-selection");
        await page.waitForSelector("#campaign-create");
        assert.match(await page.textContent("#campaign-draft"), /対象企業: 3 社（企業リストで選択）/);
        // The sender and the limits come from the settings, with the way to change them.
        assert.match(await page.textContent("#campaign-profile"), /株式会社サンプル 山田太郎/);
        assert.match(await page.textContent("#campaign-rate"), /1日 50 件・1時間 10 件/);
        assert.equal(await page.getAttribute("#campaign-rate-link", "href"), "#/settings?tab=rules");
        await shot(page, "campaign-create.png");

        // Created in the test mode (a new user's default), then carried into a real campaign.
        await page.fill("#campaign-name", "12月のご案内");
        await page.selectOption("#campaign-mode", "dry_run");
        await page.click("#campaign-create");
        await page.waitForSelector("#campaign-created");
        assert.match(await page.textContent("#campaign-created"), /送信対象 3 社/);
        assert.equal(await page.getAttribute("#campaign-status", "data-status"), "ready");

        // The test run writes every message and sends nothing.
        await page.click("#campaign-dry-run");
        await page.waitForFunction(() => document.getElementById("run-status")?.dataset.status === "done");
        assert.equal(await page.textContent("#count-sent strong"), "3");
        await tableRows(page, "generated", 3);
        assert.equal(mailFiles(smtp.dir).length, 0);
        // A test campaign cannot send; it becomes an approval campaign in one confirmed step,
        // keeping the messages it wrote.
        assert.equal(await page.isHidden("#campaign-execute"), true);
        assert.match(await page.textContent("#campaign-execute-note"), /送信前承認のキャンペーンに切り替える/);
        await shot(page, "campaign-test-mode.png");
        await screens(page, "w0-campaign-test-mode");
        await page.click("#campaign-convert");
        await page.getByText("作成・編集した文面と承認はそのまま引き継がれ").waitFor();
        await page.click("#confirm-ok");
        await page.getByText("送信前承認のキャンペーンに切り替えました。").waitFor();
        await page.waitForFunction(() => document.getElementById("campaign-mode-label")?.textContent === "承認したものだけ送信");
        assert.equal(await page.isHidden("#campaign-convert"), true);
        await tableRows(page, "generated", 3);
        // Nothing approved yet: the server's refusal is shown as it came.
        await page.click("#campaign-execute");
        await page.getByText("承認済みの送信対象がありません。送信前承認で承認してください。").waitFor();

        // Section 6: every message with its destination, verdict, subjects and facts.
        await page.click("#campaign-to-approval");
        await page.waitForFunction(() => document.querySelectorAll("#approval-targets .target-card").length === 3);
        assert.equal(await page.textContent("#count-pending strong"), "3");
        assert.equal(await page.textContent("#count-approved strong"), "0");
        const alpha = page.locator(".target-card", { hasText: "株式会社アルファ" });
        assert.equal(await alpha.locator(".target-destination").textContent(), "info@alpha.localhost");
        assert.equal(await alpha.locator(".target-method").textContent(), "メール");
        assert.ok((await alpha.locator(".target-verdict").textContent()).trim().length > 0);
        assert.match(await alpha.locator(".target-evidence summary").textContent(), /根拠にした公開情報（\d+ 件）/);
        const options = alpha.locator(".subject-option");
        assert.ok((await options.count()) >= 1);

        // Choose the last subject offered and add a line to the body; the count follows.
        const chosen = await options.last().textContent();
        await options.last().click();
        const body = alpha.locator(".target-body");
        const text = (await body.inputValue()) + "\n" + PS;
        // An empty body is refused by the server, in Japanese and naming the field.
        await body.fill("");
        await alpha.locator(".target-save").click();
        await alpha.getByText("本文: 1 文字以上で指定してください").waitFor();
        await body.fill(text);
        assert.equal(await alpha.locator(".target-count").textContent(), `${[...text].length} 文字`);
        // Approving everything with an unsaved edit is refused on the screen, not lost.
        await page.click("#approve-all");
        await page.getByText("保存していない編集が 1 件あります").waitFor();
        await alpha.locator(".target-save").click();
        await page.locator("#approval-targets .target-card", { hasText: "株式会社アルファ" }).getByText("編集を保存しました。").waitFor();
        const stored = (await call(server, "GET", "/api/campaigns/1")).targets.find((t) => t.company.name === "株式会社アルファ");
        assert.equal(stored.subject, chosen);
        assert.equal(stored.body, text);
        await shot(page, "approval.png");

        // A card the user rejected stays rejected through "approve all"; it is approved on its own.
        const gamma = () => page.locator("#approval-targets .target-card", { hasText: "株式会社ガンマ" });
        await gamma().locator(".target-reject").click();
        await page.waitForFunction(() => document.querySelector("#count-rejected strong")?.textContent === "1");
        await page.click("#approve-all");
        await page.getByText("2 件を承認しました。却下した 1 件はそのままです").waitFor();
        await screens(page, "w0-approve-all-after-reject");
        await gamma().locator(".target-approve").click();
        await page.waitForFunction(() => document.querySelector("#count-approved strong")?.textContent === "3");
        assert.equal(await page.textContent("#count-pending strong"), "0");

        // Section 5: the real delivery, confirmed, watched until every company has its mail.
        await page.click("#approval-to-campaign");
        await page.waitForSelector("#campaign-execute:not([disabled])");
        await page.click("#campaign-execute");
        await page.getByText("承認済みの 3 件を実際に送信します").waitFor();
        await page.click("#confirm-ok");
        // The test run is the older of two runs now; the new one is watched until it ends.
        await page.waitForFunction(
          () => document.querySelectorAll("#runs-table tbody tr").length === 2 && document.getElementById("run-status")?.dataset.status === "done",
        );
        assert.equal(await page.textContent("#count-sent strong"), "3");
        assert.equal(await page.textContent("#count-failed strong"), "0");
        const bar = await page.$eval("#run-progress", (p) => [p.value, p.max]);
        assert.equal(bar[0], bar[1]);
        await tableRows(page, "sent", 3);
        await shot(page, "campaign-done.png");

        // Exactly one mail per company, and the edited one went out as edited.
        assert.deepEqual(recipients(smtp.dir), ["info@alpha.localhost", "info@beta.localhost", "info@gamma.localhost"]);
        const alphaMail = mails(smtp.dir).find((m) => header(m, "to").includes("info@alpha.localhost"));
        assert.equal(header(alphaMail, "subject"), chosen);
        assert.ok(alphaMail.body.includes(PS));

        // A second campaign with a long wait between sends, so it is still running after its
        // first delivery; the emergency stop shows on every screen and stops it.
        await importCompanies(server, [
          ["株式会社デルタ", "info@delta.localhost"],
          ["株式会社イプシロン", "info@epsilon.localhost"],
        ]);
        const list = await call(server, "GET", "/api/companies?q=" + encodeURIComponent("株式会社デルタ"));
        const list2 = await call(server, "GET", "/api/companies?q=" + encodeURIComponent("株式会社イプシロン"));
        const created = await call(server, "POST", "/api/campaigns", {
          name: "停止の確認",
          company_ids: [list.companies[0].id, list2.companies[0].id],
          mode: "approval",
          sender_profile: SAMPLE_PROFILE,
          rate: { ...RATE, interval_seconds: 120 },
        });
        const cid = created.campaign.id;
        await call(server, "POST", `/api/campaigns/${cid}/dry-run`);
        await until("the test run", async () => (await call(server, "GET", `/api/campaigns/${cid}`)).runs[0].status === "done");
        assert.equal((await call(server, "POST", `/api/campaigns/${cid}/approve`, { target_ids: [], approve: true })).updated, 2);

        await page.goto(`${server.url}/#/campaigns?id=${cid}`);
        // Hidden while nothing runs (the header learns the run state from its poll).
        await page.waitForSelector("#emergency-stop", { state: "hidden" });
        await page.click("#campaign-execute");
        await page.click("#confirm-ok");
        await until("the first delivery", () => mailFiles(smtp.dir).length === 4);
        await page.waitForSelector("#emergency-stop", { state: "visible" });
        // Visible from any screen while the run waits before its next send.
        await page.goto(`${server.url}/#/companies`);
        await page.waitForSelector("#emergency-stop", { state: "visible" });
        await shot(page, "emergency-visible.png");
        await page.click("#emergency-stop");
        await page.waitForFunction(() => document.getElementById("mode-badge").textContent === "緊急停止中");
        await page.waitForSelector("#emergency-stop", { state: "hidden" });

        // The runner writes its last counters after it noticed the stop.
        await until("the runner to end", async () => {
          const [state, detail] = await Promise.all([call(server, "GET", "/api/emergency-stop"), call(server, "GET", `/api/campaigns/${cid}`)]);
          return state.running.length === 0 && detail.runs[0].counters.sent === 1;
        });
        await page.goto(`${server.url}/#/campaigns?id=${cid}`);
        await page.waitForFunction(() => document.getElementById("run-status")?.dataset.status === "stopped");
        assert.equal(await page.textContent("#count-sent strong"), "1");
        await tableRows(page, "sent", 1);
        await tableRows(page, "approved", 1);
        // While the stop is set, nothing can be started, and the screen says where to clear it.
        await page.waitForSelector("#campaign-halted");
        assert.equal(await page.isDisabled("#campaign-dry-run"), true);
        assert.equal(await page.isDisabled("#campaign-execute"), true);
        assert.equal((await fetch(`${server.url}/api/campaigns/${cid}/dry-run`, { method: "POST" })).status, 409);
        await shot(page, "emergency-stopped.png");
        assert.equal(mailFiles(smtp.dir).length, 4);

        // Section 10 clears it; the badge names the mode again.
        await page.goto(`${server.url}/#/settings?tab=rules`);
        await page.waitForSelector("#emergency-clear");
        await shot(page, "settings-emergency.png");
        await page.click("#emergency-clear");
        await page.waitForFunction(() => document.getElementById("mode-badge").textContent.startsWith("送信モード:"));
        assert.equal((await call(server, "GET", "/api/emergency-stop")).emergency_stop, false);
      },
      {
        env: smtp.env,
        screenshot: SHOTS ? join(SHOTS, "campaign-failure.png") : undefined,
      },
    );
  } finally {
    await smtp.stop();
  }
});

test("the approval screen pages a large campaign, and approve all acts on every target, not only the page", async () => {
  await withApp(async (page, server) => {
    const rows = Array.from({ length: 45 }, (_, i) => [`株式会社承認${String(i).padStart(2, "0")}`, `info@a${i}.localhost`]);
    await importCompanies(server, rows);
    await call(server, "PUT", "/api/settings", { settings: { rate: RATE, sender_profile: SAMPLE_PROFILE, mode: "approval", calendar: NO_HOLIDAYS } });
    const ids = (await call(server, "GET", "/api/companies?limit=100")).companies.map((c) => c.id);
    const created = await call(server, "POST", "/api/campaigns", { name: "大量承認", company_ids: ids, mode: "approval", sender_profile: SAMPLE_PROFILE, rate: RATE });
    const cid = created.campaign.id;
    await call(server, "POST", `/api/campaigns/${cid}/dry-run`);
    await until("the test run", async () => (await call(server, "GET", `/api/campaigns/${cid}/progress`)).runs[0]?.status === "done");

    await page.goto(`${server.url}/#/approval?campaign=${cid}`);
    await page.waitForFunction(() => document.querySelectorAll("#approval-targets .target-card").length === 20);
    assert.equal(await page.textContent("#count-pending strong"), "45");
    assert.equal(await page.textContent("#approval-pager-range"), "45 件中 1〜20 件");
    const firstPage = await page.$$eval("#approval-targets .target-card", (cards) => cards.map((c) => c.dataset.id));
    await page.click("#approval-pager-next");
    await page.waitForFunction(() => document.querySelector("#approval-pager-range")?.textContent === "45 件中 21〜40 件");
    const secondPage = await page.$$eval("#approval-targets .target-card", (cards) => cards.map((c) => c.dataset.id));
    assert.equal(secondPage.filter((id) => firstPage.includes(id)).length, 0);
    await shot(page, "approval-paged.png");

    // An unsaved edit keeps the user on the page.
    await page.fill("#approval-targets .target-card .target-subject", "編集中の件名");
    await page.click("#approval-pager-next");
    await page.waitForFunction(() => document.querySelector("#approval-message")?.textContent.includes("保存していない編集"));
    assert.equal(await page.textContent("#approval-pager-range"), "45 件中 21〜40 件");
    await page.click("#approval-targets .target-card .target-revert");

    // A page that does not come leaves the user where they were; the next try goes on from there.
    const third = (url) => url.pathname.endsWith("/targets") && url.searchParams.get("offset") === "40";
    const refusal = { status: 503, contentType: "application/json", body: JSON.stringify({ detail: "一時的に応答できません" }) };
    await page.route(third, (route) => route.fulfill(refusal), { times: 1 });
    await page.click("#approval-pager-next");
    await page.waitForFunction(() => document.querySelector("#approval-message")?.textContent.includes("一時的に応答できません"));
    assert.equal(await page.textContent("#approval-pager-range"), "45 件中 21〜40 件");
    await page.click("#approval-pager-next");
    await page.waitForFunction(() => document.querySelector("#approval-pager-range")?.textContent === "45 件中 41〜45 件");

    await page.click("#approve-all");
    await page.waitForFunction(() => document.querySelector("#count-approved strong")?.textContent === "45");
    const counts = (await call(server, "GET", `/api/campaigns/${cid}/progress`)).campaign.counts;
    assert.equal(counts.approved, 45);
  });
});
