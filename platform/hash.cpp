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

}  // namespace voramo::hash
