/*
 * Holds the one table from each reason code to its Japanese label and answers lookups against it.
 * all() builds the table once, on first use, and returns the same vector each time. label() scans
 * it in order, and is_code() is true exactly when label() finds the text.
 */
#include "app/base/reason_codes.h"

namespace voramo::reasons {

const std::vector<ReasonCode>& all() {
  // A function-local static, so the 33 entries are built once on the first call, and C++ runs that
  // initialisation once even when threads race. Their order here is the order all() promises to
  // callers.
  static const std::vector<ReasonCode> table = {
      {SUPPRESSED_EMAIL, "配信停止リスト（メールアドレス）"},
      {SUPPRESSED_DOMAIN, "送信禁止ドメイン"},
      {SUPPRESSED_COMPANY, "送信禁止企業"},
      {SUPPRESSED_CORPORATE_NUMBER, "送信禁止の法人番号"},
      {SUPPRESSED_KEYWORD, "送信禁止キーワード"},
      {DUPLICATE_WINDOW, "重複防止期間内に送信済み"},
      {DUPLICATE_UNKNOWN, "前回の送信結果が不明"},
      {DUPLICATE_IN_FLIGHT, "同じ企業へ送信処理中"},
      {DESTINATION_CHANGED, "承認後に宛先が変更"},
      {NOTICE_NO_SOLICITATION, "公式サイトに営業お断りの記載"},
      {CONTACT_NONE, "連絡先なし"},
      {ADDRESS_UNDELIVERABLE, "配送先なし（メールを受け取れないドメイン）"},
      {ADDRESS_UNCHECKED, "配送先を確認できず保留（DNS の応答なし）"},
      {BLOCKED_STORED, "送信不可と判定済み"},
      {REVIEW_REQUIRED, "要確認（人の確認が必要）"},
      {LIMIT_DAILY, "1日の送信上限"},
      {LIMIT_HOURLY, "1時間の送信上限"},
      {LIMIT_PER_DOMAIN, "同一ドメインへの1日の送信上限"},
      {CALENDAR_WEEKDAY, "稼働曜日外"},
      {CALENDAR_HOLIDAY, "祝日"},
      {CALENDAR_BREAK, "休業期間（年末年始・お盆）"},
      {HOURS_OUTSIDE, "稼働時間帯外"},
      {LOCK_BUSY, "同一企業を処理中"},
      {PROFILE_INCOMPLETE, "送信者情報の不足"},
      {MESSAGE_FAILED, "文面を作成できない"},
      {COMPANY_MISSING, "企業が見つからない"},
      {STOP_USER, "利用者の操作による停止"},
      {STOP_FAILURES, "連続失敗による停止"},
      {STOP_EMERGENCY, "緊急停止"},
      {MODE_DRY_RUN, "テスト送信のみ（dry_run）モード"},
      {MODE_AUTO_OFF, "完全自動送信が無効"},
      {STOP_BOUNCES, "不達率の上昇による停止"},
      {RUN_ERROR, "予期しないエラーによる停止"},
  };
  return table;
}

std::optional<std::string> label(std::string_view code) {
  // Exact, case-sensitive comparison of the whole text, so "suppressed.email" matches and
  // "Suppressed.email" or "suppressed.email " return nullopt.
  for (const auto& r : all())
    if (code == r.code) return std::string(r.label);
  return std::nullopt;
}

// Costs a full label lookup and copies the label just to test for it.
bool is_code(std::string_view code) { return label(code).has_value(); }

}  // namespace voramo::reasons
