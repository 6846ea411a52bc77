// Section 10 in a real browser: switch fully automatic sending on through the confirmation
// dialog, choose the auto mode, and see the mode change everywhere.
import assert from "node:assert/strict";
import { test } from "node:test";
import { withApp } from "./harness.mjs";

test("fully automatic sending through the settings screen", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/settings?tab=rules`);
    await page.waitForSelector("#mode-select");

    // Choosing auto before the confirmation is refused with the server's Japanese message.
    await page.selectOption("#mode-select", "auto");
    await page.click("#mode-save");
    await page.getByText("完全自動送信は先に『完全自動送信を有効化』の確認が必要です").waitFor();

    await page.click("#auto-enable-open");
    await page.fill("#auto-confirm-text", "完全自動送信を有効にします");
    await page.click("#auto-enable-confirm");
    // Without the risk checkbox the dialog stays open with the refusal.
    await page.getByText("警告内容の確認チェックが必要です").waitFor();
    await page.check("#auto-risk");
    await page.click("#auto-enable-confirm");
    await page.waitForSelector("#auto-dialog", { state: "detached" });
    await page.getByText("有効", { exact: true }).waitFor();

    await page.selectOption("#mode-select", "auto");
    await page.click("#mode-save");
    await page.waitForFunction(() => document.getElementById("mode-badge").textContent.includes("完全自動"));

    const settings = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(settings.app.mode, "auto");
    assert.equal(settings.app.auto_send_enabled, true);

    // Switching off drops back to dry_run.
    await page.click("#auto-disable");
    await page.waitForFunction(() => document.getElementById("mode-badge").textContent.includes("dry_run"));
  }, { screenshot: process.env.E2E_SCREENSHOT });
});

test("sender profile is saved from section 4", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/profile`);
    await page.fill("#profile-sender_name", "山田 太郎");
    await page.fill("#profile-company_name", "株式会社サンプル");
    await page.click("#profile-save");
    await page.getByText("営業文の作成には次の項目が必要です").waitFor();
    const settings = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(settings.app.sender_profile.sender_name, "山田 太郎");
    assert.equal(settings.app.sender_profile.tone, "丁寧");
  });
});
