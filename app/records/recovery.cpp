#include "app/records/recovery.h"

#include "app/base/desktop_user.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/sending/emergency.h"
#include "app/sending/send_journal.h"

namespace voramo::recovery {

int recover_interrupted_runs() {
  auto s = models::session_scope();
  const std::string now = clock::utcnow_text();
  // On a database a team shares, only this desktop's work was interrupted: the other desktops'
  // runs and searches go on. Rows without a desktop (from before it was kept) count as ours.
  const bool shared = s.dialect() == models::Dialect::kPostgresql;
  const std::string mine = shared ? " AND (desktop_user = ? OR desktop_user IS NULL)" : "";
  const auto with_me = [&](std::vector<sqlite::Value> params) {
    if (shared) params.emplace_back(desktop::user());
    return params;
  };
  // The campaigns whose runs this desktop was working on, before those runs are marked.
  const std::string my_campaigns = shared ? " AND id IN (SELECT campaign_id FROM runs WHERE status = 'running'" + mine + ")" : "";
  const std::string my_targets =
      shared ? " AND campaign_id IN (SELECT campaign_id FROM runs WHERE status = 'running'" + mine + ")" : "";
  // A target caught mid-send counts as sent only when a real send of it is on record.
  const int sent = s.exec(
      "UPDATE campaign_targets SET status = 'sent', updated_at = ? WHERE status = 'sending' AND EXISTS ("
      "SELECT 1 FROM send_results r WHERE r.target_id = campaign_targets.id AND r.dry_run = 0 "
      "AND r.result IN ('success', 'unknown'))" + my_targets,
      with_me({now}));
  const int pending = s.exec(
      "UPDATE campaign_targets SET status = 'pending', updated_at = ? WHERE status = 'sending'" + my_targets, with_me({now}));
  s.exec("UPDATE campaigns SET status = 'paused', updated_at = ? WHERE status = 'running'" + my_campaigns, with_me({now}));
  const int runs = s.exec(
      "UPDATE runs SET status = 'interrupted', message = ?, finished_at = ? WHERE status = 'running'" + mine,
      with_me({std::string("アプリ終了により中断されました。送信済みの企業は履歴に記録済みで、再開しても重複送信されません。"), now}));
  s.exec("UPDATE search_runs SET status = 'stopped', phase = 'アプリ終了により中断', finished_at = ? "
         "WHERE status = 'running'" + mine,
         with_me({now}));
  // Deliveries and replies caught in flight stay "unknown" (they count as sent) and say why.
  journal::settle_interrupted(s, shared ? desktop::user() : std::string());
  // A stop pulled before the end of the process stays on until the user clears it.
  if (emergency::engaged(s))
    logging::get_logger("runner").warning("緊急停止が有効です。解除するまで送信は行いません");
  if (runs > 0 || sent + pending > 0) {
    Json detail = Json::object();
    detail["runs"] = runs;
    detail["targets"] = sent + pending;
    models::audit(s, "app.recover", detail);
  }
  s.commit();
  s.close();
  return runs;
}

}  // namespace voramo::recovery
