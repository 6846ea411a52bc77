#include "platform/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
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
  std::optional<uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    return static_cast<uint64_t>(st.st_size);
  }
  size_t read_at(uint64_t offset, char* buf, size_t n) const override {
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "pread");
    }
  }
  void seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
  }

 private:
  int fd_ = -1;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(char* buf, size_t n) override {
    const size_t k = read_at(at_, buf, n);
    at_ += k;
    return k;
  }
  std::optional<uint64_t> size() const override { return bytes_.size(); }
  size_t read_at(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t k = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
  }
  void seek(uint64_t offset) override { at_ = std::min<size_t>(offset, bytes_.size()); }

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


// Bit i set for every byte i of the 64 at p that equals one of the CSV specials.
struct BlockMasks {
  uint64_t quotes = 0, seps = 0, ends = 0;  // '"'; ',', CR, LF; CR, LF
};

inline __attribute__((always_inline)) BlockMasks block_masks(const char* p) {
  BlockMasks m;
#ifdef __SSE2__
  const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                lf = _mm_set1_epi8('\n');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(v, comma), end);
    m.quotes |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << (16 * k);
    m.seps |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(sep))) << (16 * k);
    m.ends |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(end))) << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    if (c == '"') m.quotes |= uint64_t{1} << i;
    if (c == ',' || c == '\r' || c == '\n') m.seps |= uint64_t{1} << i;
    if (c == '\r' || c == '\n') m.ends |= uint64_t{1} << i;
  }
#endif
  return m;
}

// Bit i of the result is the parity of the set bits 0..i of x: 1 inside quotes.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Appends to `out` each offset in b[0, n) where `needle` starts. Sixteen bytes at a time, the
// needle's first and last bytes are compared at once; only where both match are the bytes
// between compared.
void find_all(const char* b, size_t n, std::string_view needle, std::vector<uint32_t>& out) {
  const size_t k = needle.size();
  if (k == 0 || k > n) return;
  size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle.front()), last = _mm_set1_epi8(needle.back());
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(f, first), _mm_cmpeq_epi8(l, last))));
    while (mask) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(b + at, needle.data(), k) == 0) out.push_back(static_cast<uint32_t>(at));
      mask &= mask - 1;
    }
  }
#endif
  for (; i + k <= n; ++i)
    if (b[i] == needle.front() && std::memcmp(b + i, needle.data(), k) == 0) out.push_back(static_cast<uint32_t>(i));
}

#ifdef __SSE2__
// Bit i set for every byte i of 64 that is a quote; a comma, CR or LF; a CR; a LF.
struct EndMasks {
  uint64_t quotes = 0, seps = 0, crs = 0, lfs = 0;
};

#define VORAMO_CSV_SCAN_NS narrow
#define VORAMO_CSV_WIDE 0
#include "platform/csv_scan.inc"
#undef VORAMO_CSV_SCAN_NS
#undef VORAMO_CSV_WIDE

#ifdef __x86_64__
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,pclmul,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,pclmul,popcnt")
#endif
#define VORAMO_CSV_SCAN_NS wide
#define VORAMO_CSV_WIDE 1
#include "platform/csv_scan.inc"
#undef VORAMO_CSV_SCAN_NS
#undef VORAMO_CSV_WIDE
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

bool processor_is_wide() {
#ifdef __x86_64__
  static const bool wide =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt");
  return wide;
#else
  return false;
#endif
}
#endif

// Bytes indexed in one go: a window that stays in the cache.
constexpr size_t kIndexWindow = 256 << 10;
constexpr size_t kPassSlice = 16 << 10;
}  // namespace

std::unique_ptr<Source> file_source(const std::filesystem::path& path) { return std::make_unique<FileSource>(path); }
std::unique_ptr<Source> memory_source(std::string_view bytes) { return std::make_unique<MemorySource>(bytes); }

size_t Source::read_at(uint64_t, char*, size_t) const { throw std::logic_error("csv::Source: no reads at an offset"); }
void Source::seek(uint64_t) { throw std::logic_error("csv::Source: no seek"); }

struct Reader::Scanner {
  size_t (*find_first)(const char* b, size_t n, std::string_view needle, size_t bound);
  size_t (*count_records)(const char* b, size_t n, size_t limit, bool to_eof, size_t max, size_t& used);
};

