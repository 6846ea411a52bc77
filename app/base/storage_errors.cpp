/*
 * Turns a storage exception into the refusal the user sees. A PostgreSQL error yields one only for
 * a lost connection or SQLSTATE 53100, and a SQLite error only for a full, read-only, failing or
 * unopenable database.
 */
#include "app/base/storage_errors.h"

#include "platform/pg.h"
#include "platform/sqlite.h"

namespace voramo {

std::optional<StorageFailure> storage_failure(const std::exception& e) {
  if (const auto* team = dynamic_cast<const pg::Error*>(&e)) {
    if (team->connection_lost())
      return StorageFailure{503, TEAM_DATABASE_UNREACHABLE_TEXT, TEAM_DATABASE_UNREACHABLE_CODE};
    // Class 53: the server is out of disk space or memory.
    if (team->sqlstate() == "53100") return StorageFailure{507, DISK_FULL_TEXT};
    return std::nullopt;
  }
  const auto* db = dynamic_cast<const sqlite::Error*>(&e);
  if (!db) return std::nullopt;
  // Masking keeps the primary result code, so every extended I/O error code falls under
  // SQLITE_IOERR.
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
