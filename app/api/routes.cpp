// The route table of the whole HTTP API: every endpoint is listed here, in matching order.
#include "app/api/autoresponder.h"
#include "app/api/browser.h"
#include "app/api/calendar.h"
#include "app/api/campaigns.h"
#include "app/api/companies.h"
#include "app/api/connections.h"
#include "app/api/company_detail.h"
#include "app/api/deliverability.h"
#include "app/api/evidence_pack.h"
#include "app/api/frame.h"
#include "app/api/getting_started.h"
#include "app/api/sends.h"
#include "app/api/messages.h"
#include "app/api/records.h"
#include "app/api/replies.h"
#include "app/api/suppression.h"
#include "app/api/settings.h"
#include "app/api/requests.h"

namespace voramo::api {

// Each entry holds, in order: the method, the path pattern, a Japanese summary, the handler, the
// body schema or nullptr, a flag, and a Japanese tag. The server registers one handler per entry.
// call() walks the entries in list order and runs the first one whose method matches and whose
// pattern matches the whole path. A fixed path must therefore stay above a parameterised sibling:
// GET /api/replies/overview would otherwise match /api/replies/{id} with id = "overview", and
// /api/companies/export would match /api/companies/{id} the same way.
const std::vector<Route>& route_table() {
  // The table is a function-local static, so it is built once on the first call, even when threads
  // race, and lives until exit. wrap() in the server captures each Route by reference in the
  // handler it registers, so the table must stay alive and in place; rebuilding it per call would
  // leave those handlers dangling. A nullptr body schema means the handler gets an empty JSON
  // object as its body and nothing is validated.
  static const std::vector<Route> routes = {
      {"GET", "/health", "稼働状況と送信状態の要約", health, nullptr, true, "状態"},
      {"GET", "/api/settings", "アプリ設定・公開設定・SMTP 状態・フォルダ", get_settings, nullptr, true, "設定"},
      {"PUT", "/api/settings", "アプリ設定を変更", put_settings, &SettingsUpdate, false, "設定"},
      {"POST", "/api/settings/enable-auto-send", "完全自動送信を有効化", enable_auto_send, &AutoSendEnable, true, "設定"},
      {"POST", "/api/settings/disable-auto-send", "完全自動送信を無効化", disable_auto_send, nullptr, true, "設定"},
      {"GET", "/api/refdata", "参照データ（都道府県・業種・データ提供元など）", get_refdata, nullptr, true, "企業"},
      {"POST", "/api/companies/search", "企業検索をバックグラウンドで開始", start_search, &requests::SearchRequest, true, "企業"},
      {"GET", "/api/companies/search/{run_id}", "検索の進捗と結果", search_state, nullptr, true, "企業"},
      {"POST", "/api/companies/search/{run_id}/stop", "検索を停止", stop_search, nullptr, false, "企業"},
      {"GET", "/api/companies", "保存済み企業の一覧と絞り込み", list_companies, nullptr, true, "企業"},
      {"POST", "/api/companies/import", "CSV から企業を取り込む", import_companies, &requests::CsvImportRequest, true, "企業"},
      {"POST", "/api/companies/delete", "企業を削除（送信履歴のある企業は残す）", delete_companies, nullptr, true, "企業"},
      {"GET", "/api/companies/export", "企業を CSV で書き出す", export_companies, nullptr, true, "企業"},
      {"POST", "/api/companies/enrich", "選んだ企業の連絡先を公式サイトから調べる（バックグラウンド）", start_company_enrich, nullptr, true, "企業"},
      {"GET", "/api/companies/enrich/{job_id}", "連絡先調査の進み具合", company_enrich_state, nullptr, true, "企業"},
      {"POST", "/api/companies/mail-check", "選んだ企業のメールアドレスのドメインに配送先（MX）があるかを DNS で確認", check_company_mail, &MailCheckRequest, true, "企業"},
      {"GET", "/api/companies/{id}", "企業の詳細（判定理由・出典・送信履歴の件数）", get_company, nullptr, true, "企業"},
      {"PATCH", "/api/companies/{id}", "企業の連絡先・業種・メモを修正（判定をやり直す）", patch_company, nullptr, true, "企業"},
      {"GET", "/api/connections", "接続設定（SMTP・IMAP・gBizINFO・チャット API）の設定状況", get_connections, nullptr, true, "設定"},
      {"PUT", "/api/connections", "接続設定を保存（秘密の値は資格情報ストアへ）", put_connections, nullptr, true, "設定"},
      {"GET", "/api/companies/{id}/evidence-pack", "企業ごとの証拠パック（ZIP とマニフェストの SHA-256）", get_evidence_pack, nullptr, true, "履歴"},
      {"GET", "/api/logs/path", "ログと証跡の保存先", logs_path, nullptr, true, "設定"},
      {"GET", "/api/browser/status", "フォーム送信用ブラウザの状態と取得の進み具合", browser_status, nullptr, true, "診断"},
      {"POST", "/api/browser/install", "フォーム送信用ブラウザの取得を開始", browser_install, nullptr, false, "診断"},
      {"POST", "/api/send/email", "メールの個別送信（dry_run または実送信）", send_email, &requests::SendEmailRequest, true, "送信"},
      {"POST", "/api/send/form", "問い合わせフォームの個別送信（dry_run または実送信）", send_form_direct, &requests::SendFormRequest, true, "送信"},
      {"GET", "/api/send/verdict", "個別送信の前に企業の安全判定を確認", send_verdict, nullptr, true, "送信"},
      {"POST", "/api/send/smtp-test", "SMTP 接続テスト（自分のアドレスへテストメール）", send_smtp_test, &requests::SmtpTestRequest, true, "送信"},
      {"GET", "/api/deliverability/sender-domain", "送信ドメインの確認結果（前回）と現在の送信元・SMTP サーバ", get_sender_domain, nullptr, true, "送信"},
      {"POST", "/api/deliverability/sender-domain/check", "送信ドメインの SPF・DMARC・MX を DNS で確認", check_sender_domain, nullptr, false, "送信"},
      {"POST", "/api/deliverability/test-mail-results", "受信したテストメールの認証結果（SPF・DKIM・DMARC）を読み取る", test_mail_results, &TestMailResultsRequest, true, "送信"},
      {"GET", "/api/deliverability/bounces", "直近7日間の不達率と一時停止の状態", get_bounces, nullptr, true, "状態"},
      {"POST", "/api/deliverability/bounces/resume", "不達率による一時停止を確認して再開", resume_after_bounces, &BounceResumeRequest, true, "状態"},
      {"GET", "/api/runs", "実行の一覧（新しい順）", list_runs, nullptr, true, "履歴"},
      {"GET", "/api/runs/{run_id}", "実行とその送信結果", get_run, nullptr, true, "履歴"},
      {"GET", "/api/history", "送信履歴（絞り込み・ページ送り）", get_history, nullptr, true, "履歴"},
      {"GET", "/api/history/export", "送信履歴を CSV で書き出す", export_history, nullptr, true, "履歴"},
      {"GET", "/api/dashboard", "ダッシュボードの集計", get_dashboard, nullptr, true, "状態"},
      {"GET", "/api/getting-started", "はじめにすることの一覧（登録状況から判定）", get_getting_started, nullptr, true, "状態"},
      {"GET", "/api/dashboard/daily", "日別の送信件数（結果別・経路別）", get_dashboard_daily, nullptr, true, "状態"},
      {"GET", "/api/calendar/non-working", "送信しない日（祝日・休業期間・稼働曜日外）", non_working_days, nullptr, true, "状態"},
      {"GET", "/api/reason-codes", "スキップ・拒否・停止の理由コードの一覧", reason_codes, nullptr, true, "履歴"},
      {"GET", "/api/suppression-list", "配信停止リスト", list_suppression, nullptr, true, "配信停止"},
      {"POST", "/api/suppression-list", "配信停止リストに登録", add_suppression, &requests::SuppressionCreate, true, "配信停止"},
      {"GET", "/api/suppression-list/export", "配信停止リストを CSV で書き出す", export_suppression, nullptr, true, "配信停止"},
      {"POST", "/api/suppression-list/import", "CSV から配信停止リストに取り込む", import_suppression, &requests::CsvImportRequest, true, "配信停止"},
      {"DELETE", "/api/suppression-list/{sid}", "配信停止リストから削除", delete_suppression, nullptr, true, "配信停止"},
      {"GET", "/api/audit-logs", "監査ログ（新しい順）", get_audit_logs, nullptr, true, "履歴"},
      {"GET", "/api/desktop-users", "記録に残っている担当者（パソコンの利用者）の一覧", get_desktop_users, nullptr, true, "履歴"},
      {"POST", "/api/backup", "データベースのバックアップを作成", post_backup, nullptr, false, "設定"},
      {"GET", "/api/evidence", "証跡ファイル（証跡フォルダ内のみ）", get_evidence, nullptr, true, "履歴"},
      {"POST", "/api/messages/generate", "営業文のプレビュー生成", generate_message, &requests::GenerateRequest, true, "営業文"},
      {"POST", "/api/campaigns", "キャンペーンを作成", create_campaign, &requests::CampaignCreate, true, "キャンペーン"},
      {"GET", "/api/campaigns", "キャンペーンの一覧", list_campaigns, nullptr, true, "キャンペーン"},
      {"GET", "/api/campaigns/{cid}", "キャンペーンの詳細（送信対象と実行履歴）", campaign_detail, nullptr, true, "キャンペーン"},
      {"GET", "/api/campaigns/{cid}/targets", "キャンペーンの送信対象（絞り込み・ページ単位）", campaign_targets, nullptr, true, "キャンペーン"},
      {"GET", "/api/campaigns/{cid}/progress", "キャンペーンの進み具合（件数・実行履歴・直近の送信）", campaign_progress, nullptr, true, "キャンペーン"},
      {"POST", "/api/campaigns/{cid}/dry-run", "dry_run を開始（外部送信なし）", dry_run_campaign, nullptr, false, "キャンペーン"},
      {"POST", "/api/campaigns/{cid}/approve", "送信対象を承認・却下", approve_campaign, &requests::ApproveRequest, false, "キャンペーン"},
      {"POST", "/api/campaigns/{cid}/execute", "本送信を開始", execute_campaign, &requests::ExecuteRequest, false, "キャンペーン"},
      {"POST", "/api/campaigns/{cid}/stop", "キャンペーンを停止", stop_campaign, nullptr, false, "キャンペーン"},
      {"POST", "/api/campaigns/{cid}/to-approval", "テスト用キャンペーンを送信前承認に切り替え", campaign_to_approval, &ToApproval, true, "キャンペーン"},
      {"PUT", "/api/campaigns/{cid}/targets/{tid}", "送信対象の件名・本文を修正", edit_target, &TargetEdit, true, "キャンペーン"},
      {"GET", "/api/emergency-stop", "緊急停止の状態と実行中のキャンペーン", emergency_state, nullptr, true, "キャンペーン"},
      {"POST", "/api/emergency-stop", "緊急停止（すべての送信を停止）", emergency_stop, nullptr, false, "キャンペーン"},
      {"POST", "/api/emergency-stop/clear", "緊急停止を解除", emergency_stop_clear, nullptr, false, "キャンペーン"},
      {"GET", "/api/autoresponder", "自動返信の状態と最近の記録", get_autoresponder, nullptr, true, "受信メール"},
      {"POST", "/api/autoresponder/run", "自動返信を1回実行", run_autoresponder, nullptr, false, "受信メール"},
      {"GET", "/api/inbox/status", "受信メールの接続設定と定期確認の状態", inbox_status, nullptr, true, "受信メール"},
      {"POST", "/api/inbox/check", "返信を確認（配信停止の申し出・配信不能の通知）", inbox_check, nullptr, false, "受信メール"},
      {"GET", "/api/inbox/events", "受信メールから判定した記録（新しい順）", inbox_events, nullptr, true, "受信メール"},
      {"GET", "/api/replies", "送信への返信（分類・対応状況で絞り込み、新しい順）", list_replies, nullptr, true, "返信"},
      {"GET", "/api/replies/overview", "返信率（直近の日数）と対応待ちの返信", replies_overview, nullptr, true, "返信"},
      {"GET", "/api/replies/{id}", "返信の詳細（本文と返信先の送信）", get_reply, nullptr, true, "返信"},
      {"POST", "/api/replies/{id}/handled", "返信を対応済みにする（または戻す）", mark_reply_handled, &ReplyHandled, false, "返信"},
      {"POST", "/api/replies/{id}/class", "返信の分類を修正する", change_reply_class, &ReplyClassChange, true, "返信"},
      {"GET", "/api/campaigns/{cid}/replies", "キャンペーンの返信と返信率（経路別）", campaign_replies, nullptr, true, "返信"},
      {"GET", "/api/companies/{id}/thread", "企業とのやり取り（送信した文面と返信）", company_thread, nullptr, true, "返信"},
  };
  // Two callers iterate this same vector: the HTTP server once, at construction, and call() on
  // every in-process request, which compiles each pattern anew.
  return routes;
}

}  // namespace voramo::api
