// The first week of a new user, as a sales person lives it: a search whose source cannot be
// reached, a CSV with a contact person and a script for a website, the letter written from it,
// edits that would be lost on the way to another screen, a suppression added mid-way, a form
// send's evidence, the history by the table's own dates, the settings in tabs, and an office
// relay without login. Every screen is photographed at 1280 and 1024 px (E2E_SCREENSHOT_DIR).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { call, fillProfile, foreignLinks, SAMPLE_PROFILE, screens, seed, withApp } from "./harness.mjs";

const OFFLINE = { NTA_BASE_URL: "http://127.0.0.1:9" };
// A 2 x 2 PNG, enough for the browser to decode.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR42mP8z8DwnwEIGGEMAC8EA/1Wl/sNAAAAAElFTkSuQmCC",
  "base64",
);

const CSV = [
  "会社名,担当者名,メール,公式サイト,法人番号,都道府県,業種",
  "株式会社九州ネット,佐藤 花子,info@kyushu-net.localhost,https://www.kyushu-net.localhost/,1234567890123,福岡県,製造",
  "株式会社スクリプト,,,javascript:window.x=2,,東京都,",
].join("\r\n");

async function settled(page) {
  await page.waitForSelector("main h1");
  await page.waitForFunction(() => !document.querySelector("main").innerText.includes("読み込み中"));
}

async function importCsv(page, server) {
  await page.goto(`${server.url}/#/companies`);
  await page.waitForSelector("#import-start");
  await page.setInputFiles("#import-file", { name: "list.csv", mimeType: "text/csv", buffer: Buffer.from(CSV) });
  await page.click("#import-start");
  await page.waitForSelector("#import-counts");
}

test("a search whose source cannot be reached says 失敗 once, with what to do", async () => {
  await withApp(
    async (page, server) => {
      await page.goto(`${server.url}/#/search`);
      await page.waitForSelector("#search-start");
      // No prefecture chosen: the whole country, 47 files that cannot be fetched.
      await page.click("#search-start");
      await page.waitForSelector('#search-status[data-phase="failed"]', { timeout: 60000 });
      assert.equal(await page.textContent("#search-status"), "失敗");
      const failure = await page.textContent("#search-failure");
      assert.match(failure, /国税庁の法人番号データを取得できなかったため、検索できませんでした（47都道府県すべて）/);
      assert.match(failure, /インターネット接続を確認し、時間をおいてもう一度検索してください/);
      assert.equal(await page.$("#search-warning-list"), null, "one sentence, not 47 identical lines");
      // The progress box says nothing that is not so: no 完了, no null, no advice to widen the search.
      const progress = await page.$eval("#search-progress", (bar) => bar.closest(".panel").innerText);
      assert.doesNotMatch(progress, /完了|null|undefined/);
      assert.doesNotMatch(await page.textContent("main"), /条件を緩め|都道府県を増や/);
      for (const code of await page.$$eval("#search-failure code", (cs) => cs.map((c) => c.textContent)))
        assert.doesNotMatch(code, /^[）)]|[（）]$/, `stray bracket in ${code}`);
      assert.equal(await page.$eval("#search-progress", (bar) => bar.value < bar.max), true);
      await screens(page, "w1-search-failed");
    },
    { env: OFFLINE },
  );
});

