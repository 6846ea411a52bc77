#include "platform/mime.h"

#include <algorithm>
#include <ctime>

namespace voramo::mime {

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t MAX_LINE = 78;       // RFC 5322 recommendation, line end excluded
constexpr size_t MAX_ENCODED = 76;    // RFC 2045 limit for base64 and quoted-printable lines
constexpr size_t WORD_BYTES = 39;     // 52 base64 characters: a 64-character word fits after "Subject: "
constexpr size_t MAX_WORD = 60;       // a longer plain piece could not be folded within 78 bytes after "Subject: "

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with c (1 for stray bytes).
size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 1;
}

std::vector<std::string_view> crlf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

std::string base64_encode(std::string_view data, size_t line_length) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 + (line_length ? data.size() / line_length * 2 + 2 : 0));
  size_t col = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (line_length && ++col == line_length) {
      out += "\r\n";
      col = 0;
    }
  };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    put(B64[(v >> 18) & 63]);
    put(B64[(v >> 12) & 63]);
    put(B64[(v >> 6) & 63]);
    put(B64[v & 63]);
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    put(B64[(v >> 18) & 63]);
    put(B64[(v >> 12) & 63]);
    put(i + 1 < data.size() ? B64[(v >> 6) & 63] : '=');
    put('=');
  }
  if (line_length && col) out += "\r\n";
  return out;
}

std::string quoted_printable_encode(std::string_view crlf_text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(crlf_text.size() * 2);
  for (std::string_view line : crlf_lines(crlf_text)) {
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', HEX[c >> 4], HEX[c & 15]};
      }
      // Leave room for the "=" of a soft break unless this piece ends the line.
      const size_t limit = last ? MAX_ENCODED : MAX_ENCODED - 1;
      if (col + piece.size() > limit) {
        out += "=\r\n";
        col = 0;
      }
      out += piece;
      col += piece.size();
    }
    out += "\r\n";
  }
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string header_safe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

namespace {

// Longest piece the folding must keep on one line: a run of blanks with the word after it (a
// trailing run of blanks counts alone).
size_t longest_piece(std::string_view s) {
  size_t longest = 0, run = 0;
  bool in_word = false;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && in_word) run = 0;
    in_word = !blank;
    longest = std::max(longest, ++run);
  }
  return longest;
}

// The bytes as a "Q" encoded-word payload: letters and digits as they are, every other byte as
// =XX, so the word is safe in a phrase as well as in unstructured text.
std::string q_payload(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

size_t q_length(unsigned char c) {
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? 1 : 3;
}

std::string encoded_words(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = i;
    size_t aligned = i;  // the last character boundary at a multiple of three bytes from i
    while (end < value.size()) {
      const size_t n = std::min(utf8_seq_len(static_cast<unsigned char>(value[end])), value.size() - end);
      if (end + n - i > WORD_BYTES) break;
      end += n;
      if ((end - i) % 3 == 0) aligned = end;
    }
    if (!out.empty()) out += ' ';
    // GMime, and the mail readers built on it, join the base64 of neighbouring words before
    // decoding it: padding inside a word that is not the last cuts the rest of the text off.
    // Such a word ends where no padding is needed, or, when no character boundary allows
    // that, is written in the Q form instead.
    if (end < value.size() && (end - i) % 3 != 0) {
      if (aligned > i) {
        end = aligned;
      } else {
        end = i;
        size_t q = 0;
        while (end < value.size()) {
          const size_t n = std::min(utf8_seq_len(static_cast<unsigned char>(value[end])), value.size() - end);
          size_t len = 0;
          for (size_t k = 0; k < n; ++k) len += q_length(static_cast<unsigned char>(value[end + k]));
          if (q + len > WORD_BYTES / 3 * 4) break;
          q += len;
          end += n;
        }
        out += "=?utf-8?q?" + q_payload(value.substr(i, end - i)) + "?=";
        i = end;
        continue;
      }
    }
    out += "=?utf-8?b?" + base64_encode(value.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Plain ASCII travels as is unless it could be mistaken for an encoded word, or holds a word
// (with the blanks before it) too long to fold within a header line.
bool travels_plain(std::string_view value) {
  return printable_ascii(value) && value.find("=?") == std::string::npos && longest_piece(value) <= MAX_WORD;
}

}  // namespace

std::string encode_header_text(std::string_view raw) {
  const std::string value = header_safe(raw);
  if (travels_plain(value)) return value;
  return encoded_words(value);
}

std::string format_address(std::string_view display_name, std::string_view address) {
  const std::string name = header_safe(display_name);
  const std::string addr = header_safe(address);
  if (name.empty()) return addr;
  if (!travels_plain(name)) return encoded_words(name) + " <" + addr + ">";
  // In an unquoted phrase a run of blanks, or a blank at either end, would be read as one
  // separator or dropped; quoting keeps the name as it was written.
  const bool blanks_matter = name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string::npos;
  if (!blanks_matter && name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name + " <" + addr + ">";
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" <" + addr + ">";
}

std::string rfc5322_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff / 60;
  const long abs_off = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                abs_off / 60, abs_off % 60);
  return buf;
}

const char* encoding_name(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::SevenBit: return "7bit";
    case TransferEncoding::EightBit: return "8bit";
    case TransferEncoding::Base64: return "base64";
    case TransferEncoding::QuotedPrintable: return "quoted-printable";
  }
  return "7bit";
}

