// Japanese names of the codes the API sends. Screens compare the codes and only show these.

export const MODE_LABELS = { dry_run: "テスト送信のみ", approval: "承認したものだけ送信", auto: "完全自動送信" };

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

// Send results, suppression kinds, run modes, and times shown in Japan time.
export const RESULT_LABELS = {
  success: "送信成功",
  dry_run: "テスト（dry_run）",
  review: "要確認",
  unknown: "結果不明",
  failed: "失敗",
  skipped: "対象外",
};
export const RESULT_CLASSES = { success: "ok", dry_run: "", review: "warn", unknown: "warn", failed: "ng", skipped: "" };
export const KIND_LABELS = {
  email: "メールアドレス",
  domain: "ドメイン",
  company: "企業名",
  corporate_number: "法人番号",
  keyword: "キーワード",
};
export const RUN_MODE_LABELS = { manual: "個別送信", dry_run: "テスト", approval: "承認送信", auto: "自動送信" };


export function resultPill(code) {
  const cls = RESULT_CLASSES[code] ?? "";
  const span = document.createElement("span");
  span.className = `pill ${cls}`.trim();
  span.textContent = label(RESULT_LABELS, code);
  return span;
}

// What a reply says, as the mailbox check classes it; 要確認 when it may ask to stop.
export const REPLY_CLASS_LABELS = {
  interested: "関心あり",
  not_interested: "不要",
  opt_out: "配信停止",
  out_of_office: "不在",
  bounce: "宛先不明",
  other: "その他",
};
export const REPLY_CLASS_KINDS = { interested: "ok", opt_out: "info", bounce: "warn", not_interested: "", out_of_office: "", other: "" };
export const REVIEW_LABEL = "要確認";
export const CHANNEL_LABELS = { email: "メール", form: "フォーム" };