test("a CSV's facts are the user's: no link from a script, the contact person greeted, nothing 拝見 that was not seen", async () => {
  await withApp(
    async (page, server) => {
      await importCsv(page, server);
      assert.match(await page.textContent("#import-errors"), /企業URL『javascript:window\.x=2』は http:\/\/ または https:\/\/ で始まるアドレスではないため空にしました/);
      await page.waitForFunction(() => document.querySelectorAll("#companies tbody tr").length === 2);
      assert.deepEqual(await foreignLinks(page), []);
      const row = page.locator("#companies tbody tr", { hasText: "九州ネット" });
      assert.match(await row.locator("td[data-col=safety]").textContent(), /送信可.*CSV取込（公開の確認なし）/);
      assert.doesNotMatch(await row.locator("td[data-col=safety]").textContent(), /公開連絡先あり/);

      // The list fits its panel: it scrolls in its own box, the name stays, the verdict is in view.
      for (const width of [1280, 1024]) {
        await page.setViewportSize({ width, height: 900 });
        const fit = await page.$eval("#companies", (t) => {
          const box = t.closest(".table-scroll").getBoundingClientRect();
          const verdict = t.querySelector("th[data-col=safety]").getBoundingClientRect();
          const name = t.querySelector("td.sticky-col");
          return { boxRight: box.right, panelRight: t.closest(".panel").getBoundingClientRect().right, verdictRight: verdict.right, sticky: getComputedStyle(name).position };
        });
        assert.ok(fit.boxRight <= fit.panelRight + 1, JSON.stringify(fit));
        assert.ok(fit.verdictRight <= fit.boxRight, `verdict out of view at ${width}: ${JSON.stringify(fit)}`);
        assert.equal(fit.sticky, "sticky");
      }
      // A column the user hides stays hidden on the next visit.
      await page.click("#companies-columns summary");
      await page.uncheck("#companies-columns input[data-col=place]");
      assert.equal(await page.$("#companies th[data-col=place]"), null);
      await page.reload();
      await page.waitForSelector("#companies tbody tr");
      assert.equal(await page.$("#companies th[data-col=place]"), null);
      await screens(page, "w2-companies");

      // The company detail: the person, and what the website reading has (not yet) looked at.
      await row.locator(".company-open").click();
      await page.waitForSelector("#detail-reading");
      assert.match(await page.textContent("#company-detail"), /担当者名佐藤 花子/);
      assert.match(await page.textContent("#detail-reading"), /公式サイトはまだ読んでいません/);
      assert.deepEqual(await foreignLinks(page), []);
      await screens(page, "w2-company-detail");
      await page.click("#detail-close");

      // The letter: addressed to the person, the user's facts said as known, the sources named.
      await page.goto(`${server.url}/#/profile`);
      await page.waitForSelector("#preview-run");
      await fillProfile(page, SAMPLE_PROFILE);
      await page.click("#profile-save");
      await page.waitForSelector("#profile-save:not([disabled])");
      await page.fill("#preview-company-q", "九州");
      await page.click("#preview-company-search");
      const kyushu = page.locator("#preview-company option", { hasText: "九州ネット" });
      await kyushu.waitFor({ state: "attached" });
      await page.selectOption("#preview-company", await kyushu.getAttribute("value"));
      await page.waitForSelector("#preview-verdict");
      assert.match(await page.textContent("#preview-verdict"), /CSV取込（公開の確認なし）/);
      await page.click("#preview-run");
      await page.waitForSelector("#preview-result");
      const body = await page.textContent("#preview-body");
      assert.ok(body.startsWith("株式会社九州ネット 佐藤 花子様"), body);
      assert.doesNotMatch(body, /拝見/);
      assert.match(body, /福岡県を拠点に事業をされていると存じます/);
      const evidence = await page.textContent("#preview-evidence");
      assert.doesNotMatch(evidence, /国税庁/);
      assert.match(evidence, /法人番号（番号要確認）1234567890123利用者が取り込んだCSV/);
      await screens(page, "w2-preview");
    },
    { env: OFFLINE },
  );
});