TransferEncoding choose_encoding(std::string_view crlf_text) {
  bool ascii = true;
  bool short_lines = true;
  for (std::string_view line : crlf_lines(crlf_text)) {
    if (line.size() > MAX_LINE) short_lines = false;
    for (unsigned char c : line) {
      if (c >= 0x80) ascii = false;
      if (c == 0 || c == '\r' || c == '\n') short_lines = false;  // bare line-end bytes and NUL must be encoded
    }
  }
  if (short_lines) return ascii ? TransferEncoding::SevenBit : TransferEncoding::EightBit;
  const size_t b64 = base64_encode(crlf_text, MAX_ENCODED).size();
  const size_t qp = quoted_printable_encode(crlf_text).size();
  return qp < b64 ? TransferEncoding::QuotedPrintable : TransferEncoding::Base64;
}

std::string encode_body(std::string_view crlf_text, TransferEncoding e) {
  switch (e) {
    case TransferEncoding::Base64: return base64_encode(crlf_text, MAX_ENCODED);
    case TransferEncoding::QuotedPrintable: return quoted_printable_encode(crlf_text);
    case TransferEncoding::SevenBit:
    case TransferEncoding::EightBit: {
      std::string out(crlf_text);
      if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
      return out;
    }
  }
  return std::string(crlf_text);
}

std::string fold_header(std::string_view name, std::string_view value) {
  // Pieces are a run of blanks with the word after it; a fold goes before a piece, so every
  // continuation line carries a word and no line holds only blanks.
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < value.size()) {
    size_t j = i;
    while (j < value.size() && value[j] == ' ') ++j;
    while (j < value.size() && value[j] != ' ') ++j;
    pieces.push_back(value.substr(i, j - i));
    i = j;
  }
  std::string out(name);
  out += ":";
  size_t col = out.size();
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string_view piece = pieces[k];
    if (k == 0) {
      // The blank after the colon is the header's own; the value's leading blanks follow it.
      out += ' ';
      ++col;
    }
    const bool has_word = piece.find_first_not_of(' ') != std::string_view::npos;
    if (k > 0 && has_word && col + piece.size() > MAX_LINE) {
      out += "\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  if (pieces.empty()) out += ' ';
  return out;
}

std::string Message::serialize() const {
  std::string out;
  out.reserve(body.size() + 1024);
  for (const auto& [name, value] : headers) {
    out += fold_header(name, value);
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace voramo::mime
