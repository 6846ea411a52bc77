// A new user's first ten minutes in a real browser: the start page's checklist, every screen
// free of debris, tables that keep their words whole at 1024 px, search feedback over the free
// national source, the company detail view with edits and the website look-up, the settings
// refusals beside their fields, and the connection settings without a credential store.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { SAMPLE_PROFILE, seed, withApp } from "./harness.mjs";

const OFFLINE = { NTA_BASE_URL: "http://127.0.0.1:9" };
const SECTIONS = ["dashboard", "search", "companies", "profile", "campaigns", "approval", "direct", "history", "suppression", "settings"];

async function shot(page, name) {
  if (process.env.E2E_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.E2E_SCREENSHOT_DIR, name), fullPage: true });
}

// Waits until nothing on the screen is still loading.
async function settled(page) {
  await page.waitForSelector("main h1");
  await page.waitForFunction(() => !document.querySelector("main").innerText.includes("読み込み中"));
}

// Headers, pills and one-line cells whose text is broken over more than one line.
function wrapped(page, selector) {
  return page.$$eval(selector, (els) =>
    els
      .filter((el) => el.offsetParent !== null && el.textContent.trim())
      .filter((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        // Pieces of one line differ by a pixel or two (a smaller font in a span); a new line is lower by most of a line.
        const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
        return tops.length > 0 && Math.max(...tops) - Math.min(...tops) > 8;
      })
      .map((el) => el.textContent.trim()),
  );
}

// One row of the published corporate-number layout, Shift_JIS encoded as the site ships it.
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

// Company websites on one loopback port, told apart by Host (www.NAME.localhost).
async function startSites(pages) {
  const server = createServer((req, res) => {
    const host = (req.headers.host || "").split(":")[0];
    const body = pages[`${host}${req.url}`];
    res.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body || "not found");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

test("the start page guides a new user and no screen shows debris", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/dashboard`);
    await page.waitForSelector("#getting-started");
    const steps = await page.$$eval("#first-steps li", (lis) => lis.map((li) => [li.id, li.dataset.done, li.querySelector("a").getAttribute("href")]));
    assert.deepEqual(steps.map((s) => s[0]), ["step-profile", "step-provider", "step-search", "step-message", "step-connection", "step-sender_domain"]);
    assert.ok(steps.every((s) => s[1] === "0"), JSON.stringify(steps));
    assert.equal(steps[0][2], "#/profile");
    // Without gBizINFO or companies with contacts, the source step says why the free source is not enough.
    assert.match(await page.textContent("#step-provider"), /国税庁データには連絡先がありません/);

    // Each step is ticked from what is stored: a complete sender profile and a company.
    await fetch(`${server.url}/api/settings`, {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ settings: { sender_profile: SAMPLE_PROFILE } }),
    });
    seed(server, [{ _table: "companies", name: "株式会社ウェブあり", website: "https://www.alpha.localhost/", prefecture: "東京都" }]);
    await page.reload();
    await page.waitForSelector("#getting-started");
    assert.equal(await page.getAttribute("#step-profile", "data-done"), "1");
    assert.equal(await page.getAttribute("#step-provider", "data-done"), "1");
    assert.equal(await page.getAttribute("#step-search", "data-done"), "1");
    await shot(page, "section1.png");

    for (const id of SECTIONS) {
      await page.goto(`${server.url}/#/${id}`);
      await settled(page);
      const text = await page.innerText("main");
      assert.doesNotMatch(text, /\[object|undefined|NaN/, `section ${id}: ${text.slice(0, 400)}`);
    }
    await settled(page);
    await shot(page, "section10.png");
  });
});

test("search over the national files: what it cannot give is said up front, warnings and counters add up, tables stay whole at 1024 px", async () => {
  await withApp(
    async (page, server) => {
      await page.setViewportSize({ width: 1024, height: 800 });
      writeFileSync(
        join(server.root, "data", "cache", "nta", "13_tokyo_all_20240329.csv"),
        ntaRows([
          ["2000000000001", "株式会社東京テック"],
          ["2000000000002", "東京建設株式会社"],
          ["2000000000003", "株式会社丸の内商事とても長い名前の企業グループホールディングス"],
        ]),
      );
      await page.goto(`${server.url}/#/search`);
      await page.waitForSelector("#search-start");
      await page.selectOption("#search-provider", "nta_bulk");
      assert.match(await page.textContent("#search-source-notice"), /公式サイト・メールアドレス・問い合わせフォームは含まれません/);
      assert.equal(await page.isDisabled("#search-require-email"), true);
      // Hokkaido is not cached and the download site cannot be reached: a warning, not a failure.
      await page.check("#pref-北海道");
      await page.check("#pref-東京都");
      await page.click("#search-start");
      await page.waitForFunction(() => document.getElementById("search-status")?.textContent === "完了");
      assert.match(await page.textContent("#search-warning-list"), /北海道のデータ取得に失敗/);
      assert.equal(await page.textContent("#count-total strong"), "3");
      assert.equal(await page.locator("#search-results tbody tr").count(), 3);
      assert.equal(await page.$("#search-no-results"), null);
      assert.deepEqual(await wrapped(page, "#search-results th, #search-results .pill, #search-results .nowrap"), []);
      await shot(page, "section2.png");

      await page.goto(`${server.url}/#/companies`);
      await page.waitForSelector("#companies tbody tr");
      assert.deepEqual(await wrapped(page, "#companies th, #companies .pill, #companies .nowrap"), []);
      // A long text is cut on one line with the whole text on hover.
      const title = await page.getAttribute("#companies tbody tr .clip[title*='丸の内']", "title");
      assert.match(title, /千代田区/);
      await shot(page, "section3.png");
    },
    { env: OFFLINE },
  );
});

