// The legal side of sending, in a real browser: the postal address and the one-click
// unsubscribe address in section 4, the published source of an address beside it in the
// approval screen and the history, and one company's evidence pack downloaded from section 8.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { seed, withApp } from "./harness.mjs";

const shot = async (page, name) => {
  if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, name), fullPage: true });
};

const BASIS = JSON.stringify({
  email: "info@alpha.localhost",
  page_url: "https://www.alpha.localhost/contact/",
  fetched_at: "2026-03-02 01:02:03.000000",
  excerpt: "製品についてのお問い合わせは info@alpha.localhost までご連絡ください。",
  page_sha256: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
});

function seedCompanies(server) {
  seed(server, [
    { _table: "companies", id: 1, name: "株式会社アルファ", email: "info@alpha.localhost", legal_basis_json: BASIS },
    { _table: "companies", id: 2, name: "株式会社ベータ", email: "info@beta.localhost", source: "csv_import" },
    { _table: "campaigns", id: 1, name: "春の案内", mode: "approval", status: "draft", settings_json: "{}" },
    { _table: "campaign_targets", campaign_id: 1, company_id: 1, status: "generated", send_method: "email", subject: "ご挨拶", body: "本文1" },
    { _table: "campaign_targets", campaign_id: 1, company_id: 2, status: "generated", send_method: "email", subject: "ご挨拶", body: "本文2" },
    { _table: "send_results", company_id: 1, company_name: "株式会社アルファ", method: "email", destination: "info@alpha.localhost", subject: "ご挨拶", body: "本文1", result: "success", dry_run: 0, sent_at: "2026-03-03 01:00:00.000000" },
    { _table: "send_results", company_id: 2, company_name: "株式会社ベータ", method: "email", destination: "info@beta.localhost", subject: "ご挨拶", body: "本文2", result: "dry_run", dry_run: 1, sent_at: "2026-03-03 02:00:00.000000" },
  ]);
}

test("the sender address and the unsubscribe address are entered in section 4", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/profile`);
    await page.waitForSelector("#profile-sender_address");
    await page.fill("#profile-sender_address", "東京都港区芝公園4-2-8");
    await page.click("#profile-save");
    // The save's own message (the page may show other notices already).
    await page.waitForSelector("text=保存しました");
    const settings = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(settings.app.sender_profile.sender_address, "東京都港区芝公園4-2-8");

    await page.fill("#unsubscribe-url", "http://example.co.jp/stop");
    await page.click("#unsubscribe-url-save");
    await page.waitForSelector(".alert.error");
    assert.match(await page.textContent(".alert.error"), /https:\/\/ で始まる/);
    await page.fill("#unsubscribe-url", "https://example.co.jp/stop");
    await page.click("#unsubscribe-url-save");
    await page.waitForSelector("text=ワンクリック配信停止として記載されます");
    const after = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(after.app.unsubscribe_url, "https://example.co.jp/stop");
    await shot(page, "legal-profile.png");
  });
});

test("approval and history show where each address was published, and the evidence pack downloads", async () => {
  await withApp(async (page, server) => {
    seedCompanies(server);
    await page.goto(`${server.url}/#/approval?campaign=1`);
    await page.waitForSelector(".target-card .legal-basis");
    const notes = await page.$$eval(".target-card", (els) => els.map((e) => e.querySelector(".legal-basis")?.textContent));
    assert.match(notes[0], /出典: https:\/\/www\.alpha\.localhost\/contact\//);
    assert.match(notes[1], /出典なし/);
    await page.click(".target-card details.legal-basis summary");
    assert.match(await page.textContent(".legal-basis-excerpt"), /info@alpha\.localhost までご連絡ください/);
    await shot(page, "legal-approval.png");

    await page.goto(`${server.url}/#/history`);
    await page.waitForSelector("#history-table");
    assert.match(await page.textContent("#history-table"), /出典なし/);
    await page.click('#history-table tr[data-id="1"]');
    await page.waitForSelector("#history-detail-kv");
    assert.match(await page.textContent("#history-detail-kv"), /出典: https:\/\/www\.alpha\.localhost\/contact\//);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click(".evidence-pack-download")]);
    assert.equal(download.suggestedFilename(), "evidence-company-1.zip");
    await page.waitForSelector(".evidence-pack-sha");
    const sha = await page.textContent(".evidence-pack-sha");
    assert.match(sha, /^[0-9a-f]{64}$/);
    const res = await fetch(`${server.url}/api/companies/1/evidence-pack`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get("x-evidence-manifest-sha256"), /^[0-9a-f]{64}$/);
    const text = await page.textContent("main");
    assert.doesNotMatch(text, /undefined|null|NaN|\[object Object\]/);
    await shot(page, "legal-history.png");
  });
});
