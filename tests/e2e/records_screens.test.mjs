// Sections 1, 8, 9 and 10 in a real browser: the dashboard with its charts, the history with a
// form dry run's screenshots opened through the evidence endpoint, the suppression list with
// its CSV, and the audit trail with a backup.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { seed, withApp } from "./harness.mjs";

// A 2x2 PNG, enough for the browser to decode.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4IScHRAwQCgAfJgQRoo8irwAAAABJRU5ErkJggg==",
  "base64",
);

function dbTime(date) {
  return date.toISOString().replace("T", " ").replace("Z", "000");
}

const shot = async (page, name) => {
  if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, name), fullPage: true });
};

test("the dashboard shows the figures, the charts and the first steps", async () => {
  await withApp(
    async (page, server) => {
      const now = Date.now();
      const day = 24 * 3600 * 1000;
      seed(server, [
        { _table: "companies", name: "株式会社アルファ", email: "info@alpha.localhost" },
        { _table: "send_results", company_name: "株式会社アルファ", method: "email", result: "success", dry_run: 0, sent_at: dbTime(new Date(now - 60000)) },
        { _table: "send_results", company_name: "株式会社アルファ", method: "email", result: "dry_run", dry_run: 1, sent_at: dbTime(new Date(now - 2 * day)) },
        { _table: "send_results", company_name: "株式会社ベータ", method: "form", result: "failed", dry_run: 0, sent_at: dbTime(new Date(now - 3 * day)) },
        { _table: "send_results", company_name: "株式会社ベータ", method: "form", result: "review", dry_run: 0, sent_at: dbTime(new Date(now - 3 * day)) },
      ]);
      // Any hour, any day: the remaining count is what is checked, not the time of the run.
      const put = await fetch(`${server.url}/api/settings`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          settings: {
            rate: { daily_limit: 50, hourly_limit: 10, working_days: [0, 1, 2, 3, 4, 5, 6], working_hours: [0, 24] },
            calendar: { holidays: false, year_end_break: false, obon_break: false },
          },
        }),
      });
      assert.equal(put.status, 200);
      await page.goto(`${server.url}/#/dashboard`);
      await page.waitForSelector("#dash-cards");
      assert.equal(await page.textContent("#card-companies .card-value"), "1");
      assert.equal(await page.textContent("#card-success .card-value"), "1");
      assert.equal(await page.textContent("#card-form .card-value"), "2");
      assert.match(await page.textContent("#dash-remaining"), /本日あと 49 件送信できます/);
      assert.match(await page.textContent("#dash-mode"), /テスト送信のみ/);
      assert.match(await page.textContent("#dash-emergency"), /解除中/);

      // The stacked bars and the channel split are drawn by the chart library.
      await page.waitForFunction(() => window.Chart && document.querySelectorAll("canvas").length === 2);
      const charts = await page.evaluate(() =>
        [...document.querySelectorAll("canvas")].map((c) => {
          const chart = window.Chart.getChart(c);
          return chart && { type: chart.config.type, sets: chart.data.datasets.length, total: chart.data.datasets.flatMap((d) => d.data).reduce((a, b) => a + b, 0) };
        }),
      );
      assert.deepEqual(charts, [
        { type: "bar", sets: 6, total: 4 },
        { type: "doughnut", sets: 1, total: 4 },
      ]);

      // Nothing is set up yet except the company list: the steps link to the screens that fix them.
      assert.equal(await page.getAttribute("#step-profile a", "href"), "#/profile");
      assert.equal(await page.getAttribute("#step-connection a", "href"), "#/settings?tab=connections");
      assert.equal(await page.getAttribute("#step-search", "data-done"), "1");
      assert.equal(await page.getAttribute("#step-profile", "data-done"), "0");
      const text = await page.textContent("main");
      assert.doesNotMatch(text, /undefined|null|NaN|\[object Object\]/);
      await shot(page, "dashboard.png");

      await page.click("#step-profile a");
      await page.waitForSelector("#profile-sender_name");
    },
    { screenshot: process.env.E2E_SCREENSHOT },
  );
});

