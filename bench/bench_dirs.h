// Timing programs run with data, logs and evidence in a temporary folder of their own.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "app/base/config.h"

namespace voramo::bench {

class TempAppDirs {
 public:
  TempAppDirs() {
    char tmpl[] = "/tmp/voramo-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KELVARO_DATA_DIR", (root_ / "data").c_str(), 1);
    ::setenv("KELVARO_LOG_DIR", (root_ / "logs").c_str(), 1);
    ::setenv("KELVARO_EVIDENCE_DIR", (root_ / "evidence").c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
    config::load();
  }
  ~TempAppDirs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace voramo::bench