test("edits are not lost on the way to another screen, nor when the window closes", async () => {
  await withApp(
    async (page, server) => {
      seed(server, [
        { _table: "companies", id: 1, name: "株式会社アルファ", email: "info@alpha.localhost", safety_status: "送信可" },
        { _table: "campaigns", id: 1, name: "春の案内", mode: "dry_run", status: "ready", settings_json: "{}" },
        { _table: "campaign_targets", campaign_id: 1, company_id: 1, status: "generated", send_method: "email", subject: "ご挨拶", body: "本文です。" },
      ]);
      // Section 4: an edit, then a move to another screen.
      await page.goto(`${server.url}/#/profile`);
      await page.waitForSelector("#profile-save");
      await page.fill("#profile-service_name", "クラウド勤怠プラス");
      await page.click("#nav-search");
      await page.waitForSelector("#leave-dialog");
      assert.match(await page.textContent("#leave-dialog"), /保存していない編集があります/);
      await screens(page, "w3-leave-profile");
      await page.click("#confirm-cancel");
      await page.waitForFunction(() => location.hash === "#/profile");
      assert.equal(await page.inputValue("#profile-service_name"), "クラウド勤怠プラス");
      assert.equal(await page.textContent("main h1"), "4. 営業文生成設定");
      // Saved, nothing is asked.
      await page.click("#profile-save");
      await page.waitForFunction(() => !document.getElementById("profile-unsaved").textContent);
      await page.click("#nav-search");
      await page.waitForFunction(() => location.hash === "#/search");
      assert.equal(await page.$("#leave-dialog"), null);

      // Section 6: an edited card; leaving is confirmed, then allowed.
      await page.goto(`${server.url}/#/approval`);
      await page.waitForSelector(".target-body");
      await page.fill(".target-body", "本文です。\n追記しました。");
      await page.click("#nav-history");
      await page.waitForSelector("#leave-dialog");
      await page.click("#confirm-ok");
      await page.waitForFunction(() => location.hash === "#/history");

      // Closing the window with an edit open: the page objects to its unloading, so the browser
      // (and the desktop window) asks. Headless Chromium closes without drawing that question, so
      // the objection itself is what is checked.
      await page.goto(`${server.url}/#/approval`);
      await page.waitForSelector(".target-body");
      const objects = () =>
        page.evaluate(() => {
          const e = new Event("beforeunload", { cancelable: true });
          window.dispatchEvent(e);
          return e.defaultPrevented;
        });
      assert.equal(await objects(), false, "nothing edited, nothing to ask");
      await page.fill(".target-body", "また編集しました。");
      assert.equal(await objects(), true);
    },
    { env: OFFLINE },
  );
});

test("a suppression added mid-way refuses the company on every screen at once, and lifting it lifts the refusal", async () => {
  await withApp(
    async (page, server) => {
      await importCsv(page, server);
      seed(server, [
        { _table: "campaigns", id: 1, name: "九州の案内", mode: "dry_run", status: "ready", settings_json: "{}" },
        { _table: "campaign_targets", campaign_id: 1, company_id: 1, status: "generated", send_method: "email", to_address: "info@kyushu-net.localhost", subject: "ご挨拶", body: "本文です。" },
      ]);
      await page.goto(`${server.url}/#/suppression`);
      await page.waitForSelector("#sup-add");
      // Input is checked by kind: a doubled @ is no address.
      await page.fill("#sup-value", "info@@kyushu-net");
      await page.click("#sup-add");
      await page.getByText("メールアドレスの形ではありません").waitFor();
      await page.fill("#sup-value", "info@kyushu-net.localhost");
      await page.click("#sup-add");
      await page.waitForSelector("#sup-add-result");
      assert.match(await page.textContent("#sup-add-result"), /該当する 1 社を「送信不可」に判定し直しました/);
      // A pasted address is cut to its domain, and said so.
      await page.selectOption("#sup-kind", "domain");
      await page.fill("#sup-value", "https://www.fuji-seimitsu.localhost/company/");
      await page.click("#sup-add");
      await page.waitForFunction(() => /ドメイン「fuji-seimitsu\.localhost」として登録しました/.test(document.getElementById("sup-add-result")?.textContent || ""));
      // A file row that is no address is refused row by row.
      await page.setInputFiles("#sup-import-file", { name: "s.csv", mimeType: "text/csv", buffer: Buffer.from("email,not-an-email\r\nemail,ok@alpha.localhost\r\n") });
      await page.click("#sup-import-start");
      await page.waitForSelector("#sup-import-counts");
      assert.match(await page.textContent("#sup-import-counts"), /新規 1 件 .* 取り込めなかった行 1 件/);
      assert.match(await page.textContent("#sup-import-errors"), /1 行目: メールアドレスの形ではありません/);
      await screens(page, "w4-suppression");

      // Sections 3, 5 and 6 say what section 7 says.
      const refused = /送信不可.*配信停止リストに登録されたメールアドレス/;
      await page.goto(`${server.url}/#/companies`);
      await page.waitForSelector("#companies tbody tr");
      assert.match(await page.locator("#companies tbody tr", { hasText: "九州ネット" }).locator("td[data-col=safety]").textContent(), refused);
      await screens(page, "w4-companies-refused");
      await page.goto(`${server.url}/#/campaigns?id=1`);
      await page.waitForSelector("#targets-table");
      assert.match(await page.textContent("#targets-table"), refused);
      await page.goto(`${server.url}/#/approval`);
      await page.waitForSelector(".target-verdict");
      assert.match(await page.textContent(".target-verdict"), refused);
      await screens(page, "w4-approval-refused");

      // Taken off the list again, the company may be contacted again, everywhere.
      const { entries } = await call(server, "GET", "/api/suppression-list");
      const entry = entries.find((e) => e.value === "info@kyushu-net.localhost");
      await call(server, "DELETE", `/api/suppression-list/${entry.id}`);
      await page.goto(`${server.url}/#/companies`);
      await page.waitForSelector("#companies tbody tr");
      assert.match(await page.locator("#companies tbody tr", { hasText: "九州ネット" }).locator("td[data-col=safety]").textContent(), /送信可/);
    },
    { env: OFFLINE },
  );
});

