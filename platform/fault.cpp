/*
 * Test-build hooks, compiled in only with VORAMO_FAULT_POINTS, that end the process at a named
 * point or make SQLite's storage act as if the disk became read-only. point kills the process when
 * its name equals the VORAMO_FAULT environment variable. install_storage_faults registers a copy
 * of the default SQLite VFS as the new default, opening files through ShimFile. While the file
 * named by VORAMO_FAULT_READONLY exists, writes, truncates, syncs and deletes fail, and read-write
 * opens are downgraded to read-only. Without the macro, both functions do nothing.
 */
#include "platform/fault.h"

#ifdef VORAMO_FAULT_POINTS
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#endif

namespace voramo::fault {

void point([[maybe_unused]] const char* name) {
#ifdef VORAMO_FAULT_POINTS
  // VORAMO_FAULT is read once, on the first call, so setting it later has no effect. SIGKILL
  // cannot be caught, so no handler or destructor runs, as in a crash.
  static const char* wanted = std::getenv("VORAMO_FAULT");
  if (wanted && std::strcmp(wanted, name) == 0) ::kill(::getpid(), SIGKILL);
#endif
}

#ifdef VORAMO_FAULT_POINTS
namespace {

// g_base is the wrapped VFS and also marks the install as done. g_vfs is the copy registered in
// its place.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
std::string g_trigger;

// One stat per write: the tests' databases are small and this build is never shipped.
bool read_only_now() { return ::access(g_trigger.c_str(), F_OK) == 0; }

// Our file, followed in the same allocation by the usual VFS's file.
struct ShimFile {
  // base comes first so the sqlite3_file pointer SQLite passes can be cast to ShimFile. real
  // points to the wrapped VFS's file, stored right after this struct.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (read_only_now()) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (read_only_now()) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (read_only_now()) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

// Version 3 includes the shared-memory and fetch entries. Every entry forwards to the real file
// except the write, truncate and sync checks.
const sqlite3_io_methods g_methods = {
    3,           x_close,  x_read,      x_write,       x_truncate,    x_sync,       x_file_size,
    x_lock,      x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock,  x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<ShimFile*>(file);
  // f + 1 is where the wrapped VFS's file starts inside the block SQLite allocates, sized by
  // szOsFile.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // As the unix VFS does on EROFS: try again for reading only (a missing file stays missing).
  if (read_only_now() && (flags & SQLITE_OPEN_READWRITE))
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  // The possibly downgraded flags are used, so a database opened while the trigger exists stays
  // read-only for that connection.
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  // When the wrapped open leaves no methods, the shim reports none either, so SQLite does not
  // close a file that never opened.
  f->base.pMethods = f->real->pMethods ? &g_methods : nullptr;
  return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (read_only_now()) return SQLITE_IOERR_DELETE;
  return g_base->xDelete(g_base, name, sync_dir);
}

}  // namespace
#endif

void install_storage_faults() {
#ifdef VORAMO_FAULT_POINTS
  const char* trigger = std::getenv("VORAMO_FAULT_READONLY");
  // Installs at most once, and only when the variable is non-empty. A base VFS older than version
  // 2 is left unwrapped.
  if (!trigger || !*trigger || g_base) return;
  g_base = sqlite3_vfs_find(nullptr);
  if (!g_base || g_base->iVersion < 2) return;
  g_trigger = trigger;
  // The copy keeps every base entry, such as randomness, time and access checks, apart from the
  // ones replaced below.
  g_vfs = *g_base;
  g_vfs.zName = "voramo-fault";
  g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  // The 1 makes this VFS the default, so connections opened afterwards without a named VFS go
  // through the shim.
  sqlite3_vfs_register(&g_vfs, 1);
#endif
}

}  // namespace voramo::fault
