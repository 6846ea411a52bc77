// Section 4 in a real browser: fill in the sender profile, pick a stored company and preview
// the message it would get, with its warnings and the facts it rests on.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import { fillProfile, SAMPLE_PROFILE, withApp } from "./harness.mjs";

// Stores one company straight into the server's database (the import screen is not needed here).
function storeCompany(root) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO companies (name, corporate_number, prefecture, industry, industry_certainty, source, contact_form_url) "
           "VALUES ('株式会社テスト工業', '1234567890123', '東京都', '製造', '確定', 'nta_bulk', 'https://www.alpha.localhost/contact')")
db.commit()
print(db.execute("SELECT id FROM companies").fetchone()[0])
`;
  return Number(execFileSync("/usr/bin/python3", ["-c", script, join(root, "data", "voramo.db")]).toString().trim());
}

test("message preview for a stored company", async () => {
  await withApp(
    async (page, server) => {
      const id = storeCompany(server.root);
      await page.goto(`${server.url}/#/profile`);
      await page.waitForSelector("#preview-run");
      await fillProfile(page, { ...SAMPLE_PROFILE, banned_expressions: "突然" });

      await page.fill("#preview-company-q", "テスト");
      await page.click("#preview-company-search");
      await page.waitForSelector(`#preview-company option[value="${id}"]`, { state: "attached" });
      await page.selectOption("#preview-company", String(id));
      // The fresh verdict leads, and its method (a form only) is the channel chosen.
      await page.waitForFunction(() => document.getElementById("preview-channel").value === "form");
      assert.match(await page.textContent("#preview-verdict"), /送信判定/);
      assert.equal(await page.$("#preview-blocked"), null);
      await page.fill("#preview-max-chars", "50");
      await page.click("#preview-run");
      // A limit below 100 is caught before the request.
      await page.getByText("文字数の上限は 100〜2000 の整数で入力してください").waitFor();

      await page.fill("#preview-max-chars", "");
      await page.click("#preview-run");
      await page.waitForSelector("#preview-result");
      assert.equal(await page.textContent("#preview-generator"), "テンプレート");
      const warnings = await page.textContent("#preview-warnings");
      assert.match(warnings, /禁止表現『突然』を検出したため削除しました/);
      assert.match(warnings, /API キー」が未設定のためテンプレートで生成しました/);
      const body = await page.textContent("#preview-body");
      assert.ok(body.startsWith("のご連絡失礼いたします。株式会社サンプルの山田太郎と申します。"), body);
      assert.equal(await page.textContent("#preview-count"), `${[...body].length} 文字`);
      assert.match(await page.textContent("#preview-subjects"), /株式会社テスト工業様の製造に関するご提案：クラウド勤怠/);
      const evidence = await page.textContent("#preview-evidence");
      assert.match(evidence, /法人番号1234567890123国税庁法人番号公表サイト/);
      assert.match(evidence, /業種（確定）製造nta_bulk/);
      if (process.env.E2E_SCREENSHOT_DIR)
        await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "preview.png"), fullPage: true });
    },
    { env: { OPENAI_API_KEY: "" }, screenshot: process.env.E2E_SCREENSHOT },
  );
});
