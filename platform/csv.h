// CSV on raw bytes: a streaming reader (comma separator, double quotes, doubled quotes inside,
// records ending at LF, CR LF or CR) and a writer that quotes only where needed and ends every
// row with CR LF. The reader never decodes: it works for UTF-8 and for Shift_JIS alike, because
// no Shift_JIS trail byte is a comma, a quote, CR or LF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::csv {

// Where a reader takes its bytes from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 at the end. Throws std::system_error on a read failure.
  virtual size_t read(char* buf, size_t n) = 0;

  // Sources with a known size (files, bytes in memory) can also be read at any offset, from
  // two threads at once, and be moved to where read() goes on; the others have no size and
  // throw std::logic_error from both.
  virtual std::optional<uint64_t> size() const { return std::nullopt; }
  virtual size_t read_at(uint64_t offset, char* buf, size_t n) const;
  virtual void seek(uint64_t offset);
};

// A file read in order; throws std::system_error when it cannot be opened.
std::unique_ptr<Source> file_source(const std::filesystem::path& path);
// Bytes held by the caller, who keeps them alive while the reader runs.
std::unique_ptr<Source> memory_source(std::string_view bytes);

struct ReaderOptions {
  size_t buffer_size = 1 << 20;
  // A record longer than this (a quote opened and never closed in a large file) is read again
  // with quotes taken literally up to its first line end, so memory stays bounded.
  size_t max_record_bytes = 16 << 20;
  // Records whose quotes are all regular (opening at a field's start, closing before a
  // separator or a doubled quote) are split from an index of separators built sixty-four
  // bytes at a time; every other record goes through the byte-wise parser. Both give the same
  // records; turning the index off leaves only the byte-wise parser (for comparisons).
  bool use_index = true;
  // pass_over() reads thirty-two bytes at a time where the processor can (AVX2); false keeps
  // it to sixteen (for comparisons).
  bool wide_vectors = true;
  // pass_over() on a source with a size scans two pieces of this many bytes at once, the
  // second on a helper thread from its first line end; the second piece counts only when the
  // first ends its last record exactly there (so that line end was outside quotes). 0 scans
  // in one thread. The last bytes of the input are always scanned in one thread.
  size_t parallel_piece = 512 << 10;
};

