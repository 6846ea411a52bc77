/*
 * Formats each log line as time, level, logger name and masked message, and writes it under one
 * process-wide lock to a size-rotated app.log and, when usable, to stderr. All shared state sits
 * in Root. Its handlers are set up by the first setup_logging, get_logger or log call, so a level
 * given to setup_logging only takes effect if that call comes first. Lines below the root level
 * are dropped.
 */
#include "app/base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/secrets.h"
#include "platform/guarded.h"

namespace fs = std::filesystem;

namespace voramo::logging {

namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  // Local time with milliseconds after a comma: YYYY-MM-DD hh:mm:ss,mmm.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buf;
}

struct Root {
  bool set_up = false;
  Level level = Level::INFO;
  std::unique_ptr<RotatingFile> file;
  bool console = false;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
};

Guarded<Root>& root() {
  static auto* r = new Guarded<Root>();  // never destroyed: background threads may log during exit
  return *r;
}

void set_up(Root& r, Level level) {
  if (r.set_up) return;
  r.level = level;
  r.file = std::make_unique<RotatingFile>(config::dirs().log_dir / "app.log");
  const std::string no_console = config::env("KELVARO_NO_CONSOLE_LOG");
  // Console output needs file descriptor 2 to be open and KELVARO_NO_CONSOLE_LOG to be empty.
  r.console = no_console.empty() && ::fcntl(2, F_GETFD) != -1;
  r.set_up = true;
}

}  // namespace

RotatingFile::RotatingFile(fs::path path) : path_(std::move(path)) { open(); }

void RotatingFile::write(const std::string& line) {
  if (!out_) open();
  if (!out_) return;
  // The size_ > 0 test lets an oversized line go into an empty file instead of rolling over on
  // every write. For example, at 1,999,990 bytes a 20-byte line would reach 2,000,010, so the file
  // rolls over first.
  if (size_ > 0 && size_ + static_cast<long long>(line.size()) >= MAX_BYTES) rollover();
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  size_ += static_cast<long long>(line.size());
}

void RotatingFile::open() {
  out_.open(path_, std::ios::binary | std::ios::app);
  std::error_code ec;
  // The file is opened for appending, so the count starts from the existing file's size. A size
  // error counts as 0.
  size_ = out_ ? static_cast<long long>(fs::file_size(path_, ec)) : 0;
  if (ec) size_ = 0;
}

void RotatingFile::rollover() {
  out_.close();
  std::error_code ec;
  const std::string base = path_.string();
  // Drops the oldest file, shifts .4 to .5 and so on down to .1 to .2, then renames app.log to .1.
  // Failures are ignored and writing continues into a new, truncated file.
  fs::remove(base + "." + std::to_string(BACKUP_COUNT), ec);
  for (int i = BACKUP_COUNT - 1; i >= 1; --i) {
    const std::string from = base + "." + std::to_string(i);
    if (fs::exists(from, ec)) fs::rename(from, base + "." + std::to_string(i + 1), ec);
  }
  fs::rename(base, base + ".1", ec);
  out_.open(path_, std::ios::binary | std::ios::trunc);
  size_ = 0;
}

void setup_logging(Level level) {
  root().with_lock([&](Root& r) { set_up(r, level); });
}

const Logger& get_logger(std::string_view name) {
  std::string full;
  if (name.empty()) full = "voramo";
  else if (text::starts_with(name, "voramo")) full = std::string(name);
  else full = "voramo." + std::string(name);
  return root().with_lock([&](Root& r) -> const Logger& {
    set_up(r, Level::INFO);
    // Each logger sits behind a unique_ptr in a map that is never erased, so the returned
    // reference stays valid for the rest of the process.
    auto& slot = r.loggers[full];
    if (!slot) slot = std::make_unique<Logger>(full);
    return *slot;
  });
}

void Logger::log(Level level, std::string_view message, std::string_view trace) const {
  std::string body;
  try {
    // Masking runs before the lock is taken. Any exception it throws replaces the whole body with
    // a fixed message, so the line is still written.
    body = secrets::redact(message);
    if (!trace.empty()) body += "\n" + secrets::redact(trace);
  } catch (...) {
    body = "(ログ整形に失敗しました)";
  }
  const std::string line = timestamp() + " [" + level_name(level) + "] " + name_ + ": " + body + "\n";
  root().with_lock([&](Root& r) {
    set_up(r, Level::INFO);
    // Compares the enumerators' numeric values, from 10 for DEBUG to 50 for CRITICAL.
    if (static_cast<int>(level) < static_cast<int>(r.level)) return;
    if (r.file) r.file->write(line);
    if (r.console) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  });
}

void Logger::exception(std::string_view m, const std::exception& e) const {
  log(Level::ERROR, m, "Traceback: " + error_kind(e) + ": " + e.what());
}

void reset_for_tests() {
  root().with_lock([](Root& r) {
    // Loggers stay. The next set_up opens the file in the current log directory and sets the level
    // to the one it is passed.
    r.file.reset();
    r.set_up = false;
  });
}

}  // namespace voramo::logging
