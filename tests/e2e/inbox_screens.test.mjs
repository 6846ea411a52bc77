// Sections 10 and 9 with a real Dovecot: the mailbox status, the reply check that puts an
// opt-out reply on the suppression list, the autoresponder editor with its preview and a dry
// run, and the entries the inbox added shown by their source.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { seed, startDovecot, withApp } from "./harness.mjs";

const SHOTS = process.env.E2E_SCREENSHOT_DIR;

const INQUIRY =
  "From: Tanaka <tanaka@client.localhost>\r\nSubject: 体験版について\r\nMessage-ID: <q1@client.localhost>\r\n" +
  "Content-Type: text/plain; charset=utf-8\r\n\r\n体験版を試したいです。\r\n";
const OPT_OUT =
  "From: info@alpha.localhost\r\nSubject: Re: 業務効率化のご提案\r\nMessage-ID: <r1@alpha.localhost>\r\n" +
  "In-Reply-To: <s1@sender.localhost>\r\nDate: Wed, 16 Dec 2026 10:30:00 +0900\r\n" +
  "Content-Type: text/plain; charset=utf-8\r\n\r\n今後のご連絡は不要です。\r\n";

test("the mailbox panels check replies, preview and run the autoresponder, and section 9 shows the result", async () => {
  const dovecot = await startDovecot([INQUIRY, OPT_OUT]);
  try {
    await withApp(
      async (page, server) => {
        seed(server, [
          { _table: "send_results", method: "email", destination: "info@alpha.localhost", subject: "業務効率化のご提案", message_id: "<s1@sender.localhost>", result: "success", dry_run: 0, sent_at: "2026-12-15 00:00:00.000000" },
        ]);
        await page.goto(`${server.url}/#/settings?tab=inbox`);
        await page.waitForSelector("#inbox-status");
        assert.equal(await page.textContent("#inbox-configured"), "接続設定あり");

        await page.click("#inbox-check");
        await page.getByText("配信停止の申し出 1 件").waitFor();

        // The autoresponder editor: the preview follows the fields.
        await page.waitForSelector("#ar-enabled");
        await page.check("#ar-enabled");
        await page.fill("#ar-download", "https://dl.sender.localhost/trial");
        assert.match(await page.textContent("#ar-preview"), /https:\/\/dl\.sender\.localhost\/trial/);
        assert.match(await page.textContent("#ar-preview"), /^件名: 【Voramo】体験版のご案内\n\ntanaka 様/);
        await page.click("#ar-save");
        await page.getByText("自動返信の設定を保存しました").waitFor();
        await page.waitForSelector("#ar-run");
        await page.click("#ar-run");
        await page.waitForSelector("#ar-run-counts");
        assert.match(await page.textContent("#ar-run-counts"), /返信 1 件.*dry_run/);
        assert.equal(await page.getAttribute("#ar-run-details [data-result]", "data-result"), "dry_run");
        if (SHOTS) await page.screenshot({ path: join(SHOTS, "inbox_settings.png"), fullPage: true });

        await page.goto(`${server.url}/#/suppression`);
        await page.waitForSelector("#sup-table");
        assert.equal(await page.textContent("#sup-table [data-source='reply']"), "返信（配信停止の申し出）");
        await page.waitForSelector("#inbox-events-table");
        const row = page.locator("#inbox-events-table tr[data-kind='opt_out']");
        assert.match(await row.textContent(), /Re: 業務効率化のご提案/);
        if (SHOTS) await page.screenshot({ path: join(SHOTS, "inbox_suppression.png"), fullPage: true });
      },
      { env: dovecot.env, screenshot: process.env.E2E_SCREENSHOT },
    );
  } finally {
    await dovecot.stop();
  }
});
