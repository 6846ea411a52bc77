/*
 * Keeps the emergency stop as a JSON settings row and copies each read or write into a
 * process-wide atomic, which engaged_now returns without touching storage.
 */
#include "app/sending/emergency.h"

#include <atomic>

#include "app/base/models.h"

namespace voramo::emergency {

namespace {

constexpr const char* KEY = "emergency_stop";

std::atomic<bool>& mirror() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

bool engaged(models::Session& s) {
  // A missing or unparseable setting becomes an empty object, which reads as off.
  const Json v = json::loads(models::read_setting(s, KEY).value_or(""), Json::object());
  // Only a JSON true engages the stop; a string "true" does not.
  const bool on = v.is_object() && v.value("engaged", Json(false)) == Json(true);
  mirror().store(on);
  return on;
}

bool engaged() {
  auto s = models::session_scope();
  const bool on = engaged(s);
  s.close();
  return on;
}

bool engaged_now() { return mirror().load(); }

void engage(models::Session& s) {
  Json v = Json::object();
  v["engaged"] = true;
  v["at"] = clock::utcnow_text();
  models::write_setting(s, KEY, json::dumps(v));
  mirror().store(true);
}

void release(models::Session& s) {
  Json v = Json::object();
  v["engaged"] = false;
  v["at"] = clock::utcnow_text();
  models::write_setting(s, KEY, json::dumps(v));
  mirror().store(false);
}

}  // namespace voramo::emergency