test("the history filters to a form dry run and opens its screenshots and meta.json", async () => {
  await withApp(
    async (page, server) => {
      const dir = join(server.root, "evidence", "20250310-100000_ベータ");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "01_filled.png"), PNG);
      writeFileSync(join(dir, "meta.json"), JSON.stringify({ result: "dry_run", url: "http://www.forms.localhost/contact" }));
      const evidence = {
        result: "dry_run",
        reason: "",
        error_ja: "",
        url: "http://www.forms.localhost/contact",
        fields_filled: { "お名前": "山田太郎", "お問い合わせ内容": "ご挨拶" },
        evidence_dir: dir,
        screenshots: [join(dir, "01_filled.png")],
        page_message: "",
      };
      seed(server, [
        { _table: "runs", mode: "manual", status: "done", dry_run: 1, counters_json: "{}", started_at: "2025-03-10 10:00:00.000000" },
        { _table: "send_results", run_id: 1, company_name: "株式会社ベータ", method: "form", destination: "http://www.forms.localhost/contact", subject: "業務効率化のご提案", body: "株式会社ベータ ご担当者様\n\nはじめまして。", result: "dry_run", dry_run: 1, evidence_dir: dir, evidence_json: JSON.stringify(evidence), sent_at: "2025-03-10 10:00:00.000000" },
        { _table: "send_results", company_name: "株式会社アルファ", method: "email", destination: "info@alpha.localhost", subject: "ご挨拶", body: "本文", result: "failed", error_ja: "宛先のメールアドレスが存在しません", dry_run: 0, sent_at: "2025-03-11 10:00:00.000000", desktop_user: "sato@pc-02" },
      ]);
      await page.goto(`${server.url}/#/history`);
      await page.waitForSelector("#history-table");
      assert.equal(await page.locator("#history-table tbody tr").count(), 2);
      assert.match(await page.textContent("#history-pager-range"), /2 件中 1〜2 件/);
      assert.equal(await page.locator("#runs-table tbody tr").count(), 1);

      await page.fill("#hf-company", "ベータ");
      await page.selectOption("#hf-method", "form");
      await page.selectOption("#hf-dry", "true");
      await page.click("#hf-search");
      await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 1);
      await page.click("#history-table tbody tr");
      await page.waitForSelector("#history-detail-kv");
      assert.equal(await page.textContent("#history-detail-subject"), "業務効率化のご提案");
      assert.match(await page.textContent("#history-detail-kv"), /テスト送信はい/);
      // The screenshot is loaded through the evidence endpoint and decoded by the browser.
      await page.waitForFunction(() => {
        const img = document.querySelector("#history-shots img");
        return img && img.complete && img.naturalWidth === 2;
      });
      const meta = await page.getAttribute("#history-meta", "href");
      const r = await fetch(server.url + meta);
      assert.equal(r.status, 200);
      assert.equal((await r.json()).result, "dry_run");
      assert.doesNotMatch(await page.textContent("main"), /undefined|\[object Object\]/);
      await shot(page, "history.png");

      // A colleague's sends, by the desktop user that made them.
      await page.click("#hf-clear");
      await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 2);
      await page.selectOption("#hf-user", "sato@pc-02");
      await page.click("#hf-search");
      await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 1);
      assert.match(await page.textContent("#history-table tbody tr"), /株式会社アルファ.*sato@pc-02/);

      // A date after both records shows the empty state; a run's button filters to its records.
      await page.click("#hf-clear");
      await page.fill("#hf-from", "2025-03-12");
      await page.click("#hf-search");
      await page.waitForSelector("#history-empty");
      await page.click("#hf-clear");
      await page.click("#runs-table button");
      await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 1);

      // The export is the CSV file.
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#history-export")]);
      assert.equal(download.suggestedFilename(), "history.csv");
    },
    { screenshot: process.env.E2E_SCREENSHOT },
  );
});