// What scan_piece found: `count` records from `start` to `end` (file offsets); `whole` when
// they reach the end of its span; not `read` when its bytes or line ends were not there.
struct Reader::Piece {
  bool read = false;
  bool whole = false;
  size_t count = 0;
  uint64_t start = 0, end = 0;
};

// Runs one job at a time on its own thread, for as long as the reader lives.
class Reader::Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // `job` must not throw.
  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || job_; });
      if (quit_) return;
      const std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool done_ = true;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

Reader::Reader(std::unique_ptr<Source> source, ReaderOptions options)
    : source_(std::move(source)), options_(options) {
  buf_.resize(std::max<size_t>(options_.buffer_size, 64));
}

Reader::~Reader() = default;

size_t Reader::pass_slice(const char* b, size_t& pos, size_t to, bool to_eof, const std::vector<std::string>& needles,
                          size_t max, const Scanner& scan, size_t& searched, size_t& found) {
  // Searched, then counted, a slice at a time: the second pass finds the bytes in the nearest
  // cache.
  const size_t n = std::min(to - pos, kPassSlice);
  const size_t window_end = pos + n;
  // The first needle from here, remembered so that stopping often (at irregular quotes) does
  // not search the same bytes again.
  size_t first = found;
  if (first == kNoHit || first < pos) {
    const size_t from = std::max(pos, searched);
    first = window_end;
    for (const auto& needle : needles) first = from + scan.find_first(b + from, to - from, needle, first - from);
    if (first < window_end) {
      found = first;
      searched = first + 1;
    } else {
      found = kNoHit;
      searched = window_end;
    }
  }
  const size_t limit = std::min(first, window_end) - pos;
  size_t used = 0;
  const size_t got = scan.count_records(b + pos, n, limit, to_eof && window_end == to, max, used);
  pos += used;
  return got;
}

// The piece's span runs from its first record start (`begin` itself when that is one, else
// just after the first LF from there) to just after the first LF from begin + length; the
// bytes are read with a slice to spare, so a span whose LF is not there is not scanned.
Reader::Piece Reader::scan_piece(const Source& source, uint64_t begin, size_t length, bool at_record_start,
                                 const std::vector<std::string>& needles, size_t max, const Scanner& scan,
                                 std::vector<char>& bytes) {
  Piece piece;
  bytes.resize(length + kPassSlice);
  size_t have = 0;
  while (have < bytes.size()) {
    const size_t got = source.read_at(begin + have, bytes.data() + have, bytes.size() - have);
    if (got == 0) return piece;  // the input is shorter than it was
    have += got;
  }
  const char* const b = bytes.data();
  size_t pos = 0;
  if (!at_record_start) {
    const void* lf = std::memchr(b, '\n', bytes.size());
    if (!lf) return piece;
    pos = static_cast<size_t>(static_cast<const char*>(lf) - b) + 1;
  }
  const void* lf = std::memchr(b + length, '\n', kPassSlice);
  if (!lf) return piece;
  const size_t to = static_cast<size_t>(static_cast<const char*>(lf) - b) + 1;
  piece.read = true;
  piece.start = begin + pos;
  size_t searched = pos, found = kNoHit;
  while (piece.count < max && pos < to) {
    const size_t got = pass_slice(b, pos, to, false, needles, max - piece.count, scan, searched, found);
    if (got == 0) break;
    piece.count += got;
  }
  piece.whole = pos == to;
  piece.end = begin + pos;
  return piece;
}

