// The answers to a campaign where the user works: a campaign is really sent to the local SMTP
// server, two replies and one bounce arrive in Dovecot, the check reads them, and the dashboard
// shows the reply rate and the to-do list, the company detail the thread, the campaign its
// replies per channel and the history its 返信 column and filter.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { NO_HOLIDAYS, RATE, SAMPLE_PROFILE, call, startDovecot, startSmtp, until, withApp } from "./harness.mjs";

const SHOTS = process.env.E2E_SCREENSHOT_DIR;
const shot = (page, name) => (SHOTS ? page.screenshot({ path: join(SHOTS, name), fullPage: true }) : null);

// The mails the SMTP server received, parsed, by recipient.
function sentMails(dir) {
  const out = {};
  for (const f of readdirSync(dir).filter((x) => /^message-\d+\.eml$/.test(x))) {
    const m = JSON.parse(execFileSync("/usr/bin/python3", ["tests/support/smtp_server.py", "parse", join(dir, f)], { encoding: "utf8" }));
    const header = (name) => m.headers.find((x) => x.name.toLowerCase() === name)?.decoded;
    out[header("to")] = { messageId: header("message-id"), subject: header("subject") };
  }
  return out;
}

function reply(from, to, sent, body) {
  return (
    `From: ${from}\r\nTo: ${to}\r\nSubject: Re: =?UTF-8?B?${Buffer.from(sent.subject).toString("base64")}?=\r\n` +
    `Message-ID: <re-${from}>\r\nIn-Reply-To: ${sent.messageId}\r\nReferences: ${sent.messageId}\r\n` +
    `Date: ${new Date().toUTCString()}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n\r\n> 突然のご連絡失礼いたします。\r\n`
  );
}

// A bounce written as text by the sending server, quoting the returned mail.
function bounce(sent, recipient) {
  return (
    "From: MAILER-DAEMON@mx.sender.localhost (Mail Delivery System)\r\nTo: info@sender.localhost\r\n" +
    "Subject: Undelivered Mail Returned to Sender\r\nMessage-ID: <bounce-1@mx.sender.localhost>\r\n" +
    `Date: ${new Date().toUTCString()}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n` +
    "This is the mail system at host mx.sender.localhost.\r\n\r\nI'm sorry to have to inform you that your message could not\r\n" +
    `be delivered to one or more recipients.\r\n\r\n<${recipient}>: host mx said: 550 5.1.1 <${recipient}>:\r\n` +
    "    Recipient address rejected: User unknown\r\n\r\n--- original message headers ---\r\n" +
    `Message-ID: ${sent.messageId}\r\nTo: ${recipient}\r\n`
  );
}

