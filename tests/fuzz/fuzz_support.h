// Shared pieces of the fuzz targets: splitting one input into several values, and a failed
// expectation that stops the run where libFuzzer can keep the input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_EXPECT(cond)                                                              \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// Cuts the input at NUL bytes: part(0) is before the first NUL, and so on; absent parts are empty.
class Parts {
 public:
  Parts(const uint8_t* data, size_t size) : all_(reinterpret_cast<const char*>(data), size) {}
  std::string_view all() const { return all_; }
  std::string part(size_t n) const {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t nul = all_.find('\0', from);
      if (nul == std::string_view::npos) return {};
      from = nul + 1;
    }
    const size_t end = all_.find('\0', from);
    return std::string(all_.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
  }

 private:
  std::string_view all_;
};

// A temporary directory of this process, also its HOME and data home, so whatever the code under
// test writes (logs, caches) stays there; removed at exit.
inline const std::filesystem::path& private_home() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voramo-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
    ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
    for (const char* key : {"KELVARO_DATA_DIR", "KELVARO_LOG_DIR", "KELVARO_EVIDENCE_DIR"}) ::setenv(key, tmpl.c_str(), 1);
    ::setenv("KELVARO_ENV_FILE", (tmpl + "/.env").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_home(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace fuzz