size_t Reader::pass_in_pieces(size_t max, const Scanner& scan) {
  const std::optional<uint64_t> size = source_->size();
  const size_t full = options_.parallel_piece;
  if (!size || full == 0) return 0;
  const uint64_t from = taken_ - (end_ - pos_);  // where pos_ is in the source
  if (from < serial_until_) return 0;
  uint64_t at = from;
  size_t passed = 0;
  while (passed < max) {
    // The first rounds, and the first after a poor one, are small: a search that ends soon
    // loses little to them. Pieces are also kept to what the records left would fill, and
    // pieces smaller than an eighth are not worth a second thread.
    if (piece_ == 0) piece_ = std::max<size_t>(full / 8, 64);
    size_t length = std::min(piece_, full);
    if (bytes_per_record_ > 0)
      length = static_cast<size_t>(std::min(static_cast<double>(length), 0.45 * bytes_per_record_ * static_cast<double>(max - passed)));
    if (length < std::max<size_t>(full / 8, 64) || at + 2 * length + kPassSlice > *size) break;
    if (!helper_) {
      try {
        helper_ = std::make_unique<Helper>();
      } catch (const std::system_error&) {
        options_.parallel_piece = 0;  // no thread to be had: one is enough
        break;
      }
    }
    Piece second;
    const uint64_t round = at;
    const size_t budget = max - passed;
    helper_->start([this, &second, &scan, begin = at + length, length, budget] {
      try {
        second = scan_piece(*source_, begin, length, false, needles_, budget, scan, piece_bytes_[1]);
      } catch (...) {
        second = Piece{};  // read again in order, where the failure shows
      }
    });
    Piece first;
    try {
      first = scan_piece(*source_, at, length, true, needles_, budget, scan, piece_bytes_[0]);
    } catch (...) {
      helper_->wait();
      throw;
    }
    helper_->wait();
    bool both = false;  // both pieces passed over whole: go on
    if (first.read) {
      passed += first.count;
      at = first.end;
      if (first.count > 0)
        bytes_per_record_ = static_cast<double>(first.end - first.start) / static_cast<double>(first.count);
      if (first.whole && second.read && second.start == first.end && second.count <= max - passed) {
        passed += second.count;
        at = second.end;
        both = second.whole;
      }
    }
    // Where records that stop the bulk pass (needles, irregular quotes, long records) come
    // often, most of a round is thrown away: go on in one thread for a while, longer each time.
    if (at - round < length) {
      backoff_ = std::min<uint64_t>(std::max<uint64_t>(backoff_ * 2, 2 * full), uint64_t{64} << 20);
      serial_until_ = at + backoff_;
      piece_ = 0;
      break;
    }
    backoff_ = 0;
    piece_ = std::min(2 * piece_, full);
    if (!both) break;
  }
  if (at != from) {
    source_->seek(at);
    taken_ = at;
    pos_ = end_ = 0;
    eof_ = false;
    index_valid_ = false;
    hit_searched_ = 0;
    hit_found_ = kNoHit;
  }
  return passed;
}

