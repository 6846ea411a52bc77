// Section 10, SMTP panel, in a real browser: the status as the server sees it, a test mail
// that reaches a real SMTP server on loopback, and a failure shown in Japanese.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { test } from "node:test";
import { startSmtp, withApp } from "./harness.mjs";

function smtpEnv(port) {
  return {
    SMTP_HOST: "localhost",
    SMTP_PORT: String(port),
    SMTP_USERNAME: "user",
    SMTP_PASSWORD: "pass-word-1",
    SMTP_USE_TLS: "true",
    SENDER_EMAIL: "info@sender.localhost",
    SENDER_NAME: "山田 太郎",
    SMTP_TIMEOUT: "5",
  };
}

test("a test mail from the SMTP panel reaches the server", async () => {
  const smtp = await startSmtp();
  try {
    await withApp(
      async (page, server) => {
        await page.goto(`${server.url}/#/settings?tab=connections`);
        await page.waitForSelector("#smtp-status");
        assert.equal(await page.textContent("#smtp-configured"), "送信可能");
        assert.equal(await page.textContent("#smtp-server"), `localhost:${smtp.port}`);
        assert.equal(await page.textContent("#smtp-security"), "STARTTLS（接続後に暗号化）");
        assert.equal(await page.textContent("#smtp-sender"), "山田 太郎 <info@sender.localhost>");

        // Sending needs the ownership confirmation.
        await page.fill("#smtp-test-to", "me@gmail.com");
        assert.equal(await page.isDisabled("#smtp-test-send"), true);
        await page.check("#smtp-test-confirm");
        await page.click("#smtp-test-send");
        await page.getByText("テストメールを送信しました").waitFor();
        assert.equal(readdirSync(smtp.dir).filter((f) => f.endsWith(".eml")).length, 1);
      },
      { env: smtpEnv(smtp.port), screenshot: process.env.E2E_SCREENSHOT },
    );
  } finally {
    await smtp.stop();
  }
});

test("an unreachable server and missing settings are explained in Japanese", async () => {
  // Port 9 on loopback: nothing listens there.
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/settings?tab=connections`);
    await page.fill("#smtp-test-to", "me@gmail.com");
    await page.check("#smtp-test-confirm");
    await page.click("#smtp-test-send");
    await page.getByText("SMTPサーバへ接続できません。ホスト名とポートを確認してください。").waitFor();
  }, { env: smtpEnv(9) });

  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/settings?tab=connections`);
    await page.waitForSelector("#smtp-status");
    assert.equal(await page.textContent("#smtp-configured"), "設定が不足しています");
    assert.equal(await page.textContent("#smtp-missing"), "SMTP サーバ、送信元メールアドレス");
    await page.fill("#smtp-test-to", "me@gmail.com");
    await page.check("#smtp-test-confirm");
    assert.equal(await page.isDisabled("#smtp-test-send"), true);
  }, { env: { ...smtpEnv(9), SMTP_HOST: "", SENDER_EMAIL: "" } });
});
