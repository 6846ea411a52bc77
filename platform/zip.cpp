/*
 * Reads zip archives from memory or from a file and builds new ones in memory, on top of libzip.
 * Archive hides a zip_t behind Impl, which discards it on destruction. names() lists the entries
 * in index order, and read and extract stream one entry by that index in 64 KiB chunks. libzip
 * failures become Error with libzip's message; file system failures become std::system_error.
 */
#include "platform/zip.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace voramo::zip {

namespace {

std::string error_text(zip_error_t* e) { return zip_error_strerror(e); }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct StdioCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

struct Archive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    // zip_discard closes without writing anything back, which suits an archive opened read-only.
    if (za) zip_discard(za);
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

Archive Archive::open_memory(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // freep 0 hands libzip the caller's bytes without taking ownership, so they must stay alive as
  // long as the Archive does.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string msg = error_text(&err);
    zip_error_fini(&err);
    throw Error(msg);
  }
  // ZIP_CHECKCONS adds consistency checks on the archive's directory. When opening fails the
  // source is still ours to free.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    zip_source_free(src);
    std::string msg = error_text(&err);
    zip_error_fini(&err);
    throw Error(msg);
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return Archive(std::move(impl));
}

Archive Archive::open_file(const std::filesystem::path& path) {
  int code = 0;
  // Failure reports only an error code, which is wrapped in a zip_error_t to get its text.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = error_text(&err);
    zip_error_fini(&err);
    throw Error(msg);
  }
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return Archive(std::move(impl));
}

// The position in the result is the index read and extract take. ZIP_FL_ENC_RAW gives the names as
// stored, with no conversion, and a null name becomes "" so the positions stay aligned.
std::vector<std::string> Archive::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    out.emplace_back(name ? name : "");
  }
  return out;
}

namespace {

template <class Sink>
void stream_member(zip_t* za, size_t index, Sink&& sink) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) throw Error(zip_strerror(za));
  // 64 KiB on the stack for each call.
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
    if (got < 0) throw Error(zip_file_strerror(f.get()));
    if (got == 0) break;
    sink(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::string Archive::read(size_t index) const {
  std::string out;
  stream_member(impl_->za, index, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

void Archive::extract(size_t index, const std::filesystem::path& to) const {
  std::unique_ptr<FILE, StdioCloser> out(std::fopen(to.c_str(), "wb"));
  // "wb" creates the file or truncates an existing one.
  if (!out) throw std::system_error(errno, std::generic_category(), to.string());
  stream_member(impl_->za, index, [&](const char* p, size_t n) {
    if (std::fwrite(p, 1, n, out.get()) != n) throw std::system_error(errno, std::generic_category(), to.string());
  });
  // Released so the closer does not close the file a second time; fclose is checked because
  // buffered write errors can surface only on close.
  FILE* f = out.release();
  if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), to.string());
}

// Writes the archive into a growable memory source. zip_source_keep adds a reference so that the
// source outlives zip_close, which writes the bytes. Members' data is not copied, which holds
// because `members` lives until zip_close. A repeated name makes zip_file_add fail, and build
// throws Error.
std::string build(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw Error(error_text(&err));
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw Error(error_text(&err));
  }
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW) < 0) {
      if (s) zip_source_free(s);
      std::string msg = zip_strerror(za);
      zip_discard(za);
      zip_source_free(src);
      throw Error(msg);
    }
  }
  // zip_close writes every member; on failure the archive is still open and is discarded here.
  if (zip_close(za) < 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw Error(msg);
  }
  std::string out;
  // The finished bytes are read back by opening the source, seeking to the end for the size,
  // rewinding, and reading it all at once.
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    throw Error("zip_source_open");
  }
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  const zip_int64_t got = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  // A short read is an error rather than a truncated archive.
  if (got != size) throw Error("zip_source_read");
  return out;
}

}  // namespace voramo::zip