bool Reader::fill() {
  index_valid_ = false;  // the bytes move
  hit_searched_ = 0;
  hit_found_ = kNoHit;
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
  taken_ += got;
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

// The index runs from pos_, a record start (outside quotes), over whole 64-byte blocks (the
// last one padded). A quote is regular when, by the parity of the quotes before it, it opens
// right after a separator, a record start or a closing quote (the second of a doubled pair),
// or closes right before a separator, a quote or the end of the input. While all quotes are
// regular, parity is exactly the byte-wise parser's quote state, so the separators outside
// quotes are the record's field and record ends. The index stops at the first irregular
// quote (or a closing quote whose next byte is not read yet); records from there on are left
// to the byte-wise parser.
void Reader::build_index() {
  sepmask_.clear();
  ends_.clear();
  ends_at_ = 0;
  doubled_.clear();
  doubled_at_ = 0;
  index_base_ = pos_;
  const size_t n = std::min(end_ - pos_, kIndexWindow);
  const bool to_eof = eof_ && pos_ + n == end_;
  const char* b = buf_.data() + pos_;
  size_t stop = n;  // first byte not covered
  uint64_t inside = 0;       // all ones while the previous block ended inside quotes
  uint64_t prev_sep = 1;     // bit 0: the byte before the block is a separator or the start
  uint64_t prev_close = 0;   // bit 0: the byte before the block is a closing quote
  alignas(16) char pad[64];
  auto masks_at = [&](size_t at) {
    if (at + 64 <= n) return block_masks(b + at);
    std::memset(pad, 'x', sizeof pad);
    if (at < n) std::memcpy(pad, b + at, n - at);
    return block_masks(pad);
  };
  BlockMasks cur = masks_at(0);
  for (size_t at = 0; at < n; at += 64) {
    const BlockMasks nxt = at + 64 < n ? masks_at(at + 64) : BlockMasks{};
    const uint64_t in = prefix_xor(cur.quotes) ^ inside;
    const uint64_t opening = cur.quotes & in, closing = cur.quotes & ~in;
    const uint64_t before_sep = (cur.seps << 1) | prev_sep, before_close = (closing << 1) | prev_close;
    uint64_t after_sep = (cur.seps >> 1) | (nxt.seps << 63), after_quote = (cur.quotes >> 1) | (nxt.quotes << 63);
    const size_t left = n - at;  // bytes of this block that exist
    if (left <= 64) {
      // The byte after the last one: the end of the input counts as a separator; bytes not
      // read yet are unknown, so a closing quote there is not trusted.
      const uint64_t last = uint64_t{1} << (left - 1);
      after_sep &= last | (last - 1);
      after_quote &= last | (last - 1);
      if (to_eof) after_sep |= last;
    }
    const uint64_t bad = (opening & ~(before_sep | before_close)) | (closing & ~(after_sep | after_quote));
    uint64_t seps = cur.seps & ~in;
    uint64_t ends = cur.ends & ~in;
    uint64_t doubled = closing & after_quote;  // the first quote of a doubled pair
    if (bad) {
      const uint64_t before = (uint64_t{1} << __builtin_ctzll(bad)) - 1;
      seps &= before;
      ends &= before;
      doubled &= before;
      stop = at + static_cast<size_t>(__builtin_ctzll(bad));
    }
    sepmask_.push_back(seps);
    while (ends) {
      ends_.push_back(static_cast<uint32_t>(at + static_cast<size_t>(__builtin_ctzll(ends))));
      ends &= ends - 1;
    }
    while (doubled) {
      doubled_.push_back(static_cast<uint32_t>(at + static_cast<size_t>(__builtin_ctzll(doubled))));
      doubled &= doubled - 1;
    }
    if (bad) break;
    inside = 0 - (in >> 63);
    prev_sep = cur.seps >> 63;
    prev_close = closing >> 63;
    cur = nxt;
  }
  index_end_ = pos_ + stop;
  index_at_eof_ = to_eof && stop == n && !inside;
  index_valid_ = true;
  hits_.clear();
  hits_at_ = 0;
  if (!needles_.empty()) {
    for (const auto& needle : needles_) find_all(b, stop, needle, hits_);
    if (needles_.size() > 1) std::sort(hits_.begin(), hits_.end());
  }
}

bool Reader::hit_between(size_t begin, size_t end) {
  while (hits_at_ < hits_.size() && hits_[hits_at_] < begin) ++hits_at_;
  return hits_at_ < hits_.size() && hits_[hits_at_] < end;
}

void Reader::keep_only_containing(std::vector<std::string> needles) {
  needles_ = std::move(needles);
  index_valid_ = false;  // the next index looks for them
  hit_searched_ = 0;
  hit_found_ = kNoHit;
}

size_t Reader::pass_over(size_t max) {
#ifndef __SSE2__
  return 0;  // next() passes the records over one by one
#else
  if (needles_.empty() || !options_.use_index) return 0;
  Scanner scan{narrow::find_first, narrow::count_records};
#ifdef __x86_64__
  if (options_.wide_vectors && processor_is_wide()) scan = {wide::find_first, wide::count_records};
#endif
  size_t passed = pass_in_pieces(max, scan);
  bool moved = false;
  while (passed < max) {
    // Keep a slice's worth of bytes at hand, but never grow the buffer for it: the byte-wise
    // parser's bound on long records depends on how much is held.
    if (!eof_ && end_ - pos_ < std::min(kPassSlice, buf_.size() / 2) && !(pos_ == 0 && end_ == buf_.size())) {
      fill();
      continue;
    }
    if (pos_ == end_) break;
    const size_t got = pass_slice(buf_.data(), pos_, end_, eof_, needles_, max - passed, scan, hit_searched_, hit_found_);
    passed += got;
    if (got == 0) break;
    moved = true;
  }
  if (moved) {
    // The index, when it covers the new position, goes on from the first line end there.
    if (index_valid_ && pos_ >= index_base_ && pos_ < index_end_) {
      const auto at = static_cast<uint32_t>(pos_ - index_base_);
      ends_at_ = static_cast<size_t>(std::lower_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
      doubled_at_ = static_cast<size_t>(std::lower_bound(doubled_.begin(), doubled_.end(), at) - doubled_.begin());
    } else {
      index_valid_ = false;
    }
  }
  return passed;
#endif
}

bool Reader::next_indexed(std::vector<std::string_view>& fields, const KeepFn* keep) {
  if (pos_ == end_) return false;
  if (!index_valid_ || pos_ >= index_end_) {
    build_index();
    if (index_end_ == pos_) return false;
  }
  char* const base = buf_.data() + index_base_;
  const size_t start = pos_ - index_base_;
  const size_t n = end_ - index_base_;
  // The record ends at the first CR or LF outside quotes; without one among the indexed
  // bytes, only the end of the input ends it here.
  size_t fields_end, record_end, ends_used = 0;
  if (ends_at_ < ends_.size()) {
    fields_end = ends_[ends_at_];
    ends_used = 1;
    record_end = fields_end + 1;
    if (base[fields_end] == '\r') {
      if (fields_end + 1 == n && !eof_) return false;  // a LF may follow
      if (fields_end + 1 < n && base[fields_end + 1] == '\n') {
        ++record_end;
        ++ends_used;
      }
    }
    if (index_base_ + record_end > index_end_) return false;
  } else {
    if (!index_at_eof_) return false;
    fields_end = record_end = n;
  }
  ends_at_ += ends_used;
  pos_ = index_base_ + record_end;
  // Doubled quotes in this record (rare): those fields are unquoted byte by byte.
  bool has_doubled = false;
  while (doubled_at_ < doubled_.size() && doubled_[doubled_at_] < record_end) {
    has_doubled = true;
    ++doubled_at_;
  }
  skipped_ = (keep && !(*keep)(std::string_view(base + start, fields_end - start))) ||
             (!needles_.empty() && !hit_between(start, fields_end));
  if (skipped_) return true;
  if (fields_end == start && ends_used) return true;  // an empty line: a record of no fields

  // Fields end at the commas outside quotes, read from the separator bits.
  const uint64_t* const mask = sepmask_.data();
  const size_t blocks = sepmask_.size();
  size_t field = start;
  size_t w = start >> 6;
  uint64_t bits = mask[w] & (~uint64_t{0} << (start & 63));
  for (;;) {
    while (!bits && ++w < blocks) bits = mask[w];
    if (!bits) break;
    const size_t at = (w << 6) + static_cast<size_t>(__builtin_ctzll(bits));
    if (at >= fields_end) break;
    fields.emplace_back(base + field, at - field);
    field = at + 1;
    bits &= bits - 1;
  }
  fields.emplace_back(base + field, fields_end - field);

  for (std::string_view& f : fields) {
    if (f.empty() || f.front() != '"') continue;
    // Regular: the field ends with its closing quote; doubled quotes inside keep one each.
    char* const b = const_cast<char*>(f.data()) + 1;
    size_t len = f.size() - 2;
    if (has_doubled && std::memchr(b, '"', len)) {
      size_t w2 = 0;
      for (size_t r = 0; r < len; ++r) {
        b[w2++] = b[r];
        if (b[r] == '"') ++r;
      }
      len = w2;
    }
    f = std::string_view(b, len);
  }
  return true;
}

bool Reader::next(std::vector<std::string_view>& fields) { return next(fields, nullptr); }

bool Reader::next(std::vector<std::string_view>& fields, const KeepFn& keep) { return next(fields, &keep); }

bool Reader::next(std::vector<std::string_view>& fields, const KeepFn* keep) {
  fields.clear();
  skipped_ = false;
  if (options_.use_index) {
    if (next_indexed(fields, keep)) return true;
    fields.clear();
    index_valid_ = false;  // the byte-wise parser takes this record; index afresh after it
  }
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
  const auto holds_needle = [&] {
    const std::string_view raw(rec, consumed_);
    return std::any_of(needles_.begin(), needles_.end(), [&](const std::string& n) { return raw.find(n) != std::string_view::npos; });
  };
  if ((keep && !(*keep)(std::string_view(rec, consumed_))) || (!needles_.empty() && !holds_needle())) {
    skipped_ = true;
    pos_ += consumed_;
    return true;
  }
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
