/*
 * Sends the SMTP test mail. The operator must confirm owning the address, and the SMTP settings
 * must report configured. Every attempt that reaches the mailer is audited with its result before
 * the reply returns the result, the Japanese error and the message id.
 */
#include "app/main/sends.h"

#include "app/config.h"
#include "app/errors.h"
#include "app/mailer.h"
#include "app/models.h"
#include "platform/text.h"

namespace voramo::api {

namespace {

std::string missing_settings_text(const Json& status) {
  std::vector<std::string> missing;
  // Each entry of status["missing"] is read as a string; two entries a and b give "…: a, b".
  for (const auto& k : status["missing"]) missing.push_back(k.get<std::string>());
  return "SMTP 設定が不足しています: " + text::join(missing, ", ");
}

}  // namespace

Reply send_smtp_test(Request& r) {
  if (r.body["confirm_owned_address"] != Json(true))
    _err(400, "テスト送信は管理者自身が所有するアドレスにのみ行えます。確認チェックが必要です。");
  const Json status = config::smtp_config_status();
  if (!status.value("configured", false)) _err(400, missing_settings_text(status));

  mailer::MailResult result;
  try {
    result = mailer::smtp_test(r.body["to_address"].get<std::string>());
  } catch (const SmtpNotConfigured& e) {
    // The settings changed between the check above and the send.
    _err(400, e.what());
  }

  auto s = models::session_scope();
  models::audit(s, "smtp.test", Json{{"result", result.result}});
  s.commit();

  Json out = Json::object();
  out["result"] = result.result;
  out["error_ja"] = result.error_ja;
  out["message_id"] = result.message_id;
  return Reply::json(out);
}

}  // namespace voramo::api
