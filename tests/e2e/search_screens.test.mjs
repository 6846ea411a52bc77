// Sections 2 and 3 in a real browser: a search over a prefecture file already in the cache
// (the download site is never reached), then import, export and delete in the company list.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fillProfile, SAMPLE_PROFILE, withApp } from "./harness.mjs";

// One row of the published 30-column layout, Shift_JIS encoded as the site ships it.
function ntaRows(rows) {
  const lines = rows.map(([number, name], i) => {
    const c = Array(30).fill("");
    c[0] = String(i + 1);
    c[1] = number;
    c[6] = `"${name}"`;
    c[8] = "301";
    c[9] = '"東京都"';
    c[10] = '"千代田区"';
    c[11] = '"丸の内１丁目"';
    c[15] = "1000005";
    c[23] = "1";
    c[29] = "0";
    return c.join(",") + "\r\n";
  });
  return execFileSync("iconv", ["-f", "UTF-8", "-t", "CP932"], { input: lines.join("") });
}

// Nothing may leave the machine: the download site points at a closed local port.
const OFFLINE = { NTA_BASE_URL: "http://127.0.0.1:9" };

test("a search in section 2 shows its progress and ranked results", async () => {
  await withApp(
    async (page, server) => {
      writeFileSync(
        join(server.root, "data", "cache", "nta", "13_tokyo_all_20240329.csv"),
        ntaRows([
          ["2000000000001", "株式会社東京テック"],
          ["2000000000002", "東京建設株式会社"],
          ["2000000000003", "株式会社丸の内商事"],
        ]),
      );
      await page.goto(`${server.url}/#/search`);
      await page.waitForSelector("#search-start");
      // The provider list comes from the server; gBizINFO without a token says why it is unusable.
      assert.match(await page.textContent("#search-provider option[value=gbizinfo]"), /（利用不可）/);
      await page.selectOption("#search-provider", "gbizinfo");
      assert.match(await page.textContent("#search-provider-note"), /この提供元は現在利用できません: .*トークン/);
      await page.selectOption("#search-provider", "nta_bulk");
      await page.selectOption("#search-region", "関東");
      assert.equal(await page.isChecked("#pref-東京都"), true);
      assert.equal(await page.isChecked("#pref-千葉県"), true);
      await page.click("#pref-clear");
      await page.check("#pref-東京都");
      // The national files hold no website, mail or form: the source says so and greys those out.
      assert.match(await page.textContent("#search-source-notice"), /公式サイト・メールアドレス・問い合わせフォームは含まれません/);
      for (const id of ["require-email", "require-form", "require-contact", "require-website", "enrich"])
        assert.equal(await page.isDisabled(`#search-${id}`), true, id);
      await page.click("#search-start");

      await page.waitForFunction(() => document.getElementById("search-status")?.textContent === "完了");
      // The status says 完了 once; the phase beside it is for a run still working.
      assert.equal(await page.textContent("#search-phase"), "");
      assert.equal(await page.isDisabled("#search-stop"), true);
      const rows = await page.$$eval("#search-results tbody tr", (trs) => trs.map((tr) => tr.children[1].innerText));
      assert.equal(rows.length, 3);
      assert.match(rows[0], /株式会社東京テック/);
      assert.match(rows[1], /東京建設株式会社/);
      assert.match(await page.textContent("#count-total"), /3/);
      assert.match(await page.textContent("#search-results"), /建設（推定）/);
      if (process.env.E2E_SCREENSHOT_DIR)
        await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "search.png"), fullPage: true });

      // The finished search's results make a campaign in section 5.
      await page.click("#search-to-campaign");
      await page.waitForSelector("#campaign-create");
      assert.match(await page.textContent("#campaign-draft"), /対象企業: 3 社（企業検索 #\d+ の結果）/);

      // A company the search found can be previewed in section 4.
      await page.goto(`${server.url}/#/profile`);
      await fillProfile(page, SAMPLE_PROFILE);
      await page.fill("#preview-company-q", "東京テック");
      await page.click("#preview-company-search");
      // The picker first lists the newest companies; wait for the answer to this search alone.
      const value = await page.waitForFunction(() => {
        const options = [...document.querySelectorAll("#preview-company option")];
        return options.length === 1 && options[0].textContent.includes("株式会社東京テック") && options[0].value;
      });
      await page.selectOption("#preview-company", await value.jsonValue());
      await page.click("#preview-run");
      await page.waitForSelector("#preview-result");
      assert.match(await page.textContent("#preview-subjects"), /株式会社東京テック様/);
      assert.match(await page.textContent("#preview-evidence"), /法人番号2000000000001/);
    },
    { env: OFFLINE },
  );
});

test("with a token gBizINFO is offered in section 2 with its size, capital and founding criteria", async () => {
  await withApp(
    async (page, server) => {
      await page.goto(`${server.url}/#/search`);
      await page.waitForSelector("#search-start");
      assert.doesNotMatch(await page.textContent("#search-provider option[value=gbizinfo]"), /利用不可/);
      await page.selectOption("#search-provider", "gbizinfo");
      assert.doesNotMatch(await page.textContent("#search-provider-note"), /利用できません/);
      await page.click("summary:has-text('規模・資本金・設立年')");
      for (const id of ["employees-min", "employees-max", "capital-min", "capital-max", "founded-from", "founded-to"])
        assert.equal(await page.isVisible(`#search-${id}`), true, id);
    },
    { env: { ...OFFLINE, GBIZINFO_API_TOKEN: "e2e-token", GBIZINFO_BASE_URL: "http://127.0.0.1:9" } },
  );
});

test("section 3 imports a CSV file, exports it with a BOM and deletes the selection", async () => {
  await withApp(
    async (page, server) => {
      await page.goto(`${server.url}/#/companies`);
      await page.waitForSelector("#companies-empty");
      // The Japanese file button opens the file chooser and names the chosen file.
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-pick")]);
      await chooser.setFiles({
        name: "リスト.csv",
        mimeType: "text/csv",
        buffer: Buffer.from("会社名,メール,都道府県\n株式会社一番,info@ichi.localhost,東京都\n株式会社二番,,大阪\n,x@y.localhost,\n"),
      });
      assert.equal(await page.textContent("#import-file-name"), "リスト.csv");
      await page.click("#import-start");
      await page.getByText("取り込み完了: 新規 2 件 / 更新 0 件").waitFor();
      await page.getByText("4行目: 会社名が空のためスキップしました").waitFor();
      // The list reloads after the result is shown.
      await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 2);
      assert.equal(await page.textContent("#import-file-name"), "選択されていません");

      await page.selectOption("#filter-has-email", "true");
      await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 1);
      await page.selectOption("#filter-has-email", "");
      await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 2);

      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-all")]);
      assert.equal(download.suggestedFilename(), "companies.csv");
      const bytes = readFileSync(await download.path());
      assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      assert.match(bytes.toString("utf8"), /株式会社一番,,info@ichi\.localhost/);
      if (process.env.E2E_SCREENSHOT_DIR)
        await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, "companies.png"), fullPage: true });

      await page.check("#select-page");
      await page.click("#delete-selected");
      await page.click("#confirm-ok");
      await page.getByText("2 件を削除しました").waitFor();
      await page.waitForSelector("#companies-empty");
      // Nothing is selected any more, so there is nothing to delete or export.
      assert.equal(await page.isDisabled("#delete-selected"), true);
      assert.equal(await page.isDisabled("#export-selected"), true);
    },
    { env: OFFLINE },
  );
});