test("a company is completed in its detail view and its contacts looked up on its website", async () => {
  const sites = await startSites({
    "www.mirai.localhost/": '<html><body><p>お問い合わせ: info@mirai.localhost</p><a href="/contact">お問い合わせ</a></body></html>',
    "www.mirai.localhost/contact": '<html><body><form method="post"><textarea name="body"></textarea><button type="submit">送信</button></form></body></html>',
  });
  try {
    await withApp(async (page, server) => {
      await page.goto(`${server.url}/#/companies`);
      await page.waitForSelector("#companies-empty");
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-pick")]);
      await chooser.setFiles({
        name: "list.csv",
        mimeType: "text/csv",
        buffer: Buffer.from("会社名,メール,都道府県,従業員数\n株式会社未来,info(at)mirai.jp,東京都,多数\n株式会社二番,,大阪府,12\n"),
      });
      await page.click("#import-start");
      await page.getByText("取り込み完了: 新規 2 件 / 更新 0 件").waitFor();
      const notices = await page.textContent("#import-errors");
      assert.match(notices, /2行目: メール『info\(at\)mirai\.jp』はメールアドレスの形ではないため空にしました/);
      assert.match(notices, /2行目: 従業員数『多数』は数値ではないため空にしました/);

      // A filter that matches nothing says so and offers to clear itself.
      await page.fill("#filter-q", "該当なしの会社");
      await page.click("#filter-apply");
      await page.getByText("条件に合う企業はありません。").waitFor();
      await page.click("#companies-empty-clear");
      await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 2);

      // The detail view: refused for want of contacts; a bad address is refused beside its field.
      await page.click("#companies tbody tr:has-text('株式会社未来') .company-open");
      await page.waitForSelector("#company-detail #detail-verdict");
      assert.match(await page.textContent("#detail-verdict"), /送信不可/);
      assert.match(await page.textContent("#detail-history"), /0 件/);
      await page.fill("#detail-edit-email", "info(at)mirai.jp");
      await page.click("#detail-save");
      await page.waitForSelector("#detail-edit .field-error");
      assert.match(await page.textContent("#detail-edit .field-error"), /メールアドレスの形ではありません/);
      await page.fill("#detail-edit-email", "");
      await page.fill("#detail-edit-website", `http://www.mirai.localhost:${sites.port}/`);
      await page.click("#detail-save");
      await page.getByText("保存しました。判定をやり直しました。").waitFor();

      // The look-up reads the site politely in the background and fills in what it found.
      await page.click("#detail-enrich");
      await page.waitForFunction(() => document.getElementById("detail-message")?.textContent.includes("を見つけました"), null, { timeout: 60000 });
      assert.match(await page.textContent("#detail-verdict"), /送信可/);
      assert.match(await page.textContent("#company-detail"), /info@mirai\.localhost/);
      // An address read from the website carries the page it was published on.
      const legal = await page.textContent("#detail-legal");
      assert.match(legal, /掲載ページ/);
      assert.match(legal, /www\.mirai\.localhost/);
      await page.click("#detail-evidence-pack");
      await page.waitForFunction(() => document.getElementById("detail-message")?.textContent.includes("証跡パックをダウンロードしました"));
      assert.match(await page.textContent("#detail-message"), /マニフェストの SHA-256: [0-9a-f]{64}/);
      await page.click("#detail-close");

      // The preview leads with the verdict; a refused company is said not to be sent to.
      await page.goto(`${server.url}/#/profile`);
      await page.waitForSelector("#preview-run");
      await page.fill("#preview-company-q", "二番");
      await page.click("#preview-company-search");
      await page.waitForSelector("#preview-blocked");
      assert.match(await page.textContent("#preview-verdict"), /連絡先なし/);
      await shot(page, "section4.png");
    });
  } finally {
    await sites.close();
  }
});

