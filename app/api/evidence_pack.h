// The evidence pack of one company, as a download.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

inline constexpr const char* MANIFEST_HEADER = "X-Evidence-Manifest-SHA256";

// GET /api/companies/{id}/evidence-pack: the ZIP, with the manifest's SHA-256 in its header.
Reply get_evidence_pack(Request& r);

}  // namespace voramo::api
