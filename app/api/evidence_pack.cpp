/*
 * Builds the evidence-pack ZIP of one company from its stored record, its company_dict and the
 * evidence directory. It sends the ZIP as an attachment under the pack's file name, with the
 * manifest's SHA-256 in a header.
 */
#include "app/api/evidence_pack.h"

#include "app/base/config.h"
#include "app/records/evidence_pack.h"
#include "app/api/company_json.h"
#include "app/base/models.h"

namespace voramo::api {

Reply get_evidence_pack(Request& r) {
  auto s = models::session_scope();
  const auto company = models::get<models::Company>(s, r.path_int("id"));
  if (!company) _err(404, "企業が見つかりません");
  const auto pack = evidence_pack::build(s, *company, company_dict(*company), config::dirs().evidence_dir);
  Reply reply = Reply::bytes(pack.zip, "application/zip");
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + pack.file_name + "\"");
  reply.headers.emplace_back(MANIFEST_HEADER, pack.manifest_sha256);
  return reply;
}

}  // namespace voramo::api
