#include "app/base/storage_errors.h"

#include "platform/sqlite.h"

namespace voramo {

std::optional<StorageFailure> storage_failure(const std::exception& e) {
  const auto* db = dynamic_cast<const sqlite::Error*>(&e);
  if (!db) return std::nullopt;
  switch (db->code() & 0xFF) {
    case SQLITE_FULL:
      return StorageFailure{507, DISK_FULL_TEXT};
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return StorageFailure{503, STORAGE_READONLY_TEXT};
    default:
      return std::nullopt;
  }
}

}  // namespace voramo
