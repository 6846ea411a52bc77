/*
 * Reads and saves the connection settings. put_connections checks the values object, saves it and
 * turns a rejected value into a 400. It then audits only the names of the saved keys and answers
 * with the new status and the save warnings.
 */
#include "app/api/connections.h"

#include "app/base/connections.h"
#include "app/base/models.h"

namespace voramo::api {

Reply get_connections(Request&) { return Reply::json(connections::status()); }

Reply put_connections(Request& r) {
  const Json body = validation::parse_body(r.raw_body(), true);
  const Json values = body.is_object() ? body.value("values", Json()) : Json();
  if (const auto faults = connections::check(values); !faults.empty()) throw ValidationError(faults.entries());
  connections::SaveOutcome outcome;
  try {
    outcome = connections::save(values);
  } catch (const InvalidArgument& e) {
    _err(400, e.what());
  }
  // Only the names of what changed are recorded, never a value.
  auto s = models::session_scope();
  // This entry is written only after the save succeeded, so a refused save leaves no audit entry.
  models::audit(s, "connections.update", Json{{"keys", outcome.saved}});
  s.commit();
  Json out = Json::object();
  out["saved"] = outcome.saved;
  out["warnings"] = outcome.warnings;
  out["status"] = connections::status();
  return Reply::json(out);
}

}  // namespace voramo::api
