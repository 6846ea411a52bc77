// Browser test harness: a real voramo-server on a free loopback port with its own folders,
// and Debian's Chromium driven by playwright-core. Every start is paired with a cleanup.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createSocket } from "node:dgram";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export async function startServer(extraEnv = {}) {
  const bin = process.env.VORAMO_SERVER_BIN;
  if (!bin) throw new Error("VORAMO_SERVER_BIN is not set");
  const root = mkdtempSync(join(tmpdir(), "voramo-e2e-"));
  const env = {
    ...process.env,
    KELVARO_DATA_DIR: join(root, "data"),
    KELVARO_LOG_DIR: join(root, "logs"),
    KELVARO_EVIDENCE_DIR: join(root, "evidence"),
    KELVARO_NO_CONSOLE_LOG: "1",
    KELVARO_ENV_FILE: join(root, ".env"),
    ASAN_OPTIONS: "detect_leaks=0",
    ...extraEnv,
  };
  delete env.DATABASE_URL;
  const child = spawn(bin, ["--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start in 60 s")), 60000);
    const rl = createInterface({ input: child.stdout });
    rl.once("line", (line) => {
      clearTimeout(timer);
      const m = /^Voramo: (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error("unexpected first line: " + line));
    });
    child.once("exit", (code) => reject(new Error("server exited with " + code)));
  });
  return {
    url,
    root,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  // playwright gives the browser a fresh profile itself; HOME keeps Chromium's other files out
  // of the user's home.
  const profile = mkdtempSync(join(tmpdir(), "voramo-e2e-home-"));
  const browser = await chromium.launch({
    env: { ...process.env, HOME: profile },
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// Runs `body(page, server)` with a fresh server and browser; always cleans up.
export async function withApp(body, { env = {}, screenshot } = {}) {
  const server = await startServer(env);
  let browser;
  try {
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1360, height: 900 }, locale: "ja-JP" });
    page.setDefaultTimeout(15000);
    try {
      await body(page, server);
    } catch (e) {
      if (screenshot) await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
      throw e;
    }
  } finally {
    if (browser) await browser.close();
    await server.stop();
  }
}

// Campaign settings for tests that send: every day and hour, no waits.
export const RATE = {
  daily_limit: 50,
  hourly_limit: 10,
  interval_seconds: 0,
  random_wait_seconds: 0,
  working_days: [0, 1, 2, 3, 4, 5, 6],
  working_hours: [0, 24],
  max_retries: 0,
  max_consecutive_failures: 5,
  per_domain_daily: 100,
};
// Whatever the date: no holidays or breaks.
export const NO_HOLIDAYS = { holidays: false, year_end_break: false, obon_break: false };

