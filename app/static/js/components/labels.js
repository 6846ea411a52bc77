// Japanese names of the codes the API sends. Screens compare the codes and only show these.

export const MODE_LABELS = { dry_run: "テスト（dry_run）", approval: "承認後に送信（approval）", auto: "完全自動（auto）" };

export const METHOD_LABELS = { email: "メール", form: "フォーム", none: "なし", undecided: "未定" };

export const SOURCE_LABELS = { nta_bulk: "国税庁", gbizinfo: "gBizINFO", csv_import: "CSV取込" };

export const TARGET_STATUS_LABELS = {
  pending: "未承認",
  approved: "承認済み",
  rejected: "却下",
  sending: "送信中",
  generated: "作成済み",
  sent: "送信済み",
  review: "要確認",
  unknown: "結果不明",
  failed: "失敗",
  skipped: "スキップ",
};

export const CAMPAIGN_STATUS_LABELS = {
  draft: "下書き（対象なし）",
  ready: "準備完了",
  running: "実行中",
  done: "完了",
  stopped: "停止",
  paused: "中断",
};

export const RUN_STATUS_LABELS = { running: "実行中", done: "完了", stopped: "停止", failed: "失敗", interrupted: "中断" };

// Pill colours per code: ok (green), ng (red), warn (yellow), info (blue), none (grey).
export const TARGET_STATUS_KINDS = {
  approved: "ok",
  sent: "ok",
  generated: "info",
  sending: "info",
  rejected: "ng",
  failed: "ng",
  review: "warn",
  unknown: "warn",
};
export const CAMPAIGN_STATUS_KINDS = { running: "info", done: "ok", stopped: "warn", paused: "warn" };
export const RUN_STATUS_KINDS = { running: "info", done: "ok", stopped: "warn", failed: "ng", interrupted: "warn" };

export function label(labels, code) {
  if (code === null || code === undefined || code === "") return "—";
  return labels[code] || code;
}