test("settings refuse nonsense beside the field, and connections are saved without editing files", async () => {
  await withApp(async (page, server) => {
    await page.goto(`${server.url}/#/settings`);
    await page.waitForSelector("#rate-save");
    await page.fill("#rate-daily_limit", "-5");
    for (let d = 0; d < 7; d++) await page.uncheck(`#rate-day-${d}`);
    await page.fill("#rate-hour-start", "25");
    await page.fill("#rate-hour-end", "3");
    await page.click("#rate-save");
    await page.waitForSelector(".field-error[data-field=daily_limit]");
    assert.match(await page.textContent(".field-error[data-field=daily_limit]"), /1日の上限（件）は 0〜1000 の整数/);
    assert.match(await page.textContent("#rate-days + .field-error"), /稼働日を1日以上/);
    assert.match(await page.textContent("#rate-hours + .field-error"), /稼働時間は/);
    const stored = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(stored.app.rate.daily_limit, 50);

    // A refused mode change leaves the selector on the mode that still applies.
    await page.selectOption("#mode-select", "auto");
    await page.click("#mode-save");
    await page.getByText("完全自動送信は先に『完全自動送信を有効化』の確認が必要です").waitFor();
    assert.equal(await page.inputValue("#mode-select"), "dry_run");

    // No session bus here: the screen says so and names the .env file in full.
    await page.click("#settings-tab-connections");
    await page.waitForSelector("#credential-store");
    assert.match(await page.textContent("#credential-store"), /資格情報ストアを使えません/);
    assert.equal(await page.textContent("#env-file-path"), join(server.root, ".env"));
    assert.equal(await page.isDisabled("#conn-SMTP_PASSWORD"), true);
    await page.fill("#conn-SMTP_HOST", "smtp.example.jp");
    await page.fill("#conn-SMTP_PORT", "70000");
    await page.click("#conn-save-smtp");
    await page.waitForSelector("#conn-group-smtp .field-error");
    await page.fill("#conn-SMTP_PORT", "2525");
    await page.click("#conn-save-smtp");
    await page.waitForFunction(() => document.getElementById("conn-set-SMTP_HOST")?.textContent === "設定済み");
    const s = await (await fetch(`${server.url}/api/settings`)).json();
    assert.equal(s.smtp.host, "smtp.example.jp");
    assert.equal(s.smtp.port, 2525);
    await shot(page, "section10-connections.png");

    // The team's database: an address with its password in it is refused beside the field.
    await page.fill("#conn-DATABASE_URL", "postgresql://sales:pw-1@db.local/team");
    await page.click("#conn-save-team");
    await page.waitForSelector("#conn-group-team .field-error");
    assert.match(await page.textContent("#conn-group-team"), /パスワードはアドレスに含めず/);
    await page.locator("#conn-group-team").scrollIntoViewIfNeeded();
    await shot(page, "section10-team-database.png");

    // While it cannot be reached every screen says so, until the database answers again.
    const unreachable = {
      status: 503,
      contentType: "application/json",
      body: JSON.stringify({
        detail: "チームで共有するデータベース（PostgreSQL）に接続できないため、処理できませんでした。",
        code: "storage.team_unreachable",
      }),
    };
    await page.route("**/api/settings", (route) => route.fulfill(unreachable), { times: 1 });
    await page.route("**/api/emergency-stop", (route) => route.fulfill(unreachable), { times: 1 });
    await page.goto(`${server.url}/#/dashboard`);
    await page.waitForSelector("#team-db-banner:not([hidden])");
    assert.match(await page.textContent("#team-db-banner"), /PostgreSQL）に接続できない/);
    await shot(page, "team-database-unreachable.png");
    await page.waitForSelector("#team-db-banner[hidden]", { state: "attached", timeout: 10000 });

    // Records read a moment ago come from this desktop's copy meanwhile; the banner says from when.
    const readAt = new Date(Date.now() - 3 * 60 * 1000);
    const stopUnreachable = (route) => route.fulfill(unreachable);
    await page.route("**/api/emergency-stop", stopUnreachable);
    await page.route("**/api/dashboard", async (route) => {
      const real = await route.fetch();
      const headers = { ...real.headers(), "x-voramo-copy-read-at": String(Math.floor(readAt.getTime() / 1000)) };
      await route.fulfill({ response: real, headers });
    }, { times: 1 });
    await page.reload();
    const hhmm = `${readAt.getHours()}:${String(readAt.getMinutes()).padStart(2, "0")}`;
    await page.waitForFunction(
      (t) => document.getElementById("team-db-banner")?.textContent.includes(`表示は ${t} 時点の内容です`), hhmm);
    assert.match(await page.textContent("#team-db-banner"), /変更と送信はできません/);
    await shot(page, "team-database-copy.png");
    await page.unroute("**/api/emergency-stop", stopUnreachable);
    await page.waitForSelector("#team-db-banner[hidden]", { state: "attached", timeout: 10000 });
  }, { env: { DBUS_SESSION_BUS_ADDRESS: "", XDG_RUNTIME_DIR: "" } });
});
