// 「フォーム送信の準備」 panel of 10. システム設定: whether the browser for contact forms is
// ready, and its one-time download with progress (polls the status until "done" or "failed").
import { get, post } from "../api.js";
import { h, panel, show, busy, toast } from "../ui.js";

const POLL_MS = 1500;

export function browserPanel() {
  const state = h("p", { id: "browser-state" }, "確認中…");
  const path = h("code", { id: "browser-path" });
  const pathLine = h("p", { class: "muted" }, "取得先フォルダ: ", path);
  const using = h("p", { id: "browser-using" });
  const sandbox = h("p", { id: "browser-sandbox" });
  const msg = h("div", { id: "browser-msg" });
  const progress = h("div", { id: "browser-job" });
  const install = h("button", { class: "primary", id: "browser-install" }, "ブラウザを取得する（約150MB）");
  install.hidden = true;
  const root = panel(
    "フォーム送信の準備",
    h("p", { class: "help" }, "問い合わせフォームへの送信には Chromium（ブラウザ）を使います。メール送信だけなら不要です。"),
    state,
    using,
    sandbox,
    pathLine,
    h("div", { class: "row" }, install),
    progress,
    msg,
  );

  let timer = null;

  function drawJob(job) {
    if (!job) return progress.replaceChildren();
    const kind = job.state === "done" ? "ok" : job.state === "failed" ? "error" : "info";
    // A failure leads with what it means; the installer's own (English) text is folded below.
    const failed = job.state === "failed";
    progress.replaceChildren(
      h(
        "div",
        { class: `alert ${kind}`, role: "status", id: "browser-job-message" },
        failed ? job.reason || "ブラウザを取得できませんでした。" : job.message,
        failed && job.error ? h("details", { id: "browser-job-detail" }, h("summary", {}, "詳細"), h("pre", { class: "raw" }, job.error)) : null,
      ),
    );
  }

  function draw(status) {
    state.replaceChildren(
      h("span", { class: `pill ${status.available ? "ok" : "ng"}` }, status.available ? "準備完了" : "未導入"),
      " ",
      status.message,
    );
    path.textContent = status.path;
    if (status.executable_kind === "system") {
      using.replaceChildren("使用するブラウザ: OS に導入済みの Chromium（", h("code", { id: "browser-executable" }, status.executable), "）。取得は不要です。");
    } else if (status.executable_kind === "managed") {
      using.replaceChildren("使用するブラウザ: Voramo が取得した Chromium（", h("code", { id: "browser-executable" }, status.executable), "）");
    } else {
      using.replaceChildren();
    }
    sandbox.hidden = !status.available || !status.sandbox_text;
    sandbox.replaceChildren(
      "サンドボックス: ",
      h("span", { class: `pill ${status.sandbox === "on" ? "ok" : "warn"}` }, status.sandbox === "on" ? "有効" : "無効"),
      " ",
      (status.sandbox_text || "").replace(/^(有効|無効)/, ""),
    );
    // The download folder matters only while a download is needed or what it holds is used.
    pathLine.hidden = status.executable_kind === "system";
    const running = status.job && status.job.state === "running";
    install.hidden = status.available && !running;
    install.disabled = running;
    drawJob(status.job);
  }

  // Follows the job until it ends; stops by itself once the screen is left.
  async function poll() {
    timer = null;
    if (!root.isConnected) return;
    let status;
    try {
      status = await get("/api/browser/status");
    } catch (e) {
      show(msg, "error", e.message);
      return;
    }
    draw(status);
    const job = status.job;
    if (job && job.state === "running") {
      timer = setTimeout(poll, POLL_MS);
    } else if (job && job.state === "done") {
      toast("ok", "ブラウザの取得が完了しました");
    }
  }

  install.addEventListener("click", () =>
    busy(install, msg, async () => {
      const r = await post("/api/browser/install");
      if (r.state === "done") {
        show(msg, "ok", r.message);
        const status = await get("/api/browser/status");
        draw(status);
        return;
      }
      drawJob(r);
      timer = setTimeout(poll, POLL_MS);
    }),
  );

  // First look once the panel is on the screen.
  (async () => {
    try {
      const status = await get("/api/browser/status");
      draw(status);
      if (status.job && status.job.state === "running") timer = setTimeout(poll, POLL_MS);
    } catch (e) {
      state.textContent = "";
      show(msg, "error", e.message);
    }
  })();
  return root;
}
