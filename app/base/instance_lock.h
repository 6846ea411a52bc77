// Single-instance lock: BASE_DIR/data/app.lock holds the running instance's process id.
#pragma once
#include <filesystem>

namespace voramo::instance_lock {

// BASE_DIR/data/app.lock, whatever KELVARO_DATA_DIR says.
std::filesystem::path lock_file();

// True when this process may run; it then holds the lock until release().
// A file naming no process, this process or a process that is gone is taken over.
bool acquire(const std::filesystem::path& file = lock_file());
// Whether another live process holds the lock (the window, the server, or a writing command).
bool held(const std::filesystem::path& file = lock_file());
// Deletes the lock file only when it still names this process.
void release();

// Whether a process with that id runs (one of another user counts as running).
bool process_alive(long long pid);

}  // namespace voramo::instance_lock
