// Japanese words for the stored codes, and times shown in Japan time.

export const RESULT_LABELS = {
  success: "送信成功",
  dry_run: "テスト（dry_run）",
  review: "要確認",
  unknown: "結果不明",
  failed: "失敗",
  skipped: "対象外",
};
export const RESULT_CLASSES = { success: "ok", dry_run: "", review: "warn", unknown: "warn", failed: "ng", skipped: "" };
export const METHOD_LABELS = { email: "メール", form: "フォーム", none: "なし" };
export const KIND_LABELS = {
  email: "メールアドレス",
  domain: "ドメイン",
  company: "企業名",
  corporate_number: "法人番号",
  keyword: "キーワード",
};
export const MODE_LABELS = { dry_run: "テスト（dry_run）", approval: "承認後に送信（approval）", auto: "完全自動（auto）" };
export const RUN_STATUS_LABELS = {
  running: "実行中",
  done: "完了",
  stopped: "停止",
  failed: "失敗",
  interrupted: "中断",
};
export const RUN_MODE_LABELS = { manual: "個別送信", dry_run: "テスト", approval: "承認送信", auto: "自動送信" };

export const label = (table, code) => (code === null || code === undefined || code === "" ? "—" : table[code] || code);

const FORMAT = new Intl.DateTimeFormat("ja-JP", {
  timeZone: "Asia/Tokyo",
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});

// Stored UTC "2025-03-10T10:00:00" -> "2025/03/10 19:00:00" (Japan time); "—" when absent.
export function formatTime(iso) {
  if (!iso) return "—";
  let text = iso.replace(/\.(\d{3})\d*/, ".$1");
  if (!/(Z|[+-]\d\d:\d\d)$/.test(text)) text += "Z"; // the server writes UTC without an offset
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? iso : FORMAT.format(d);
}

export function resultPill(code) {
  const cls = RESULT_CLASSES[code] ?? "";
  const span = document.createElement("span");
  span.className = `pill ${cls}`.trim();
  span.textContent = label(RESULT_LABELS, code);
  return span;
}
