// Fault injection for the tests that prove nothing is sent twice or lost. Everything here acts
// only in a build with VORAMO_FAULT_POINTS (the test build); elsewhere each call does nothing.
#pragma once

namespace voramo::fault {

// Kills the process outright (SIGKILL, no clean-up) when the environment variable VORAMO_FAULT
// names this point.
void point(const char* name);

// When the environment variable VORAMO_FAULT_READONLY names a file: makes SQLite's default VFS
// a shim over the usual one that, from the moment that file exists, behaves like a file system
// remounted read-only (writes, truncates, syncs and deletes fail with I/O errors; files open for
// reading only), and like the usual one again once the file is gone. Call before the first
// database connection.
void install_storage_faults();

}  // namespace voramo::fault
