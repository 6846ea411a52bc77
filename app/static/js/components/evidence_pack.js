// Download of one company's evidence pack (a ZIP sealed by its manifest). The manifest's
// SHA-256 is shown so the user can note it down beside the file.
import { h, show, busy } from "../ui.js";
import { ApiError, describeDetail } from "../api.js";

async function download(companyId) {
  let res;
  try {
    res = await fetch(`/api/companies/${companyId}/evidence-pack`);
  } catch {
    throw new ApiError(0, "サーバに接続できません。Voramo が起動しているか確認してください。", null);
  }
  if (!res.ok) {
    let detail = null;
    try {
      detail = (await res.json()).detail;
    } catch {
      detail = null;
    }
    throw new ApiError(res.status, describeDetail(detail), detail);
  }
  const sha = res.headers.get("X-Evidence-Manifest-SHA256") || "";
  const name = (res.headers.get("Content-Disposition") || "").match(/filename="([^"]+)"/)?.[1] || `evidence-company-${companyId}.zip`;
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return { sha, name };
}

// A button with its result line; `companyId` null disables it.
export function evidencePackButton(companyId) {
  const msg = h("div", { class: "evidence-pack-result" });
  const button = h("button", { class: "evidence-pack-download", disabled: !companyId }, "証拠パック（ZIP）をダウンロード");
  button.addEventListener("click", () =>
    busy(button, msg, async () => {
      const { sha, name } = await download(companyId);
      msg.replaceChildren(
        h(
          "div",
          { class: "alert ok", role: "status" },
          `${name} を保存しました。マニフェストの SHA-256: `,
          h("code", { class: "evidence-pack-sha" }, sha),
        ),
      );
    }),
  );
  return h(
    "div",
    { class: "evidence-pack" },
    h("p", { class: "muted small" }, "この企業への送信記録・メッセージ・フォームの証跡・宛先の出典・監査ログを 1 つの ZIP にまとめます。"),
    button,
    msg,
  );
}