// A JSON call to the server; a refusal fails the test with the server's answer.
export async function call(server, method, path, body) {
  const res = await fetch(server.url + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// Polls `check` until it gives something, failing with `what` after `ms`.
export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A complete sender profile, typed into section 4's form (fields #profile-KEY).
export const SAMPLE_PROFILE = {
  sender_name: "山田太郎",
  sender_email: "yamada@example.co.jp",
  company_name: "株式会社サンプル",
  sender_address: "東京都港区芝公園4-2-8",
  service_name: "クラウド勤怠",
  service_summary: "勤怠管理を一元化します。",
  cta: "ご相談ください。",
};

export async function fillProfile(page, profile) {
  for (const [k, v] of Object.entries(profile)) await page.fill(`#profile-${k}`, v);
}

// Rows written straight into the server's database, as a campaign or a direct send would
// leave them: [{_table: "companies", name: ...}, ...].
export function seed(server, rows) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for r in json.loads(sys.argv[2]):
    table = r.pop("_table")
    db.execute(f"INSERT INTO {table} ({', '.join(r)}) VALUES ({', '.join('?' * len(r))})", list(r.values()))
db.commit()
`;
  execFileSync("python3", ["-c", script, join(server.root, "data", "voramo.db"), JSON.stringify(rows)]);
}

// Debian's aiosmtpd through tests/support/smtp_server.py; resolves to {port, dir, env, stop}, env
// pointing the application at it with the sender info@sender.localhost.
export async function startSmtp() {
  const dir = mkdtempSync(join(tmpdir(), "voramo-e2e-smtp-"));
  const child = spawn("/usr/bin/python3", ["tests/support/smtp_server.py", "serve", "--dir", dir], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("SMTP server did not start")), 20000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^READY (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error("unexpected line: " + line));
    });
  });
  return {
    port,
    dir,
    env: {
      SMTP_HOST: "localhost",
      SMTP_PORT: String(port),
      SMTP_USERNAME: "user",
      SMTP_PASSWORD: "pass-word-1",
      SENDER_EMAIL: "info@sender.localhost",
      SMTP_TIMEOUT: "10",
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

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

// Debian's Dovecot with a throw-away configuration (the same set-up as tests/support/dovecot.cpp);
// resolves to {env, deliver(raw), stop}. deliver puts a mail into INBOX while it runs.
export async function startDovecot(mails = []) {
  const root = mkdtempSync(join(tmpdir(), "voramo-e2e-imap-"));
  chmodSync(root, 0o755);
  const maildir = join(root, "mail", "sales");
  for (const d of ["run/state", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"]) mkdirSync(join(root, d), { recursive: true });
  const root_user = process.getuid() === 0;
  const uid = root_user ? Number(execFileSync("id", ["-u", "dovecot"]).toString()) : process.getuid();
  const gid = root_user ? Number(execFileSync("id", ["-g", "dovecot"]).toString()) : process.getgid();
  const me = execFileSync("id", ["-un"]).toString().trim();
  let count = 0;
  const deliver = (raw) => {
    const file = join(maildir, "new", `${1700000000 + count}.M${count}.voramo`);
    count += 1;
    writeFileSync(file, raw);
    if (root_user) chownSync(file, uid, gid);
  };
  mails.forEach(deliver);
  if (root_user) for (const d of ["mail", "mail/sales", "mail/sales/new", "mail/sales/cur", "mail/sales/tmp"]) chownSync(join(root, d), uid, gid);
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
    deliver,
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

// Debian's dnsmasq answering tests/fixtures/dns/stand_in.conf on a loopback port (as
// tests/support/dns_stand_in.cpp does), "timeout.test" handed to a socket that never answers;
// resolves to {server, stop}, server being the `dns_server` setting that points here.
export async function startDns() {
  const silent = createSocket("udp4");
  await new Promise((r) => silent.bind(0, "127.0.0.1", r));
  const port = await freePort();
  const child = spawn("/usr/sbin/dnsmasq", [
    "--keep-in-foreground", `--conf-file=${join("tests", "fixtures", "dns", "stand_in.conf")}`, `--port=${port}`,
    "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-poll", "--pid-file",
    "--log-facility=-", `--server=/timeout.test/127.0.0.1#${silent.address().port}`,
  ], { stdio: "ignore" });
  await until("dnsmasq listening", async () => (child.exitCode === null && (await accepts(port))) || null);
  return {
    server: `127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      silent.close();
    },
  };
}

// Full-page screenshots at the two widths an office screen has (1280 and 1024 px), when
// E2E_SCREENSHOT_DIR is set: NAME-1280.png and NAME-1024.png. The viewport is put back after.
export async function screens(page, name) {
  const dir = process.env.E2E_SCREENSHOT_DIR;
  if (!dir) return;
  const before = page.viewportSize();
  for (const width of [1280, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: join(dir, `${name}-${width}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

// Every link on the page whose address is not a web page (javascript:, file:, data:, ...).
export function foreignLinks(page) {
  return page.$$eval("a[href]", (as) =>
    as.map((a) => a.getAttribute("href")).filter((href) => !/^(https?:\/\/|#|\/|mailto:)/i.test(href) && !href.startsWith("blob:")),
  );
}
