// The evidence pack of one company: a ZIP holding everything that was sent to it and why,
// sealed by a manifest that lists every other member with its SHA-256 and size. The manifest's
// own SHA-256, handed over beside the pack, lets anyone show later that nothing was changed.
#pragma once
#include <filesystem>
#include <string>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::evidence_pack {

inline constexpr const char* MANIFEST_NAME = "manifest.json";

struct Pack {
  std::string zip;              // the archive, manifest first
  std::string manifest_sha256;  // of the manifest member's bytes
  std::string file_name;        // for the download
};

// Members: company.json (`company_json` as given), legal_basis.json, for each send result
// send_results/<id>.json and send_results/<id>/message.txt, every file of its form evidence
// folder (only below `evidence_dir`) as forms/<id>/<name>, and audit.json with the audit lines
// that name the company. Reads only.
Pack build(models::Session& s, const models::Company& company, const Json& company_json,
           const std::filesystem::path& evidence_dir);

}  // namespace voramo::evidence_pack
