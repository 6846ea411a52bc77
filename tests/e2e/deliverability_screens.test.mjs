// Deliverability in a real browser with the DNS stand-in: section 10's sender-domain panel with
// its lines and requests for the administrator, and a company whose mail domain does not exist
// marked 「配送先なし」 on the company list and in its detail after the list's check.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { call, seed, startDns, withApp } from "./harness.mjs";

const SHOTS = process.env.E2E_SCREENSHOT_DIR;
async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, name), fullPage: true });
}

const ENV = {
  SMTP_HOST: "smtp.mailer.test",
  SMTP_PORT: "2525",
  SMTP_USERNAME: "user",
  SMTP_PASSWORD: "pass-word-1",
  SENDER_EMAIL: "info@otherhost.test",
};

test("the sender-domain panel and an undeliverable company", async () => {
  const dns = await startDns();
  try {
    await withApp(
      async (page, server) => {
        await call(server, "PUT", "/api/settings", { settings: { dns_server: dns.server } });
        await page.goto(`${server.url}/#/settings?tab=connections`);
        await page.waitForSelector("#sender-domain-never");
        await page.click("#sender-domain-check");
        await page.waitForSelector("#sender-domain-lines");
        const level = (key) => page.getAttribute(`#sender-domain-lines tr[data-key="${key}"]`, "data-level");
        assert.equal(await level("spf"), "ok");
        assert.equal(await level("spf_host"), "error");
        assert.equal(await level("dmarc"), "ok");
        assert.equal(await level("mx"), "ok");
        const hostRow = await page.textContent('#sender-domain-lines tr[data-key="spf_host"]');
        assert.match(hostRow, /SPF で許可されていません/);
        assert.match(hostRow, /依頼: ドメイン管理者に/);
        assert.match(await page.textContent("#sender-domain-summary"), /対応が必要な項目が 1 件あります/);
        await page.locator("#sender-domain").scrollIntoViewIfNeeded();
        if (SHOTS) await page.locator("section.panel", { has: page.locator("#sender-domain") }).screenshot({ path: join(SHOTS, "sender_domain_panel.png") });

        seed(server, [
          { _table: "companies", id: 1, name: "株式会社消滅商事", email: "info@gone.test", prefecture: "東京都" },
          { _table: "companies", id: 2, name: "株式会社健在工業", email: "info@mx.test", prefecture: "東京都" },
        ]);
        await page.goto(`${server.url}/#/companies`);
        await page.waitForSelector("#companies");
        assert.equal(await page.locator(".undeliverable").count(), 0);
        await page.check('#companies tr[data-id="1"] .row-select');
        await page.check('#companies tr[data-id="2"] .row-select');
        await page.click("#mail-check-selected");
        await page.getByText("2 社のメールアドレスを確認しました。配送先なし: 1 社").waitFor();
        await page.waitForSelector('#companies tr[data-id="1"] .undeliverable');
        assert.equal(await page.textContent('#companies tr[data-id="1"] .undeliverable'), "配送先なし");
        assert.equal(await page.locator('#companies tr[data-id="2"] .undeliverable').count(), 0);
        await shot(page, "companies_undeliverable.png");

        const detail = await call(server, "GET", "/api/companies/1");
        assert.match(detail.reasons.at(-1), /「gone.test」は存在しません/);
      },
      { env: ENV, screenshot: process.env.E2E_SCREENSHOT },
    );
  } finally {
    await dns.stop();
  }
});

test("the dashboard shows the bounce rate and resumes real mail once the user confirms", async () => {
  await withApp(async (page, server) => {
    const now = new Date().toISOString().replace("T", " ").replace("Z", "");
    const rows = [];
    for (let i = 1; i <= 20; i++) rows.push({ _table: "send_results", id: i, method: "email", destination: `a${i}@old.test`, result: "success", dry_run: 0, sent_at: now });
    rows.push({ _table: "inbox_events", kind: "bounce", send_result_id: 1 }, { _table: "inbox_events", kind: "bounce", send_result_id: 2 });
    seed(server, rows);
    await page.goto(`${server.url}/#/dashboard`);
    await page.waitForSelector("#dash-bounce-paused");
    assert.match(await page.textContent("#dash-bounces"), /不達率（直近7日）: 10\.0%/);
    assert.match(await page.textContent("#dash-bounce-paused"), /メールの実送信を一時停止しています/);
    await shot(page, "dashboard_bounces.png");
    page.once("dialog", (d) => d.accept());
    await page.click("#bounce-resume");
    await page.waitForSelector("#dash-bounce-paused", { state: "detached" });
    assert.equal((await call(server, "GET", "/api/deliverability/bounces")).paused, false);
  });
});
