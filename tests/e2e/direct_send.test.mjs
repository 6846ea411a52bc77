// Section 7 in a real browser: one company picked by name, a dry run and then a real e-mail
// behind the confirmation that shows the destination, the attempt found in the history, and a
// suppression entry that makes the company's verdict 送信不可.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { SAMPLE_PROFILE, seed, startSmtp, withApp } from "./harness.mjs";

const ALWAYS_OPEN = { daily_limit: 50, hourly_limit: 10, working_days: [0, 1, 2, 3, 4, 5, 6], working_hours: [0, 24], per_domain_daily: 50 };
// Whatever the date: no holidays or breaks.
const NO_HOLIDAYS = { holidays: false, year_end_break: false, obon_break: false };

// The settings of a user who sends for real, after approval.
async function sendingSettings(server) {
  const put = await fetch(`${server.url}/api/settings`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ settings: { mode: "approval", rate: ALWAYS_OPEN, sender_profile: SAMPLE_PROFILE, calendar: NO_HOLIDAYS } }),
  });
  assert.equal(put.status, 200);
}

const smtpEnv = (smtp) => ({
  SMTP_HOST: "localhost",
  SMTP_PORT: String(smtp.port),
  SMTP_USERNAME: "user",
  SMTP_PASSWORD: "pass-word-1",
  SENDER_EMAIL: "info@sender.localhost",
  SMTP_TIMEOUT: "10",
});

test("a direct e-mail: dry run, confirmed real send, history, then suppression", async () => {
  const smtp = await startSmtp();
  try {
    await withApp(
      async (page, server) => {
        seed(server, [
          { _table: "companies", name: "株式会社アルファ", prefecture: "東京都", email: "info@alpha.localhost" },
          { _table: "companies", name: "ベータ工業株式会社", prefecture: "大阪府", email: "info@beta.localhost" },
        ]);
        await sendingSettings(server);

        await page.goto(`${server.url}/#/direct`);
        await page.fill("#direct-q", "アルファ");
        await page.click("#direct-search");
        await page.click("#direct-choice-table button");
        await page.waitForSelector("#direct-verdict");
        assert.equal(await page.textContent("#direct-verdict"), "送信可");
        assert.equal(await page.inputValue("#direct-channel"), "email");
        await page.fill("#direct-subject", "業務効率化のご提案");
        await page.fill("#direct-body", "株式会社アルファ ご担当者様\n\nはじめまして。");

        await page.click("#direct-dry");
        await page.waitForSelector("#direct-outcome");
        assert.match(await page.textContent("#direct-result"), /テスト（dry_run）/);
        assert.equal(readdirSync(smtp.dir).filter((f) => f.endsWith(".eml")).length, 0);

        // The real send asks first and shows where it goes; cancelling sends nothing.
        await page.click("#direct-real");
        assert.equal(await page.textContent("#confirm-destination"), "info@alpha.localhost");
        await page.click("#confirm-cancel");
        await page.click("#direct-real");
        await page.click("#confirm-ok");
        await page.waitForFunction(() => document.getElementById("direct-result")?.textContent.includes("送信成功"));
        if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "direct.png"), fullPage: true });
        assert.doesNotMatch(await page.textContent("main"), /undefined|\[object Object\]/);

        // A second real send is refused by the duplicate window, in Japanese.
        await page.click("#direct-real");
        await page.click("#confirm-ok");
        await page.waitForFunction(() => document.getElementById("direct-msg")?.textContent.includes("送信済み"));

        await page.goto(`${server.url}/#/history`);
        await page.fill("#hf-company", "アルファ");
        await page.click("#hf-search");
        await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 2);

        // Once on the suppression list, the verdict says 送信不可 and even a dry run is refused.
        await page.goto(`${server.url}/#/suppression`);
        await page.selectOption("#sup-kind", "email");
        await page.fill("#sup-value", "INFO@beta.localhost");
        await page.click("#sup-add");
        await page.waitForSelector("#sup-table");
        await page.goto(`${server.url}/#/direct`);
        await page.fill("#direct-q", "ベータ");
        await page.click("#direct-search");
        await page.click("#direct-choice-table button");
        await page.waitForFunction(() => document.getElementById("direct-verdict")?.textContent === "送信不可");
        assert.match(await page.textContent("#direct-reasons"), /配信停止リストに登録されたメールアドレス（info@beta\.localhost）/);
        await page.fill("#direct-subject", "再送");
        await page.fill("#direct-body", "本文");
        await page.click("#direct-dry");
        await page.waitForFunction(() => document.getElementById("direct-msg")?.textContent.includes("安全判定により送信できません: 配信停止リスト"));
        if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "direct_blocked.png"), fullPage: true });
      },
      { env: smtpEnv(smtp), screenshot: process.env.E2E_SCREENSHOT },
    );
  } finally {
    await smtp.stop();
  }
});

