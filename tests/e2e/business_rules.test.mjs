// The business rules on screen: section 10's calendar (time zone, breaks, the next days without
// sends), the corporate-number flag in the company list, and the day's reasons on the dashboard
// leading into the filtered history.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { seed, withApp } from "./harness.mjs";

const shot = async (page, name) => {
  if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, name), fullPage: true });
};

function utcNowText() {
  return new Date().toISOString().replace("T", " ").replace("Z", "000");
}

test("section 10 keeps the business calendar and lists the next days without sends", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/settings?tab=rules`);
    await page.waitForSelector("#non-working-table");
    assert.equal(await page.locator("#non-working-table tbody tr").count(), 10);
    assert.equal(await page.inputValue("#cal-timezone"), "Asia/Tokyo");

    await page.fill("#cal-timezone", "Tokyo");
    await page.click("#cal-save");
    await page.getByText("タイムゾーン（timezone）「Tokyo」は使えません").waitFor();

    await page.fill("#cal-timezone", "Asia/Tokyo");
    await page.check("#cal-obon");
    await page.click("#cal-save");
    await page.getByText("営業カレンダーを保存しました").waitFor();
    const settings = await (await fetch(`${server.url}/api/settings`)).json();
    assert.deepEqual(settings.app.calendar, { holidays: true, year_end_break: true, obon_break: true });
    await page.waitForSelector("#non-working-table");
    await shot(page, "settings_calendar.png");
  });
});

test("a wrong corporate number is flagged in the company list", async () => {
  await withApp(async (page, server) => {
    const r = await fetch(`${server.url}/api/companies/import`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ csv_text: "会社名,法人番号,都道府県\n正しい商事株式会社,7000012050002,東京都\n誤り商事株式会社,７０００－０１２０－５０００３,東京都\n" }),
    });
    assert.equal(r.status, 200);
    await page.goto(`${server.url}/#/companies`);
    await page.getByText("誤り商事株式会社").waitFor();
    const flagged = page.locator("tr", { hasText: "誤り商事株式会社" }).locator(".corpnum-invalid");
    assert.equal(await flagged.count(), 1);
    assert.equal(await page.locator("tr", { hasText: "正しい商事株式会社" }).locator(".corpnum-invalid").count(), 0);
    await page.getByText("法人番号 7000012050003").waitFor();  // kept, in its one written form
    await shot(page, "companies_corpnum.png");
  });
});

test("the dashboard counts today's reasons and opens the history filtered by one", async () => {
  await withApp(async (page, server) => {
    const now = utcNowText();
    const skip = (company, code, text) => ({
      _table: "send_results", company_name: company, method: "email", destination: "", result: "skipped",
      error_ja: text, reason_code: code, dry_run: 0, retry_count: 0, sent_at: now,
    });
    seed(server, [
      skip("アルファ株式会社", "limit.per_domain", "同一ドメイン（alpha.co.jp）への1日の送信上限（1件）に達しました"),
      skip("アルファ販売株式会社", "limit.per_domain", "同一ドメイン（alpha.co.jp）への1日の送信上限（1件）に達しました"),
      skip("ベータ株式会社", "suppressed.email", "配信停止リストに登録されたメールアドレス（info@beta.co.jp）"),
    ]);
    await page.goto(`${server.url}/#/dashboard`);
    const row = page.locator("#dash-reasons tr", { hasText: "同一ドメインへの1日の送信上限" });
    await row.waitFor();
    assert.match(await row.innerText(), /2/);
    await shot(page, "dashboard_reasons.png");

    await row.getByText("履歴で見る").click();
    await page.waitForSelector("#history-table");
    assert.equal(await page.inputValue("#hf-reason"), "limit.per_domain");
    await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 2);
    assert.equal(await page.locator("#history-table", { hasText: "ベータ株式会社" }).count(), 0);
    await shot(page, "history_reason.png");
  });
});
