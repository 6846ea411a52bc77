#include "app/base/instance_lock.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/base/config.h"
#include "platform/guarded.h"
#include "platform/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace voramo::instance_lock {

namespace {

long long own_pid() {
#if defined(_WIN32)
  return static_cast<long long>(::GetCurrentProcessId());
#else
  return static_cast<long long>(::getpid());
#endif
}

// The trimmed content as a decimal number; empty, garbage or unreadable content gives 0.
long long read_pid(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::ostringstream ss;
  ss << in.rdbuf();
  long long pid = 0;
  return text::parse_int(ss.str(), pid) ? pid : 0;
}

bool held_by_other(const fs::path& file) {
  const long long pid = read_pid(file);
  return pid != 0 && pid != own_pid() && process_alive(pid);
}

// The plain check-then-write, for when the file cannot carry an advisory lock.
bool acquire_unlocked(const fs::path& file) {
  if (held_by_other(file)) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << own_pid();
  return true;
}

struct Held {
  fs::path file;  // the lock this process holds, empty when none
  int fd = -1;    // keeps the advisory lock for the life of the process (not on Windows)
};
Guarded<Held> g_held;

#if !defined(_WIN32)
// Checking and writing the file happen under an exclusive advisory lock on it, so two
// launches at the same instant cannot both win; the kernel drops the advisory lock when
// a process dies, and the pid rules below decide everything else.
bool acquire_held(Held& h, const fs::path& file) {
  if (h.fd >= 0 || !h.file.empty()) return h.file == file;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return false;  // a live instance holds it right now
      if (!acquire_unlocked(file)) return false;  // no advisory locks on this file system
      h.file = file;
      return true;
    }
    if (fd < 0) {
      if (!acquire_unlocked(file)) return false;
      h.file = file;
      return true;
    }
    // The holder may have deleted the file between our open and flock: lock the current one.
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0 || ::stat(file.c_str(), &by_path) != 0 || by_fd.st_ino != by_path.st_ino ||
        by_fd.st_dev != by_path.st_dev) {
      ::close(fd);
      continue;
    }
    if (held_by_other(file)) {
      ::close(fd);
      return false;
    }
    const std::string text = std::to_string(own_pid());
    // A write error is ignored: the advisory lock still keeps other launches out.
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
    h.fd = fd;
    h.file = file;
    return true;
  }
  return false;
}
#endif

}  // namespace

fs::path lock_file() { return config::dirs().base_dir / "data" / "app.lock"; }

bool held(const fs::path& file) { return held_by_other(file); }

bool process_alive(long long pid) {
  if (pid <= 0) return false;
#if defined(_WIN32)
  // Never a signal here: on Windows the null signal ends the process.
  HANDLE h = ::OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == 259 /* STILL_ACTIVE */;
  ::CloseHandle(h);
  return alive;
#else
  if (pid > static_cast<long long>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
#endif
}

#if defined(_WIN32)
bool acquire(const fs::path& file) {
  return g_held.with_lock([&](Held& h) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!acquire_unlocked(file)) return false;
    h.file = file;
    return true;
  });
}

void release() {
  g_held.with_lock([](Held& h) {
    if (h.file.empty()) return;
    std::error_code ec;
    if (fs::exists(h.file, ec) && read_pid(h.file) == own_pid()) fs::remove(h.file, ec);
    h.file.clear();
  });
}
#else
bool acquire(const fs::path& file) {
  return g_held.with_lock([&](Held& h) { return acquire_held(h, file); });
}

void release() {
  g_held.with_lock([](Held& h) {
    if (!h.file.empty()) {
      std::error_code ec;
      if (fs::exists(h.file, ec) && read_pid(h.file) == own_pid()) fs::remove(h.file, ec);
    }
    // Deleting before unlocking: a launch waiting on the old file sees it is gone and retries.
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
    h.file.clear();
  });
}
#endif

}  // namespace voramo::instance_lock
