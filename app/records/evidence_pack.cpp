/*
 * Gathers one company's records into named members: its JSON, its stored legal basis, each send
 * result with its message text and form evidence files, and the audit lines that mention it. It
 * then puts a manifest first, listing every other member's path, SHA-256 and size, and zips them
 * all. The manifest's own hash is returned beside the archive, so the archive can be checked
 * against it later. build only reads from the database and the evidence folders.
 */
#include "app/records/evidence_pack.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/records/records.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "platform/zip.h"

namespace voramo::evidence_pack {

namespace fs = std::filesystem;

namespace {

// Two-space indent, non-ASCII kept as is, invalid UTF-8 replaced rather than thrown on, and a
// trailing newline; the manifest hashes exactly these bytes.
std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unopenable file gives nullopt, and form_files leaves it out of the pack.
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The form evidence folder of one attempt: its regular files, in name order, each checked to
// lie below the evidence directory (the stored path came from an earlier run, not from here).
std::vector<std::pair<std::string, std::string>> form_files(const std::string& dir, const fs::path& evidence_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // A send result with no stored folder, or a folder that no longer exists, contributes no members
  // rather than an error.
  if (dir.empty() || !fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  // Sorted so that member order, and with it the manifest, does not depend on the directory
  // listing order.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    const auto found = records::find_evidence(evidence_dir, p.string());
    // Files that resolve outside evidence_dir, folders and vanished files are skipped without
    // notice.
    if (found.status != records::EvidenceStatus::kFound) continue;
    if (auto bytes = read_bytes(found.path)) out.emplace_back(p.filename().string(), std::move(*bytes));
  }
  return out;
}

Json audit_lines(models::Session& s, long long company_id) {
  // Details are written with a blank after ":" and ","; the id ends at "," or "}".
  const std::string key = "%\"company_id\": " + std::to_string(company_id);
  auto st = s.prepare(
      "SELECT id, at, actor, action, detail FROM audit_logs WHERE detail LIKE ? OR detail LIKE ? ORDER BY id");
  // Two patterns so that company 1 does not match 12: the id must be followed by a comma or a
  // closing brace, e.g. id 7 matches "company_id": 7, and "company_id": 7}.
  st.bind(1, key + ",%").bind(2, key + "}%");
  Json out = Json::array();
  while (st.step()) {
    Json line = Json::object();
    line["id"] = st.get_int(0);
    line["at"] = st.is_null(1) ? Json(nullptr) : Json(st.get_text(1));
    line["actor"] = st.is_null(2) ? Json(nullptr) : Json(st.get_text(2));
    line["action"] = st.is_null(3) ? Json(nullptr) : Json(st.get_text(3));
    line["detail"] = st.is_null(4) ? Json(nullptr) : Json(st.get_text(4));
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

Pack build(models::Session& s, const models::Company& company, const Json& company_json,
           const fs::path& evidence_dir) {
  // A company without an id uses 0 for its queries, the manifest and the file name.
  const long long id = company.id.value_or(0);
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("company.json", pretty(company_json));

  Json bases = Json::array();
  if (company.legal_basis_json) {
    // A stored basis that fails to parse or is not an object leaves the array empty.
    const Json stored = json::loads(*company.legal_basis_json, Json());
    if (stored.is_object()) bases.push_back(stored);
  }
  members.emplace_back("legal_basis.json", pretty(bases));

  for (const auto& r : models::select<models::SendResult>(s, "WHERE company_id = ? ORDER BY id", {id})) {
    const std::string base = "send_results/" + std::to_string(*r.id);
    members.emplace_back(base + ".json", pretty(records::send_result_dict(r)));
    members.emplace_back(base + "/message.txt",
                         "件名: " + r.subject.value_or("") + "\n宛先: " + r.destination.value_or("") + "\n\n" +
                             r.body.value_or("") + "\n");
    // Evidence files are taken as they are on disk now, named by file name only under the send
    // result's id.
    for (auto& [name, bytes] : form_files(r.evidence_dir.value_or(""), evidence_dir))
      members.emplace_back("forms/" + std::to_string(*r.id) + "/" + name, std::move(bytes));
  }
  members.emplace_back("audit.json", pretty(audit_lines(s, id)));

  Json files = Json::array();
  for (const auto& [name, bytes] : members) {
    Json f = Json::object();
    f["path"] = name;
    f["sha256"] = hash::sha256_hex(bytes);
    f["size"] = bytes.size();
    files.push_back(std::move(f));
  }
  Json manifest = Json::object();
  manifest["format"] = "voramo-evidence-pack/1";
  manifest["company_id"] = id;
  manifest["company_name"] = company.name;
  manifest["created_at"] = clock::iso_utc(clock::db_time(clock::utcnow()));
  manifest["files"] = std::move(files);
  const std::string manifest_text = pretty(manifest);

  // Inserted after the listing is built, so the manifest never lists itself and is the archive's
  // first member.
  members.insert(members.begin(), std::make_pair(std::string(MANIFEST_NAME), manifest_text));
  Pack pack;
  pack.zip = zip::build(members);
  pack.manifest_sha256 = hash::sha256_hex(manifest_text);
  pack.file_name = "evidence-company-" + std::to_string(id) + ".zip";
  return pack;
}

}  // namespace voramo::evidence_pack
