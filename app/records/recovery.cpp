#include "app/records/recovery.h"

#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/sending/emergency.h"
#include "app/sending/send_journal.h"

namespace voramo::recovery {

int recover_interrupted_runs() {
  auto s = models::session_scope();
  const std::string now = clock::utcnow_text();
  const int runs = s.exec(
      "UPDATE runs SET status = 'interrupted', message = ?, finished_at = ? WHERE status = 'running'",
      {std::string("アプリ終了により中断されました。送信済みの企業は履歴に記録済みで、再開しても重複送信されません。"), now});
  s.exec("UPDATE campaigns SET status = 'paused', updated_at = ? WHERE status = 'running'", {now});
  s.exec("UPDATE search_runs SET status = 'stopped', phase = 'アプリ終了により中断', finished_at = ? "
         "WHERE status = 'running'",
         {now});
  // A target caught mid-send counts as sent only when a real send of it is on record.
  const int sent = s.exec(
      "UPDATE campaign_targets SET status = 'sent', updated_at = ? WHERE status = 'sending' AND EXISTS ("
      "SELECT 1 FROM send_results r WHERE r.target_id = campaign_targets.id AND r.dry_run = 0 "
      "AND r.result IN ('success', 'unknown'))",
      {now});
  const int pending =
      s.exec("UPDATE campaign_targets SET status = 'pending', updated_at = ? WHERE status = 'sending'", {now});
  // Deliveries and replies caught in flight stay "unknown" (they count as sent) and say why.
  journal::settle_interrupted(s);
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