test("a sent campaign's replies and bounce on the dashboard, in the company detail, the campaign and the history", async () => {
  const smtp = await startSmtp();
  const dovecot = await startDovecot();
  try {
    await withApp(
      async (page, server) => {
        const csv = "会社名,メール,都道府県\n株式会社アルファ,info@alpha.localhost,東京都\n株式会社ベータ,info@beta.localhost,東京都\n株式会社ガンマ,info@gamma.localhost,東京都\n";
        assert.equal((await call(server, "POST", "/api/companies/import", { csv_text: csv })).imported, 3);
        await call(server, "PUT", "/api/settings", { settings: { rate: RATE, sender_profile: SAMPLE_PROFILE, mode: "approval", calendar: NO_HOLIDAYS } });
        const ids = (await call(server, "GET", "/api/companies")).companies.map((c) => c.id);
        const created = await call(server, "POST", "/api/campaigns", {
          name: "12月のご案内",
          company_ids: ids,
          mode: "approval",
          sender_profile: SAMPLE_PROFILE,
          rate: RATE,
        });
        const cid = created.campaign.id;
        await call(server, "POST", `/api/campaigns/${cid}/dry-run`);
        await until("the test run", async () => (await call(server, "GET", `/api/campaigns/${cid}`)).runs[0].status === "done");
        await call(server, "POST", `/api/campaigns/${cid}/approve`, { target_ids: [], approve: true });
        await call(server, "POST", `/api/campaigns/${cid}/execute`, { confirm_understood_risks: false, confirm_text: "" });
        await until("the delivery", async () => {
          const d = await call(server, "GET", `/api/campaigns/${cid}`);
          return d.runs.length === 2 && d.runs[0].status === "done";
        });
        const sent = sentMails(smtp.dir);
        assert.deepEqual(Object.keys(sent).sort(), ["info@alpha.localhost", "info@beta.localhost", "info@gamma.localhost"]);

        // Two replies (one read already in another mail program) and a bounce arrive.
        dovecot.deliver(reply("info@alpha.localhost", "info@sender.localhost", sent["info@alpha.localhost"], "ご連絡ありがとうございます。\r\n詳しい資料をお送りください。来週お話を伺えますか。"));
        dovecot.deliver(reply("info@beta.localhost", "info@sender.localhost", sent["info@beta.localhost"], "今後のご連絡は不要です。"));
        dovecot.deliver(bounce(sent["info@gamma.localhost"], "info@gamma.localhost"));

        // Section 10: the check reads them; the header shows its result.
        await page.goto(`${server.url}/#/settings?tab=inbox`);
        await page.waitForSelector("#inbox-check:not([disabled])");
        await page.click("#inbox-check");
        await page.waitForSelector("#inbox-check-result .alert.ok");
        assert.match(await page.textContent("#inbox-check-result"), /返信 2 件（関心あり 1 件・要確認 0 件）/);
        assert.match(await page.textContent("#inbox-check-result"), /宛先不明 1 件/);
        await page.waitForFunction(() => /返信確認 \d\d:\d\d（新着 3 件/.test(document.getElementById("inbox-badge").textContent));

        // Section 1: the reply rate of the last 30 days and the interested reply to answer.
        await page.goto(`${server.url}/#/dashboard`);
        await page.waitForSelector("#reply-todo");
        assert.equal(await page.textContent("#card-reply-rate .card-value"), "67%");
        assert.match(await page.textContent("#card-reply-rate"), /送信 3 件中 2 件/);
        assert.equal(await page.textContent("#card-reply-interested .card-value"), "1");
        assert.equal(await page.textContent("#card-reply-bounce .card-value"), "1");
        const row = page.locator("#reply-todo tbody tr");
        assert.equal(await row.count(), 1);
        assert.match(await row.textContent(), /株式会社アルファ/);
        assert.match(await row.textContent(), /<re-info@alpha\.localhost>/);
        const href = await row.locator("a.reply-mailto").getAttribute("href");
        assert.equal(decodeURIComponent(href.split("?")[1].split("&")[0].replace(/^subject=/, "")), `Re: ${sent["info@alpha.localhost"].subject}`);
        assert.ok(href.startsWith("mailto:info%40alpha.localhost?subject="));
        await shot(page, "replies-dashboard.png");

        // The company detail, opened from the to-do list: our message, then their reply.
        await row.locator("button.company-open").click();
        await page.waitForSelector("#detail-thread .thread-item.reply");
        const items = page.locator("#detail-thread .thread-item");
        assert.equal(await items.count(), 2);
        assert.equal(await items.nth(0).getAttribute("data-type"), "sent");
        assert.match(await items.nth(1).textContent(), /詳しい資料をお送りください/);
        assert.match(await items.nth(1).textContent(), /関心あり/);
        await shot(page, "replies-company-thread.png");
        await page.click("#detail-close");

        // 対応済み takes it off the list.
        await page.locator("#reply-todo button[data-action=handled]").click();
        await page.waitForSelector("#reply-todo-empty");

        // Section 5: the campaign's replies, the interested one first.
        await page.goto(`${server.url}/#/campaigns?id=${cid}`);
        await page.waitForSelector("#campaign-replies-summary");
        assert.match(await page.textContent("#campaign-reply-rate"), /67%（送信 3 件中 返信 2 件）/);
        assert.match(await page.textContent("#campaign-replies-summary"), /メールの返信率/);
        assert.equal(await page.getAttribute("#campaign-replies-list .reply-card >> nth=0", "data-reply-class"), "interested");
        await shot(page, "replies-campaign.png");

        // Section 8: the 返信 column and filter, the reply's text in the detail.
        await page.goto(`${server.url}/#/history`);
        await page.waitForSelector("#history-table");
        await page.selectOption("#hf-reply", "interested");
        await page.click("#hf-search");
        await page.waitForFunction(() => document.querySelectorAll("#history-table tbody tr").length === 1);
        assert.match(await page.textContent("#history-table tbody tr .history-reply"), /関心あり/);
        await page.click("#history-table tbody tr");
        await page.waitForSelector("#history-detail-replies .reply-card");
        assert.match(await page.textContent("#history-detail-replies"), /来週お話を伺えますか/);
        await shot(page, "replies-history.png");

        // The opt-out and the bounce went to the suppression list.
        const values = (await call(server, "GET", "/api/suppression-list")).entries.map((e) => `${e.value} ${e.source}`).sort();
        assert.deepEqual(values, ["info@beta.localhost reply", "info@gamma.localhost bounce"]);
      },
      {
        env: {
          ...dovecot.env,
          ...smtp.env,
        },
        screenshot: SHOTS ? join(SHOTS, "replies-failure.png") : undefined,
      },
    );
  } finally {
    await dovecot.stop();
    await smtp.stop();
  }
});
