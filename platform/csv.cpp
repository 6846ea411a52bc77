#include "platform/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace voramo::csv {

namespace {

class FileSource : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path.string());
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~FileSource() override { ::close(fd_); }
  size_t read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
  }

 private:
  int fd_ = -1;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Positions of the bytes that matter to CSV (comma, quote, CR, LF), found sixty-four bytes at
// a time and handed out one by one: most bytes of a record are never looked at singly.
class Specials {
 public:
  Specials(const char* b, size_t n) : b_(b), n_(n) {}
  // First special byte at or after i; n when there is none.
  size_t next(size_t i) {
    while (i < n_) {
      const size_t blk = i & ~size_t{63};
      if (blk != base_) {
        base_ = blk;
        bits_ = mask(blk);
      }
      const uint64_t m = bits_ & (~uint64_t{0} << (i & 63));
      if (m) return blk + static_cast<size_t>(__builtin_ctzll(m));
      i = blk + 64;
    }
    return n_;
  }
  // First comma, CR or LF at or after i (quotes skipped as ordinary bytes).
  size_t next_delim(size_t i) {
    size_t e = next(i);
    while (e < n_ && b_[e] == '"') e = next(e + 1);
    return e;
  }
  // First quote at or after i.
  size_t next_quote(size_t i) {
    size_t e = next(i);
    while (e < n_ && b_[e] != '"') e = next(e + 1);
    return e;
  }

 private:
  static bool special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }
  uint64_t mask(size_t blk) const {
    uint64_t m = 0;
#ifdef __SSE2__
    if (blk + 64 <= n_) {
      const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                    lf = _mm_set1_epi8('\n');
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + blk + 16 * k));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
      }
      return m;
    }
#endif
    const size_t end = std::min(n_, blk + 64);
    for (size_t i = blk; i < end; ++i)
      if (special(b_[i])) m |= uint64_t{1} << (i - blk);
    return m;
  }

  const char* b_;
  size_t n_;
  size_t base_ = ~size_t{0};
  uint64_t bits_ = 0;
};

// Unquotes rec[begin, end), which starts with the opening quote, in place; returns the new end.
size_t unquote(char* rec, size_t begin, size_t end) {
  size_t w = begin;
  size_t r = begin + 1;
  bool quoted = true;
  while (r < end) {
    const char c = rec[r];
    if (quoted && c == '"') {
      if (r + 1 < end && rec[r + 1] == '"') {
        rec[w++] = '"';
        r += 2;
      } else {
        quoted = false;
        ++r;
      }
    } else {
      rec[w++] = c;
      ++r;
    }
  }
  return w;
}

}  // namespace

std::unique_ptr<Source> file_source(const std::filesystem::path& path) { return std::make_unique<FileSource>(path); }
std::unique_ptr<Source> memory_source(std::string_view bytes) { return std::make_unique<MemorySource>(bytes); }

Reader::Reader(std::unique_ptr<Source> source, ReaderOptions options)
    : source_(std::move(source)), options_(options) {
  buf_.resize(std::max<size_t>(options_.buffer_size, 64));
}

Reader::~Reader() = default;

bool Reader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  const size_t got = source_->read(buf_.data() + end_, buf_.size() - end_);
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += got;
  return true;
}

// Finds the extent of the record at pos_ and its fields without changing the buffer, so that
// a record cut by the end of the buffer can be parsed again once more bytes are in.
Reader::Parse Reader::parse(bool literal_quotes) {
  spans_.clear();
  const char* b = buf_.data() + pos_;
  const size_t n = end_ - pos_;
  const bool at_end = eof_;
  if (n == 0) return at_end ? Parse::kEnd : Parse::kNeedMore;
  if (b[0] == '\n') {
    consumed_ = 1;
    return Parse::kRecord;
  }
  if (b[0] == '\r') {
    if (n < 2 && !at_end) return Parse::kNeedMore;
    consumed_ = (n >= 2 && b[1] == '\n') ? 2 : 1;
    return Parse::kRecord;
  }
  Specials sp(b, n);
  size_t i = 0;
  for (;;) {
    if (!literal_quotes && i < n && b[i] == '"') {
      bool complex = false;
      size_t j = i + 1;
      size_t close = 0;
      bool open_to_end = false;
      for (;;) {
        const size_t k = sp.next_quote(j);
        if (k >= n) {
          if (!at_end) return Parse::kNeedMore;
          open_to_end = true;
          break;
        }
        if (k + 1 < n && b[k + 1] == '"') {
          complex = true;
          j = k + 2;
          continue;
        }
        if (k + 1 == n && !at_end) return Parse::kNeedMore;
        close = k;
        break;
      }
      if (open_to_end) {
        spans_.push_back({i, n, true});
        consumed_ = n;
        return Parse::kRecord;
      }
      const size_t e = sp.next_delim(close + 1);
      if (e == n && !at_end) return Parse::kNeedMore;
      if (e > close + 1) complex = true;
      if (complex)
        spans_.push_back({i, e, true});
      else
        spans_.push_back({i + 1, close, false});
      i = e;
    } else {
      const size_t e = sp.next_delim(i);
      if (e == n && !at_end) return Parse::kNeedMore;
      spans_.push_back({i, e, false});
      i = e;
    }
    if (i == n) {
      consumed_ = n;
      return Parse::kRecord;
    }
    if (b[i] == ',') {
      ++i;
      continue;
    }
    if (b[i] == '\n') {
      consumed_ = i + 1;
      return Parse::kRecord;
    }
    if (i + 1 == n && !at_end) return Parse::kNeedMore;
    consumed_ = (i + 1 < n && b[i + 1] == '\n') ? i + 2 : i + 1;
    return Parse::kRecord;
  }
}

bool Reader::next(std::vector<std::string_view>& fields) {
  fields.clear();
  Parse p;
  for (;;) {
    p = parse(false);
    if (p != Parse::kNeedMore) break;
    if (end_ - pos_ >= options_.max_record_bytes) {
      p = parse(true);
      if (p == Parse::kNeedMore) {
        // One line longer than the bound: cut it here.
        const bool saved = eof_;
        eof_ = true;
        p = parse(true);
        eof_ = saved;
      }
      break;
    }
    fill();
  }
  if (p == Parse::kEnd) return false;
  char* rec = buf_.data() + pos_;
  for (const FieldSpan& s : spans_) {
    const size_t e = s.complex ? unquote(rec, s.begin, s.end) : s.end;
    fields.emplace_back(rec + s.begin, e - s.begin);
  }
  pos_ += consumed_;
  return true;
}

std::vector<std::vector<std::string>> parse_all(std::string_view text) {
  ReaderOptions o;
  o.buffer_size = std::max<size_t>(text.size() + 1, 4096);
  o.max_record_bytes = std::numeric_limits<size_t>::max();
  Reader reader(memory_source(text), o);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string_view> fields;
  while (reader.next(fields)) out.emplace_back(fields.begin(), fields.end());
  return out;
}

void append_cell(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_row(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    append_cell(out, cells[i]);
  }
  out.append("\r\n");
}

}  // namespace voramo::csv