// Reads one record at a time. Python's csv module is the reference for odd input: an empty
// line is a record with no fields, text after a closing quote is kept, a quote inside an
// unquoted field is literal, a quote still open at the end runs to the end of the input.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Source> source, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next record; its fields stay valid until the next call. False at the end.
  bool next(std::vector<std::string_view>& fields);

  // Shown a record's bytes as written (quoted fields still quoted, perhaps with its line end)
  // before it is split; false passes the record over unsplit.
  using KeepFn = std::function<bool(std::string_view raw)>;
  // Like next(), but a record `keep` refuses comes back with no fields and skipped() true: a
  // cheap test on the raw bytes spares splitting records that cannot match.
  bool next(std::vector<std::string_view>& fields, const KeepFn& keep);
  // Whether the record last returned was passed over by `keep`.
  bool skipped() const { return skipped_; }

  // From now on next() passes over (as `keep` would) every record whose bytes as written hold
  // none of `needles` (none of which may hold a quote, CR or LF). The bytes are searched a
  // window at a time, not record by record: a scan for a rare text runs at memory speed.
  void keep_only_containing(std::vector<std::string> needles);
  // Passes over, unsplit and without handing them out one by one, up to `max` records from
  // here that hold none of the needles of keep_only_containing; returns how many (0 without
  // needles). Stops early before a record that holds one, that has an irregular quote, that
  // is longer than the 16 KiB searched at once or that ends the input without a line end:
  // next() reads those.
  // Records are counted exactly as next() would return them. On a file, long runs are
  // counted on two threads (see ReaderOptions::parallel_piece); the reader itself is still
  // used from one thread at a time.
  size_t pass_over(size_t max);

 private:
  struct FieldSpan {
    size_t begin, end;  // offsets from the record start
    bool complex;       // has doubled quotes or text after the closing quote: unquote in place
  };
  enum class Parse { kRecord, kNeedMore, kEnd };
  Parse parse(bool literal_quotes);
  bool fill();  // false when the source is exhausted and nothing was added
  bool next(std::vector<std::string_view>& fields, const KeepFn* keep);
  // The next record from the separator index; false (nothing consumed) when the record is not
  // wholly inside the indexed bytes or has an irregular quote.
  bool next_indexed(std::vector<std::string_view>& fields, const KeepFn* keep);
  void build_index();
  struct Scanner;  // the vector code pass_over runs: sixteen or thirty-two bytes at a time
  struct Piece;
  // One slice of pass_over from pos, a record start, in b[pos, to): the needles searched
  // (`searched` and `found` remember where, as hit_searched_ and hit_found_ do), then up to
  // `max` records counted; pos moves past them. Returns how many.
  static size_t pass_slice(const char* b, size_t& pos, size_t to, bool to_eof, const std::vector<std::string>& needles,
                           size_t max, const Scanner& scan, size_t& searched, size_t& found);
  static Piece scan_piece(const Source& source, uint64_t begin, size_t length, bool at_record_start,
                          const std::vector<std::string>& needles, size_t max, const Scanner& scan,
                          std::vector<char>& bytes);
  // Passes over up to `max` records in pieces scanned two at a time (see parallel_piece);
  // afterwards the source is read on from the first record not passed over.
  size_t pass_in_pieces(size_t max, const Scanner& scan);

  std::unique_ptr<Source> source_;
  ReaderOptions options_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
  uint64_t taken_ = 0;        // bytes taken from the source: buf_[end_] is at this offset
  bool eof_ = false;
  size_t consumed_ = 0;  // record length found by the last parse
  std::vector<FieldSpan> spans_;

  // The index of buf_[index_base_, index_end_): one bit per byte for the commas, CRs and LFs
  // outside quotes (a word per 64 bytes), and the offsets of the CRs and LFs outside quotes
  // (the record ends), ends_[ends_at_] the first one not yet used. Built from a record start,
  // so the quote state there is known; it stops before the first irregular quote.
  std::vector<uint64_t> sepmask_;
  std::vector<uint32_t> ends_;  // offsets from index_base_
  size_t ends_at_ = 0;
  size_t index_base_ = 0;
  std::vector<uint32_t> doubled_;  // offsets of the first quote of each doubled pair
  size_t doubled_at_ = 0;
  size_t index_end_ = 0;
  bool index_valid_ = false;
  bool index_at_eof_ = false;  // the index reaches the end of the input outside quotes
  bool skipped_ = false;

  std::vector<std::string> needles_;
  std::vector<uint32_t> hits_;  // offsets from index_base_ where a needle starts, ascending
  size_t hits_at_ = 0;          // the first hit not before the current record
  // Whether a needle starts in the indexed bytes [begin, end) (offsets from index_base_).
  bool hit_between(size_t begin, size_t end);

  // pass_over's search, in offsets of buf_ (reset when the bytes move): no needle starts in
  // [pos_, hit_searched_) but at hit_found_.
  static constexpr size_t kNoHit = ~size_t{0};
  size_t hit_searched_ = 0;
  size_t hit_found_ = kNoHit;

  // pass_in_pieces's state: the two pieces' bytes, what the last rounds showed, and the
  // helper thread (started at its first use; declared last, so it is gone before the rest).
  std::vector<char> piece_bytes_[2];
  double bytes_per_record_ = 0;  // seen in the pieces so far; 0 before the first
  uint64_t serial_until_ = 0;    // no pieces before this offset of the source
  uint64_t backoff_ = 0;         // how far serial_until_ was put after the last poor round
  size_t piece_ = 0;             // the next round's piece length; 0: the smallest
  class Helper;
  std::unique_ptr<Helper> helper_;
};

// Reads a whole text (an upload) into records of owned strings.
std::vector<std::vector<std::string>> parse_all(std::string_view text);

// A cell as written: in double quotes (inner quotes doubled) only when it holds a comma, a
// double quote, CR or LF.
void append_cell(std::string& out, std::string_view cell);
// A row of cells, comma-separated, ending with CR LF.
void append_row(std::string& out, const std::vector<std::string>& cells);

}  // namespace voramo::csv