test("the history reads by the table's own dates, exports what it shows, and shows a form send's evidence inline", async () => {
  await withApp(
    async (page, server) => {
      const dir = join(server.root, "evidence", "20260310-190000_kyushu");
      mkdirSync(dir, { recursive: true });
      const shots = ["01_before.png", "02_filled.png", "04_after.png"].map((f) => join(dir, f));
      for (const s of shots) writeFileSync(s, PNG);
      writeFileSync(
        join(dir, "meta.json"),
        JSON.stringify({
          url: "https://www.kyushu-net.localhost/contact/",
          result: "success",
          reason: "送信完了のメッセージを確認しました",
          fields_filled: { "会社名": "株式会社サンプル", "お名前": "山田太郎", "お問い合わせ内容": "勤怠管理のご提案です。" },
          page_message: "お問い合わせありがとうございました。担当者よりご連絡いたします。",
          screenshots: shots,
        }),
      );
      seed(server, [
        { _table: "runs", id: 1, mode: "dry_run", status: "done", dry_run: 1, counters_json: JSON.stringify({ sent: 3 }), started_at: "2026-03-09 01:00:00.000000", finished_at: "2026-03-09 01:05:00.000000" },
        { _table: "send_results", run_id: 1, company_name: "株式会社テスト", method: "email", destination: "info@test.localhost", subject: "テスト", body: "本文", result: "dry_run", dry_run: 1, sent_at: "2026-03-09 01:00:00.000000" },
        { _table: "send_results", company_name: "株式会社九州ネット", method: "form", destination: "https://www.kyushu-net.localhost/contact/", subject: "勤怠管理のご提案", body: "本文", result: "success", dry_run: 0, evidence_dir: dir, sent_at: "2026-03-10 10:00:00.000000" },
        { _table: "send_results", company_name: "株式会社深夜", method: "email", destination: "info@late.localhost", subject: "件名がとても長い場合でも一文字ずつ折り返さずに読めること", body: "本文", result: "success", dry_run: 0, sent_at: "2026-03-10 16:00:00.000000" },
      ]);
      await page.goto(`${server.url}/#/history`);
      await page.waitForSelector("#history-table tbody tr");
      // The table is in Japan time: 10:00 UTC is 19:00, 16:00 UTC is the next day.
      const table = await page.textContent("#history-table");
      assert.match(table, /2026\/03\/10 19:00:00/);
      assert.match(table, /2026\/03\/11 01:00:00/);
      // The date as the table writes it, and the same day in the other spelling.
      for (const spelling of ["2026/03/10", "2026-03-10"]) {
        await page.fill("#hf-from", spelling);
        await page.fill("#hf-to", spelling);
        await page.click("#hf-search");
        await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 1);
        assert.match(await page.textContent("#history-table tbody tr"), /九州ネット/);
      }
      // The file holds what the screen shows, in the same zone, with words beside the codes.
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#history-export")]);
      const csv = readFileSync(await download.path(), "utf8");
      const lines = csv.trim().split("\r\n");
      assert.equal(lines.length, 2, csv);
      assert.match(lines[0], /送信方法,送信方法コード,.*結果,結果コード,テスト送信/);
      assert.match(lines[0], /送信日時（Asia\/Tokyo）,送信日時（UTC）/);
      assert.match(lines[1], /フォーム,form,.*送信成功,success,いいえ/);
      assert.match(lines[1], /2026\/03\/10 19:00:00,2026-03-10T10:00:00/);

      // The form send: the pictures, the fields as sent and the page's last words, on the page.
      await page.click("#history-table tbody tr");
      await page.waitForSelector("#form-evidence-fields");
      await page.waitForFunction(() => [...document.querySelectorAll("#history-shots img")].every((i) => i.complete && i.naturalWidth === 2));
      const captions = await page.$$eval("#history-shots figcaption strong", (fs) => fs.map((f) => f.textContent));
      assert.deepEqual(captions, ["1. 入力前のページ", "2. 入力後（送信前）", "3. 送信ボタンを押した後のページ"]);
      assert.match(await page.textContent("#form-evidence-fields"), /お問い合わせ内容勤怠管理のご提案です。/);
      assert.equal(await page.textContent("#form-evidence-message"), "お問い合わせありがとうございました。担当者よりご連絡いたします。");
      assert.deepEqual(await foreignLinks(page), []);
      await screens(page, "w5-history-form-evidence");

      // The run list: a test run says テスト, and counts what it wrote, not sends.
      const run = await page.textContent('#runs-table tr[data-run="1"]');
      assert.match(run, /テスト/);
      assert.match(run, /テスト作成 3/);
      assert.doesNotMatch(run, /送信 3/);
      // At 1024 px a long subject keeps its words on a line of its own width.
      await page.click("#hf-clear");
      await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 3);
      await page.setViewportSize({ width: 1024, height: 800 });
      const width = await page.$eval("#history-table td[data-col=subject]", (td) => td.getBoundingClientRect().width);
      assert.ok(width > 120, `subject column ${width}px`);
      await screens(page, "w5-history");
    },
    { env: OFFLINE },
  );
});

