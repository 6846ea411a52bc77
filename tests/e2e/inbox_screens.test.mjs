// Sections 10 and 9 with a real Dovecot: the mailbox status, the reply check that puts an
// opt-out reply on the suppression list, the autoresponder editor with its preview and a dry
// run, and the entries the inbox added shown by their source.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { seed, withApp } from "./harness.mjs";

const SHOTS = process.env.E2E_SCREENSHOT_DIR;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = createConnection({ port, host: "127.0.0.1" }, () => {
      c.destroy();
      resolve(true);
    });
    c.on("error", () => resolve(false));
  });
}

// Debian's Dovecot with a throw-away configuration (the same set-up as tests/support/dovecot.cpp).
async function startDovecot(mails) {
  const root = mkdtempSync(join(tmpdir(), "voramo-e2e-imap-"));
  chmodSync(root, 0o755);
  const maildir = join(root, "mail", "sales");
  for (const d of ["run/state", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"]) mkdirSync(join(root, d), { recursive: true });
  const root_user = process.getuid() === 0;
  const uid = root_user ? Number(execFileSync("id", ["-u", "dovecot"]).toString()) : process.getuid();
  const gid = root_user ? Number(execFileSync("id", ["-g", "dovecot"]).toString()) : process.getgid();
  const me = execFileSync("id", ["-un"]).toString().trim();
  mails.forEach((m, i) => writeFileSync(join(maildir, "new", `${1700000000 + i}.M${i}.voramo`), m));
  if (root_user) for (const d of ["mail", "mail/sales", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"]) chownSync(join(root, d), uid, gid);
  if (root_user) mails.forEach((_, i) => chownSync(join(maildir, "new", `${1700000000 + i}.M${i}.voramo`), uid, gid));
  const port = await freePort();
  writeFileSync(join(root, "passwd"), "sales:{PLAIN}inbox-pass-7\n");
  writeFileSync(
    join(root, "dovecot.conf"),
    [
      `base_dir = ${root}/run`,
      `state_dir = ${root}/run/state`,
      `log_path = ${root}/dovecot.log`,
      "protocols = imap",
      "listen = 127.0.0.1",
      "ssl = no",
      "disable_plaintext_auth = no",
      "auth_mechanisms = plain login",
      `default_internal_user = ${root_user ? "dovecot" : me}`,
      `default_internal_group = ${root_user ? "dovecot" : execFileSync("id", ["-gn"]).toString().trim()}`,
      `default_login_user = ${root_user ? "dovenull" : me}`,
      "first_valid_uid = 1",
      `mail_location = maildir:${root}/mail/%u`,
      `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${root}/passwd\n}`,
      `userdb {\n  driver = static\n  args = uid=${uid} gid=${gid} home=${root}/mail/%u\n}`,
      "service anvil {\n  chroot =\n}",
      `service imap-login {\n${root_user ? "" : "  chroot =\n"}  inet_listener imap {\n    address = 127.0.0.1\n    port = ${port}\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}`,
      "",
    ].join("\n"),
  );
  const child = spawn("/usr/sbin/dovecot", ["-F", "-c", join(root, "dovecot.conf")], { stdio: "ignore", detached: true });
  const deadline = Date.now() + 20000;
  while (!(await accepts(port))) {
    if (Date.now() > deadline) throw new Error("Dovecot did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    env: { IMAP_HOST: "127.0.0.1", IMAP_PORT: String(port), IMAP_USERNAME: "sales", IMAP_PASSWORD: "inbox-pass-7", IMAP_USE_SSL: "false" },
    async stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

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
        await page.goto(`${server.url}/#/settings`);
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