test("the suppression list adds, imports, exports and deletes with a confirmation", async () => {
  await withApp(
    async (page, server) => {
      await page.goto(`${server.url}/#/suppression`);
      await page.waitForSelector("#sup-empty");
      await page.selectOption("#sup-kind", "domain");
      await page.fill("#sup-value", " Alpha.localhost ");
      await page.fill("#sup-reason", "先方から依頼");
      await page.click("#sup-add");
      await page.waitForSelector("#sup-table");
      assert.match(await page.textContent("#sup-table tbody"), /ドメインAlpha\.localhost先方から依頼手動登録/);

      // A Shift_JIS file with a refused row.
      const sjis = execFileSync("iconv", ["-f", "UTF-8", "-t", "CP932"], {
        input: "種別,値,理由\r\nキーワード,医療法人,対象外\r\nphone,03,\r\n",
      });
      await page.setInputFiles("#sup-import-file", { name: "停止.csv", mimeType: "text/csv", buffer: sjis });
      await page.click("#sup-import-start");
      await page.waitForSelector("#sup-import-counts");
      assert.match(await page.textContent("#sup-import-counts"), /新規 1 件 \/ 登録済み 0 件 \/ 取り込めなかった行 1 件/);
      assert.match(await page.textContent("#sup-import-errors"), /3 行目: 未知の種別: phone/);
      // The counts are shown as soon as the server answers; the list is reloaded after them.
      await page.waitForFunction(() => document.querySelectorAll("#sup-table tbody tr").length === 2);
      assert.match(await page.textContent("#sup-table tbody"), /キーワード医療法人対象外CSV取込/);
      await shot(page, "suppression.png");

      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#sup-export")]);
      assert.equal(download.suggestedFilename(), "suppression_list.csv");

      // Cancel keeps the entry; confirming deletes it.
      await page.click("#sup-table tbody tr:first-child button");
      await page.click("#confirm-cancel");
      assert.equal(await page.locator("#sup-table tbody tr").count(), 2);
      await page.click("#sup-table tbody tr:first-child button");
      assert.match(await page.textContent("#confirm-dialog"), /医療法人/);
      await page.click("#confirm-ok");
      await page.waitForFunction(() => document.querySelectorAll("#sup-table tbody tr").length === 1);
    },
    { screenshot: process.env.E2E_SCREENSHOT },
  );
});

test("the settings screen lists the audit trail and makes a backup", async () => {
  await withApp(
    async (page, server) => {
      await fetch(`${server.url}/api/suppression-list`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ kind: "email", value: "info@alpha.localhost", reason: "依頼" }),
      });
      // The display name of the sender profile names this desktop's lines.
      await fetch(`${server.url}/api/settings`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ settings: { sender_profile: { display_name: "山田 太郎" } } }),
      });
      await page.goto(`${server.url}/#/settings?tab=records`);
      await page.waitForSelector("#audit-table");
      assert.match(await page.textContent("#audit-table tbody tr:nth-child(2)"), /suppression\.add.*山田 太郎（.*@.*・このパソコン）/);
      await page.click("#backup-start");
      await page.waitForSelector("#backup-path");
      const path = await page.textContent("#backup-path");
      assert.match(path, /backup_\d{8}-\d{6}_voramo\.db$/);
      assert.ok(existsSync(path));
      assert.match(await page.textContent("#backup-size"), /KB|バイト|MB/);
      await page.click("#audit-reload");
      await page.waitForFunction(() => document.querySelector("#audit-table tbody tr")?.textContent.includes("app.backup"));
      // Only one desktop user's lines.
      const { current } = await (await fetch(`${server.url}/api/desktop-users`)).json();
      await page.selectOption("#audit-actor", current);
      await page.waitForFunction(() =>
        [...document.querySelectorAll("#audit-table tbody tr")].every((tr) => tr.textContent.includes("山田 太郎（") && tr.textContent.includes("・このパソコン）")),
      );
      await shot(page, "settings_records.png");
    },
    { screenshot: process.env.E2E_SCREENSHOT },
  );
});
