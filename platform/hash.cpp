#include "platform/hash.h"

#include <glib.h>

namespace voramo::hash {

std::string sha256_hex(std::string_view data) {
  // GLib is linked already (credential store, MIME); its checksum is the standard SHA-256.
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(hex ? hex : "");
  g_free(hex);
  return out;
}

Sha256::Sha256() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
Sha256::~Sha256() { g_checksum_free(static_cast<GChecksum*>(checksum_)); }

void Sha256::update(std::string_view data) {
  g_checksum_update(static_cast<GChecksum*>(checksum_), reinterpret_cast<const guchar*>(data.data()),
                    static_cast<gssize>(data.size()));
}

std::string Sha256::hex() const {
  // A copy, so that more data may still be added to this one.
  GChecksum* copy = g_checksum_copy(static_cast<GChecksum*>(checksum_));
  std::string out = g_checksum_get_string(copy);
  g_checksum_free(copy);
  return out;
}

}  // namespace voramo::hash
