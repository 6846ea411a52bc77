// Section 10, 「フォーム送信の準備」 in a real browser: no Chromium yet, the one-time download
// through a stand-in installer (nothing leaves the machine), then the browser is ready.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { withApp } from "./harness.mjs";

// The library's command-line installer as far as the server uses it: it puts the browser at
// <folder>/chromium-<revision>/chrome-linux64/chrome, the folder named by the variable.
const INSTALLER = `
const fs = require("fs"), path = require("path");
const dir = path.join(process.env.PLAYWRIGHT_BROWSERS_PATH, "chromium-1234", "chrome-linux64");
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, "chrome"), "");
console.log("chromium 1234 downloaded");
`;

test("section 10 fetches the browser for contact forms once and then shows it ready", async () => {
  const home = mkdtempSync(join(tmpdir(), "voramo-e2e-browser-"));
  try {
    const library = join(home, "playwright-core");
    mkdirSync(library);
    writeFileSync(join(library, "browsers.json"), JSON.stringify({ browsers: [{ name: "chromium", revision: "1234" }] }));
    writeFileSync(join(library, "cli.js"), INSTALLER);
    await withApp(
      async (page, server) => {
        await page.goto(`${server.url}/#/settings?tab=browser`);
        await page.waitForSelector("#browser-state .pill");
        assert.equal(await page.textContent("#browser-state .pill"), "未導入");
        assert.match(await page.textContent("#browser-path"), /browsers$/);
        await page.click("#browser-install");
        await page.waitForFunction(() => document.querySelector("#browser-state .pill")?.textContent === "準備完了");
        assert.match(await page.textContent("#browser-job-message"), /ブラウザの取得が完了しました/);
        assert.equal(await page.isHidden("#browser-install"), true);
      },
      {
        // No distribution Chromium, an empty default cache, the stand-in installer.
        env: { HOME: home, KELVARO_SYSTEM_CHROMIUM: "", KELVARO_PLAYWRIGHT_CORE: library, PLAYWRIGHT_BROWSERS_PATH: "" },
      },
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a failed download leads with a Japanese sentence and folds the installer's own text under 詳細", async () => {
  const home = mkdtempSync(join(tmpdir(), "voramo-e2e-browser-"));
  try {
    const library = join(home, "playwright-core");
    mkdirSync(library);
    writeFileSync(join(library, "browsers.json"), JSON.stringify({ browsers: [{ name: "chromium", revision: "1234" }] }));
    writeFileSync(join(library, "cli.js"), `console.error("Error: getaddrinfo ENOTFOUND playwright.azureedge.net"); process.exit(1);`);
    await withApp(
      async (page, server) => {
        await page.goto(`${server.url}/#/settings?tab=browser`);
        await page.waitForSelector("#browser-state .pill");
        await page.click("#browser-install");
        await page.waitForSelector("#browser-job-detail");
        const text = await page.textContent("#browser-job-message");
        assert.ok(text.startsWith("インターネットに接続できないため取得できませんでした"), text);
        // The raw text is there, but folded away until asked for.
        assert.equal(await page.isVisible("#browser-job-detail pre"), false);
        await page.click("#browser-job-detail summary");
        assert.match(await page.textContent("#browser-job-detail pre"), /ENOTFOUND/);
      },
      { env: { HOME: home, KELVARO_SYSTEM_CHROMIUM: "", KELVARO_PLAYWRIGHT_CORE: library, PLAYWRIGHT_BROWSERS_PATH: "" } },
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("with the distribution's Chromium the panel names it instead of an empty browsers folder", async () => {
  const home = mkdtempSync(join(tmpdir(), "voramo-e2e-browser-"));
  try {
    await withApp(
      async (page, server) => {
        await page.goto(`${server.url}/#/settings?tab=browser`);
        await page.waitForSelector("#browser-executable");
        assert.equal(await page.textContent("#browser-executable"), "/usr/bin/chromium");
        assert.match(await page.textContent("#browser-using"), /OS に導入済みの Chromium/);
        assert.equal(await page.isVisible("#browser-path"), false);
        // Whether pages opened for forms are kept in Chromium's sandbox, and why not.
        const sandbox = await page.textContent("#browser-sandbox");
        assert.match(sandbox, /^サンドボックス: (有効|無効) ?（/);
        if (process.getuid() === 0) assert.match(sandbox, /root/);
        if (process.env.E2E_SCREENSHOT_DIR) {
          const panel = await page.locator("#browser-state").locator("xpath=ancestor::section[1]");
          await panel.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "browser_sandbox.png") });
        }
      },
      { env: { HOME: home, KELVARO_SYSTEM_CHROMIUM: "/usr/bin/chromium", PLAYWRIGHT_BROWSERS_PATH: "" } },
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
