/*
 * Test builders that write settings, companies, campaigns, targets, runs and past send results
 * straight into the current database, and read runs, targets and send results back. Each helper
 * opens its own session and commits it before returning. store_setting does a read-modify-write of
 * the single "app" settings document, so later calls keep members stored by earlier ones;
 * allow_real_sending and store_open_calendar both go through it. Insert helpers return the id
 * assigned by the insert, which callers pass on to add_target and add_run.
 */
#include "support/campaign_world.h"

#include "app/sending/emergency.h"

namespace voramo::testing {

Json sample_profile() {
  return Json{{"sender_name", "山田 太郎"},
              {"sender_email", "yamada@sender.localhost"},
              {"company_name", "株式会社テスト商事"},
              {"sender_address", "東京都港区芝公園4-2-8"},
              {"service_name", "クラウド勤怠"},
              {"service_summary", "勤怠管理を一元化するサービス"},
              {"cta", "15分ほどオンラインでご説明させてください"},
              {"phone", "03-1234-5678"}};
}

Json open_rate(Json overrides) {
  Json r{{"interval_seconds", 0},
         {"random_wait_seconds", 0},
         {"working_days", {0, 1, 2, 3, 4, 5, 6}},
         {"working_hours", {0, 24}},
         {"daily_limit", 1000},
         {"hourly_limit", 1000},
         {"per_domain_daily", 1000}};
  // Each key in overrides replaces or adds one entry, e.g. {"daily_limit": 5} changes only the
  // daily limit and keeps the other six defaults.
  for (auto& [k, v] : overrides.items()) r[k] = v;
  return r;
}

Json open_calendar() { return Json{{"holidays", false}, {"year_end_break", false}, {"obon_break", false}}; }

void store_setting(const std::string& key, const Json& value) {
  auto s = models::session_scope();
  // A missing or unreadable document, or one that is not an object, starts over as an empty
  // object; only then are earlier members dropped.
  Json doc = json::loads(models::read_setting(s, "app").value_or(""), Json::object());
  if (!doc.is_object()) doc = Json::object();
  doc[key] = value;
  models::write_setting(s, "app", json::dumps(doc));
  s.commit();
}

void store_open_calendar() { store_setting("calendar", open_calendar()); }

void allow_real_sending(const std::string& mode) {
  // "auto_send_enabled" is true only for "auto"; "approval" or any other mode stores false, then
  // the mode itself is stored.
  store_setting("auto_send_enabled", mode == "auto");
  store_setting("mode", mode);
}

void store_emergency_stop(bool on) {
  models::WriteIntent writes;
  auto s = models::session_scope();
  if (on) emergency::engage(s);
  else emergency::release(s);
  s.commit();
}

long long add_company(const CompanySpec& row) {
  auto s = models::session_scope();
  models::Company c;
  c.name = row.name;
  if (!row.email.empty()) {
    c.email = row.email;
    // The domain is everything after the first '@'; with no '@', find gives npos, npos + 1 wraps
    // to 0, and the whole address becomes the domain.
    c.domain = row.email.substr(row.email.find('@') + 1);
  }
  if (!row.form_url.empty()) c.contact_form_url = row.form_url;
  if (!row.corporate_number.empty()) c.corporate_number = row.corporate_number;
  c.prefecture = row.prefecture;
  c.safety_status = row.safety_status;
  if (!row.safety_reason.empty()) c.safety_reason = row.safety_reason;
  // Industry and size are fixed for every company built here, whatever the spec holds.
  c.industry = "情報通信業";
  c.size_bucket = "中小企業";
  models::insert(s, c);
  s.commit();
  return *c.id;
}

long long add_campaign(const std::string& mode, const Json& rate, long long dedupe_days, const std::string& priority,
                       const Json& profile) {
  auto s = models::session_scope();
  models::Campaign c;
  c.name = "テストキャンペーン";
  c.mode = mode;
  c.status = "ready";
  Json settings = Json::object();
  settings["sender_profile"] = profile;
  settings["rate"] = rate;
  settings["priority"] = priority;
  settings["dedupe_days"] = dedupe_days;
  settings["form_max_chars"] = 500;
  settings["tone"] = "丁寧";
  c.settings_json = json::dumps(settings);
  models::insert(s, c);
  s.commit();
  return *c.id;
}

long long add_target(long long campaign_id, long long company_id, const std::string& status, const std::string& method,
                     const std::optional<std::string>& body) {
  auto s = models::session_scope();
  models::CampaignTarget t;
  t.campaign_id = campaign_id;
  t.company_id = company_id;
  t.status = status;
  t.send_method = method;
  // Without a body the target keeps no subject either; with one, a fixed subject goes with it.
  if (body) {
    t.subject = "ご提案";
    t.body = *body;
  }
  models::insert(s, t);
  s.commit();
  return *t.id;
}

long long add_run(long long campaign_id, const std::string& mode, bool dry_run) {
  auto s = models::session_scope();
  models::Run r;
  r.campaign_id = campaign_id;
  r.mode = mode;
  r.status = "running";
  r.dry_run = dry_run;
  r.counters_json = "{}";
  models::insert(s, r);
  s.commit();
  return *r.id;
}

models::Run read_run(long long run_id) {
  auto s = models::session_scope();
  return *models::get<models::Run>(s, run_id);
}

models::CampaignTarget read_target(long long target_id) {
  auto s = models::session_scope();
  return *models::get<models::CampaignTarget>(s, target_id);
}

std::vector<models::SendResult> results_of(long long target_id) {
  auto s = models::session_scope();
  // Id 0 selects every send result in the database, not those of one target.
  if (target_id == 0) return models::select<models::SendResult>(s, "ORDER BY id");
  return models::select<models::SendResult>(s, "WHERE target_id = ? ORDER BY id", {target_id});
}

void add_past_real_sends(int n) {
  auto s = models::session_scope();
  for (int i = 0; i < n; ++i) {
    models::SendResult r;
    r.company_name = "過去の送信先";
    r.method = "email";
    // The results have no target and are real, successful mail sends with distinct destinations,
    // e.g. n = 3 gives info@past0, info@past1 and info@past2 at .localhost.
    r.destination = "info@past" + std::to_string(i) + ".localhost";
    r.result = "success";
    r.dry_run = false;
    models::insert(s, r);
  }
  s.commit();
}

}  // namespace voramo::testing