test("the settings in tabs, the start page's links landing on their panel, hours and addresses that are said, not silently kept", async () => {
  await withApp(
    async (page, server) => {
      // Section 4: a doubled @ is refused beside the field; a second address is pointed out.
      await page.goto(`${server.url}/#/profile`);
      await page.waitForSelector("#profile-save");
      await fillProfile(page, { ...SAMPLE_PROFILE, sender_email: "yamada@@voramo-test" });
      await page.click("#profile-save");
      await page.waitForSelector("#profile-sender_email + .field-error, label:has(#profile-sender_email) .field-error");
      assert.match(await page.textContent("label:has(#profile-sender_email) .field-error"), /メールアドレスの形ではありません/);
      await page.fill("#profile-sender_email", "yamada@sample.localhost");
      await page.waitForSelector("#profile-sender-mismatch");
      assert.match(await page.textContent("#profile-sender-mismatch"), /info@sender\.localhost/);
      await page.click("#profile-save");
      await page.waitForFunction(() => !document.getElementById("profile-unsaved").textContent);
      await screens(page, "w6-profile");

      // The start page: the two addresses, and a link that lands on the connection settings.
      await page.goto(`${server.url}/#/dashboard`);
      await page.waitForSelector("#step-profile-warning");
      assert.match(await page.textContent("#step-profile-warning"), /yamada@sample\.localhost.*info@sender\.localhost/);
      await page.click("#step-connection a");
      await page.waitForSelector("#credential-store");
      assert.equal(await page.getAttribute("#settings-tab-connections", "aria-selected"), "true");
      assert.equal(await page.$("#rate-save"), null, "one tab at a time");
      // An office relay without login: chosen in the connection settings, said on the status line.
      assert.match(await page.textContent("#conn-group-smtp"), /認証なし/);
      assert.match(await page.textContent("#smtp-auth"), /認証なし/);
      assert.equal(await page.textContent("#smtp-configured"), "送信可能");
      await screens(page, "w6-settings-connections");

      // Working hours 18 to 9 are asked about, never saved silently.
      await page.click("#settings-tab-rules");
      await page.waitForSelector("#rate-save");
      await page.fill("#rate-hour-start", "18");
      await page.fill("#rate-hour-end", "9");
      await page.click("#rate-save");
      await page.waitForSelector("#confirm-dialog");
      assert.match(await page.textContent("#confirm-dialog"), /18時〜翌9時/);
      await screens(page, "w6-settings-hours");
      await page.click("#confirm-cancel");
      await page.getByText("保存していません").waitFor();
      assert.deepEqual((await call(server, "GET", "/api/settings")).app.rate.working_hours, [9, 18]);
      for (const tab of ["rules", "inbox", "browser", "records"]) {
        await page.click(`#settings-tab-${tab}`);
        await settled(page);
        await screens(page, `w6-settings-${tab}`);
      }

      // Outside the working days the start page says when sending resumes, not what is left.
      const today = new Intl.DateTimeFormat("en-US", { timeZone: "Asia/Tokyo", weekday: "short" }).format(new Date());
      const monday0 = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"].indexOf(today);
      const rate = (await call(server, "GET", "/api/settings")).app.rate;
      await call(server, "PUT", "/api/settings", { settings: { rate: { ...rate, working_days: [0, 1, 2, 3, 4, 5, 6].filter((d) => d !== monday0) } } });
      await page.goto(`${server.url}/#/dashboard`);
      await page.waitForSelector("#dash-pause");
      assert.match(await page.textContent("#dash-pause"), /稼働曜日外のため、いまは送信しません。次に送信できるのは \d+\/\d+（.）\d+:00 からです/);
      assert.doesNotMatch(await page.textContent("#dash-remaining"), /本日あと/);
      await screens(page, "w6-dashboard");
    },
    { env: { ...OFFLINE, SMTP_HOST: "127.0.0.1", SMTP_PORT: "2525", SMTP_NO_AUTH: "true", SENDER_EMAIL: "info@sender.localhost" } },
  );
});

