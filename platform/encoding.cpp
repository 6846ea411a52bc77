/*
 * Converts between UTF-8 and the encodings canonical recognises, through iconv. Each thread keeps
 * one Converter per target and source pair in a map; it is opened on first use and kept until the
 * thread ends. A pair iconv cannot open stays cached, and callers then fall back to sanitising or
 * copying the input. Converter::convert resets the descriptor, converts through a fixed buffer and
 * writes a replacement over each spot it cannot convert, so a bad byte never ends the output
 * early.
 */
#include "platform/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>

#include "platform/text.h"

namespace voramo::encoding {

namespace {

// One converter per thread and direction: iconv_open is far dearer than a conversion.
class Converter {
 public:
  // iconv_open returns (iconv_t)-1 on failure. ok() tests for that value, and the destructor
  // closes only a descriptor that opened.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string convert(std::string_view in, std::string_view replacement, bool skip_one_byte) {
    std::string out;
    out.reserve(in.size() * 3 / 2 + 16);
    // Null arguments reset the shift state left by an earlier call, which matters for stateful
    // targets such as ISO-2022-JP-3.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char buf[16384];
    while (src_left > 0) {
      char* dst = buf;
      size_t dst_left = sizeof buf;
      const size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
      // Output made before an error is appended first, so nothing already converted is lost. E2BIG
      // only means buf is full, and the loop runs again with an empty buffer.
      out.append(buf, sizeof buf - dst_left);
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a truncated sequence at the end): replace and step over one byte,
      // or one whole UTF-8 character when encoding.
      out.append(replacement);
      // Decoding skips one byte per bad spot, so two bad bytes give two replacements. Encoding
      // measures the UTF-8 character at src with text::utf8_next, so that whole character becomes
      // a single "?".
      size_t step = 1;
      if (!skip_one_byte) {
        size_t i = 0;
        text::utf8_next(std::string_view(src, src_left), i);
        step = i;
      }
      src += step;
      src_left -= step;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buf;
    size_t dst_left = sizeof buf;
    // A final call with null input writes any closing shift sequence into buf.
    iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    out.append(buf, sizeof buf - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

Converter* converter(const std::string& to, const std::string& from) {
  thread_local std::map<std::string, std::unique_ptr<Converter>> cache;
  // The key joins both names with '<', for example "UTF-8<CP932".
  auto& slot = cache[to + "<" + from];
  if (!slot) slot = std::make_unique<Converter>(to.c_str(), from.c_str());
  return slot->ok() ? slot.get() : nullptr;
}

}  // namespace

// The label is trimmed and lower-cased. When it starts with a quote, its first and last characters
// are dropped, so "'SJIS'" gives CP932. ASCII labels map to UTF-8 and Latin-1 labels to
// WINDOWS-1252.
std::string canonical(std::string_view label) {
  std::string l = text::lower_ascii(text::trim_ascii(label));
  if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'')) l = l.substr(1, l.size() - 2);
  if (l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8") return "UTF-8";
  if (l == "shift_jis" || l == "shift-jis" || l == "sjis" || l == "x-sjis" || l == "windows-31j" || l == "cp932" ||
      l == "ms932" || l == "ms_kanji" || l == "csshiftjis" || l == "x-ms-cp932")
    return "CP932";
  if (l == "euc-jp" || l == "eucjp" || l == "x-euc-jp" || l == "cseucpkdfmtjapanese") return "EUC-JP-MS";
  if (l == "iso-2022-jp" || l == "csiso2022jp") return "ISO-2022-JP-3";
  if (l == "us-ascii" || l == "ascii") return "UTF-8";
  if (l == "iso-8859-1" || l == "latin1" || l == "latin-1") return "WINDOWS-1252";
  if (l == "windows-1252" || l == "cp1252") return "WINDOWS-1252";
  return {};
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string c = canonical(charset);
  // UTF-8 and unknown labels skip iconv and only go through text::utf8_sanitize.
  if (c.empty() || c == "UTF-8") return text::utf8_sanitize(bytes);
  Converter* conv = converter("UTF-8", c);
  if (!conv) return text::utf8_sanitize(bytes);
  return conv->convert(bytes, "\xEF\xBF\xBD", true);
}

std::string cp932_to_utf8(std::string_view bytes) {
  // Plain ASCII needs no conversion (most of a corporate-number row is digits and commas).
  bool ascii = true;
  for (char ch : bytes) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(bytes);
  Converter* conv = converter("UTF-8", "CP932");
  return conv ? conv->convert(bytes, "\xEF\xBF\xBD", true) : text::utf8_sanitize(bytes);
}

std::string utf8_to_cp932(std::string_view utf8) {
  Converter* conv = converter("CP932", "UTF-8");
  // Without a converter, the UTF-8 text is returned unconverted.
  return conv ? conv->convert(utf8, "?", false) : std::string(utf8);
}

}  // namespace voramo::encoding
