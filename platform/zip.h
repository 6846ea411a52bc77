// ZIP archives over libzip: reading an archive held in memory or in a file, and building one (tests,
// benchmarks). Member names are raw bytes as stored (CP932 names without the UTF-8 flag would
// otherwise be mangled).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voramo::zip {

// A damaged or unreadable archive, or a failed extraction; what() is libzip's own wording.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Archive {
 public:
  // Opens bytes the caller keeps alive for the archive's lifetime. Throws Error.
  static Archive open_memory(std::string_view bytes);
  // Opens an archive file, read from disk as members are read (never held whole). Throws Error.
  static Archive open_file(const std::filesystem::path& path);
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  // Member names in archive order.
  std::vector<std::string> names() const;
  // A member's content; the whole member in memory.
  std::string read(size_t index) const;
  // Streams a member into a file (created or truncated). Throws Error or std::system_error.
  void extract(size_t index, const std::filesystem::path& to) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An archive (deflated members) holding the given names and contents, in order.
std::string build(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace voramo::zip