// Every place the screens draw an address from outside data, given one that is no web page:
// none of them may become a link.
test("addresses from outside data become links only when they are web pages, on every screen", async () => {
  await withApp(
    async (page, server) => {
      const bad = "javascript:window.x=2";
      seed(server, [
        {
          _table: "companies", id: 1, name: "株式会社リンク", email: "info@link.localhost", website: bad, contact_form_url: "file:///etc/passwd",
          press_url: "data:text/html,x", source: "gbizinfo", source_url: bad, safety_status: "送信可",
          legal_basis_json: JSON.stringify({ email: "info@link.localhost", page_url: bad, fetched_at: "2026-03-02 01:02:03.000000", excerpt: "x", page_sha256: "ab" }),
          reading_json: JSON.stringify({ at: "2026-03-02 01:02:03.000000", pages: [bad], robots_refused: ["vbscript:x"], found_emails: [], email_reason: "", error: null }),
        },
        { _table: "campaigns", id: 1, name: "リンク", mode: "dry_run", status: "ready", settings_json: "{}" },
        { _table: "campaign_targets", campaign_id: 1, company_id: 1, status: "generated", send_method: "email", to_address: "info@link.localhost", subject: "件名", body: "本文", evidence_json: JSON.stringify([{ "項目": "公式サイト", "値": bad, "出典": bad }]) },
        { _table: "send_results", company_id: 1, company_name: "株式会社リンク", method: "email", destination: "info@link.localhost", subject: "件名", body: "本文", result: "success", dry_run: 0, sent_at: "2026-03-10 10:00:00.000000" },
      ]);
      // [screen, address, drawn when, then click, then drawn when, an outside address is drawn there]
      const places = [
        ["3. 企業リスト", "#/companies", "#companies tbody tr", null, null, true],
        ["企業の詳細", "#/companies", "#companies tbody tr", ".company-open", "#detail-reading li", true],
        ["5. キャンペーン", "#/campaigns?id=1", "#targets-table", null, null, false],
        ["6. 送信前承認", "#/approval", ".target-card .legal-basis", null, null, true],
        ["8. 送信履歴の詳細", "#/history", "#history-table tbody tr", "#history-table tbody tr", "#history-detail-kv .legal-basis", true],
      ];
      for (const [what, hash, ready, click, then, drawn] of places) {
        await page.goto(`${server.url}/${hash}`);
        await page.waitForSelector(ready);
        if (click) {
          await page.click(click);
          await page.waitForSelector(then);
        }
        assert.deepEqual(await foreignLinks(page), [], what);
        if (drawn) assert.ok((await page.$$(".not-link")).length > 0, `${what}: the address is still shown, as text`);
        if (click === ".company-open") await page.click("#detail-close");
      }
      assert.equal(await page.evaluate(() => window.x), undefined);
    },
    { env: OFFLINE },
  );
});
