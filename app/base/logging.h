// Named loggers under "voramo", one rotating app.log plus the console, secrets masked (secrets.h).
#pragma once
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/text.h"

namespace voramo::logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr long long MAX_BYTES = 2'000'000;
inline constexpr int BACKUP_COUNT = 5;

// The file handler: appends whole lines and rolls over before a line would bring the file to
// MAX_BYTES, keeping BACKUP_COUNT older files (.1 newest). Not thread-safe on its own.
class RotatingFile {
 public:
  explicit RotatingFile(std::filesystem::path path);
  void write(const std::string& line);

 private:
  void open();
  void rollover();
  std::filesystem::path path_;
  std::ofstream out_;
  long long size_ = 0;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message, std::string_view trace = {}) const;
  void debug(std::string_view m) const { log(Level::DEBUG, m); }
  void info(std::string_view m) const { log(Level::INFO, m); }
  void warning(std::string_view m) const { log(Level::WARNING, m); }
  void error(std::string_view m) const { log(Level::ERROR, m); }
  // An error with what the exception says on the following lines.
  void exception(std::string_view m, const std::exception& e) const;

  // printf-like: "%s" takes the arguments in order.
  template <class... A>
  void info(std::string_view pattern, const A&... a) const {
    log(Level::INFO, text::format(pattern, a...));
  }
  template <class... A>
  void warning(std::string_view pattern, const A&... a) const {
    log(Level::WARNING, text::format(pattern, a...));
  }
  template <class... A>
  void error(std::string_view pattern, const A&... a) const {
    log(Level::ERROR, text::format(pattern, a...));
  }

 private:
  std::string name_;
};

// "voramo." + name, or name itself when it begins with "voramo"; no name gives the root.
const Logger& get_logger(std::string_view name = {});
// Sets up the handlers once per process (level info unless given); later calls change nothing.
void setup_logging(Level level = Level::INFO);


// Forgets the handlers so the next log line sets them up again (tests moving LOG_DIR).
void reset_for_tests();

}  // namespace voramo::logging
