// Decoding text in legacy Japanese encodings to UTF-8, replacing what cannot be decoded.
#pragma once
#include <string>
#include <string_view>

namespace voramo::encoding {

// The canonical iconv name of a charset label ("Shift_JIS", "windows-31j", "sjis" -> "CP932");
// empty text for labels we do not know.
std::string canonical(std::string_view label);
// Bytes in `charset` to UTF-8; undecodable bytes become U+FFFD (one byte skipped each).
// Unknown labels are read as UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset);
// Code page 932 (what Japanese Windows and the corporate-number files use).
std::string cp932_to_utf8(std::string_view bytes);
// UTF-8 to code page 932; characters without a CP932 form become "?".
std::string utf8_to_cp932(std::string_view text);

}  // namespace voramo::encoding
