#include "app/inbox/schedule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/base/app_settings.h"
#include "app/inbox/autoresponder.h"
#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/inbox/inbox.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "platform/text.h"
#include "platform/guarded.h"

namespace voramo::inbox {

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

std::mutex g_pass;  // held for the whole of one mailbox pass

struct Last {
  std::string at, summary, error;
};
Guarded<Last> g_last;

Json stored_settings() {
  auto s = models::session_scope();
  Json doc = app_settings::load(s).document;
  s.close();
  return doc;
}

long long interval_of(const Json& check) {
  const Json v = check.is_object() ? check.value("interval_minutes", Json(30)) : Json(30);
  const long long n = v.is_number_integer() ? v.get<long long>() : 30;
  return std::clamp(n, MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES);
}

bool enabled_of(const Json& check) {
  return check.is_object() && json::is_truthy(check.value("enabled", Json(false)));
}

}  // namespace

std::optional<Json> run_exclusive(const std::function<Json()>& pass) {
  std::unique_lock lock(g_pass, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return pass();
}

bool pass_running() {
  std::unique_lock lock(g_pass, std::try_to_lock);
  return !lock.owns_lock();
}

void validate_check_settings(const Json& value) {
  if (!value.is_object()) throw InvalidArgument("定期確認の設定はオブジェクトで指定してください");
  if (value.contains("enabled") && !value["enabled"].is_boolean())
    throw InvalidArgument("定期確認の有効・無効は true または false で指定してください");
  if (value.contains("interval_minutes")) {
    const Json& v = value["interval_minutes"];
    if (!v.is_number_integer() || v.get<long long>() < MIN_INTERVAL_MINUTES || v.get<long long>() > MAX_INTERVAL_MINUTES)
      throw InvalidArgument("確認の間隔は" + std::to_string(MIN_INTERVAL_MINUTES) + "〜" +
                            std::to_string(MAX_INTERVAL_MINUTES) + "分の整数で指定してください");
  }
}

Json periodic_round(const Json& doc) {
  Json out = Json::object();
  out["at"] = clock::utcnow_text();
  const CheckResult check = check_mailbox();
  out["inbox"] = check.as_dict();
  const Json section = doc.contains("autoresponder") && doc["autoresponder"].is_object() ? doc["autoresponder"] : Json::object();
  if (json::is_truthy(section.value("enabled", Json(false))) && check.error.empty()) {
    const bool dry_run = !doc.contains("mode") || doc["mode"] == "dry_run";
    const Json smtp = config::smtp_config_status();
    if (!dry_run && !smtp.value("configured", false)) {
      out["autoresponder"] = Json{{"error", "SMTP 設定が不足しています"}};
    } else {
      autoresponder::RunOptions o;
      o.dry_run = dry_run;
      out["autoresponder"] = autoresponder::run_once(doc, o).as_dict();
    }
  }
  return out;
}

void start_scheduler() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      auto last_round = std::chrono::steady_clock::now();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        try {
          const Json doc = stored_settings();
          const Json check = doc.value("inbox_check", Json::object());
          if (!enabled_of(check)) continue;
          if (std::chrono::steady_clock::now() - last_round < std::chrono::minutes(interval_of(check))) continue;
          last_round = std::chrono::steady_clock::now();
          models::WriteIntent intent;
          const auto round = run_exclusive([&] { return periodic_round(doc); });
          if (!round) continue;  // a pass started by the user is running; try at the next round
          const Json& in = (*round)["inbox"];
          Last now{(*round)["at"].get<std::string>(),
                   text::format("確認 %s 件・配信停止 %s 件・配信不能 %s 件", in.value("checked", 0LL),
                                in.value("opt_outs", 0LL), in.value("bounces", 0LL)),
                   json::get_string(in, "error")};
          if (!now.error.empty()) log().warning("定期確認に失敗: %s", now.error);
          g_last.with_lock([&](Last& last) { last = std::move(now); });
        } catch (const std::exception& e) {
          log().error("定期確認で例外: %s", e.what());
          g_last.with_lock([&](Last& last) { last.error = std::string("定期確認に失敗しました: ") + error_kind(e); });
        }
      }
    }).detach();
  });
}

Json scheduler_state(const Json& doc) {
  const Json check = doc.value("inbox_check", Json::object());
  Json out = Json::object();
  out["enabled"] = enabled_of(check);
  out["interval_minutes"] = interval_of(check);
  const Last last = g_last.snapshot();
  out["last_at"] = last.at.empty() ? Json() : Json(clock::iso_utc(last.at));
  out["last_summary"] = last.summary;
  out["last_error"] = last.error;
  out["running"] = pass_running();
  return out;
}

}  // namespace voramo::inbox