// A company whose earlier send has no confirmed result: the direct send and the approval both
// say it may receive the message twice and go on only when the user accepts that.
test("the 'may receive it twice' confirmation on the direct-send and approval screens", async () => {
  const smtp = await startSmtp();
  try {
    await withApp(
      async (page, server) => {
        await sendingSettings(server);
        const lost = "メールは送信された可能性がありますが、サーバの受付応答を確認できませんでした（重複を避けるため再送しません）";
        seed(server, [
          { _table: "companies", id: 31, name: "株式会社ガンマ", prefecture: "東京都", email: "info@gamma.localhost" },
          { _table: "companies", id: 32, name: "デルタ商事株式会社", prefecture: "東京都", email: "info@delta.localhost" },
          { _table: "send_results", company_id: 31, company_name: "株式会社ガンマ", method: "email", destination: "info@gamma.localhost", result: "unknown", dry_run: 0, error_ja: lost },
          { _table: "campaigns", id: 5, name: "冬の案内", mode: "approval", status: "ready" },
          { _table: "campaign_targets", id: 51, campaign_id: 5, company_id: 32, status: "unknown", send_method: "email", subject: "ご案内", body: "デルタ商事株式会社 ご担当者様\n\nご案内です。" },
          { _table: "send_results", target_id: 51, company_id: 32, company_name: "デルタ商事株式会社", method: "email", destination: "info@delta.localhost", result: "unknown", dry_run: 0, error_ja: lost },
        ]);
        const mails = () => readdirSync(smtp.dir).filter((f) => f.endsWith(".eml")).length;

        await page.goto(`${server.url}/#/direct`);
        await page.fill("#direct-q", "ガンマ");
        await page.click("#direct-search");
        await page.click("#direct-choice-table button");
        await page.waitForSelector("#direct-unconfirmed");
        await page.fill("#direct-subject", "ご提案");
        await page.fill("#direct-body", "株式会社ガンマ ご担当者様\n\nはじめまして。");
        // Declining the second question sends nothing.
        await page.click("#direct-real");
        await page.click("#confirm-ok");
        await page.waitForSelector("#duplicate-risk-dialog");
        assert.match(await page.textContent("#duplicate-risk"), /株式会社ガンマ/);
        if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "direct_twice.png"), fullPage: true });
        await page.click("#confirm-cancel");
        await page.waitForFunction(() => document.getElementById("direct-msg")?.textContent.includes("送信を取りやめました"));
        assert.equal(mails(), 0);
        // Accepting it sends once.
        await page.click("#direct-real");
        await page.click("#confirm-ok");
        await page.waitForSelector("#duplicate-risk-dialog");
        await page.click("#confirm-ok");
        await page.waitForFunction(() => document.getElementById("direct-result")?.textContent.includes("送信成功"));
        assert.equal(mails(), 1);

        // The approval screen holds the unconfirmed target back until the user accepts the risk.
        await page.goto(`${server.url}/#/approval?campaign=5`);
        await page.waitForSelector("#target-51 .target-approve");
        await page.click("#target-51 .target-approve");
        await page.waitForSelector("#duplicate-risk-dialog");
        assert.match(await page.textContent("#duplicate-risk"), /デルタ商事株式会社/);
        if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "approval_twice.png"), fullPage: true });
        await page.click("#confirm-cancel");
        await page.waitForFunction(() => document.querySelector("#target-51 .target-message")?.textContent.includes("前回の送信結果が不明"));
        assert.equal((await (await fetch(`${server.url}/api/campaigns/5`)).json()).targets[0].status, "unknown");
        await page.click("#target-51 .target-approve");
        await page.waitForSelector("#duplicate-risk-dialog");
        await page.click("#confirm-ok");
        await page.waitForFunction(() => document.querySelector("#target-51")?.dataset.status === "approved");
        assert.equal(mails(), 1, "approving sends nothing by itself");
      },
      { env: smtpEnv(smtp), screenshot: process.env.E2E_SCREENSHOT },
    );
  } finally {
    await smtp.stop();
  }
});
