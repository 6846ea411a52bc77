// Building plain-text Internet messages: RFC 2047 encoded words, base64 and quoted-printable
// bodies, RFC 5322 dates and addresses. Every line of the output ends in CRLF.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voramo::mime {

// Base64 of the bytes; with line_length > 0 the output is cut into lines ended by CRLF.
std::string base64_encode(std::string_view data, size_t line_length = 0);
// Quoted-printable (RFC 2045) of text whose lines already end in CRLF; soft breaks keep
// every encoded line within 76 characters.
std::string quoted_printable_encode(std::string_view crlf_text);

// Every line end (CRLF, lone LF, lone CR) becomes CRLF.
std::string to_crlf(std::string_view text);
// The value made safe for one header: control characters (CR and LF included) become blanks,
// so a value can never start a header of its own.
std::string header_safe(std::string_view value);

// The header value as it travels: unchanged when it is printable ASCII whose words fit a folded
// line, otherwise UTF-8 encoded words ("=?utf-8?b?...?="), each at most 75 characters and never
// splitting a character, joined by folding white space.
std::string encode_header_text(std::string_view value);
// "addr", or a display name with the address: quoted when it holds specials or blanks that
// matter (leading, trailing, doubled), encoded words when it is not ASCII or too long to fold.
std::string format_address(std::string_view display_name, std::string_view address);

// RFC 5322 date of a moment in the computer's local time zone, with its offset:
// "Wed, 16 Dec 2026 17:20:31 +0900" (English names whatever the locale).
std::string rfc5322_date(std::chrono::system_clock::time_point t);

enum class TransferEncoding { SevenBit, EightBit, Base64, QuotedPrintable };
const char* encoding_name(TransferEncoding e);

// 7bit for short-lined ASCII, 8bit for short lines with other bytes, otherwise the shorter of
// base64 and quoted-printable. "Short" is at most 78 bytes per line.
TransferEncoding choose_encoding(std::string_view crlf_text);
// The body encoded for the chosen transfer encoding, lines ended by CRLF (also the last).
std::string encode_body(std::string_view crlf_text, TransferEncoding e);

// A header block followed by a blank line and the body.
struct Message {
  std::vector<std::pair<std::string, std::string>> headers;  // in output order, values ready
  std::string body;                                          // encoded, CRLF line ends
  std::string serialize() const;
};

// Headers longer than 78 characters are folded before a blank that is followed by a word (never
// inside an encoded word); no continuation line holds only blanks.
std::string fold_header(std::string_view name, std::string_view value);

}  // namespace voramo::mime
