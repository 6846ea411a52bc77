// Reading received Internet mail: header values (RFC 2047 words, any charset), the readable
// text of the body (multipart walk, transfer encodings, charsets, HTML reduced to text) and the
// parts of a delivery status notification. Structure and transfer decoding come from GMime;
// charsets are decoded by platform/encoding, so Shift_JIS-family text keeps its CP932 characters.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voramo::mail {

struct ParsedMail {
  // Top-level header fields in order: name as written, value unfolded (raw, not decoded).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_text;     // the readable text parts joined by line feeds
  std::string content_type;  // of the whole mail, lower case ("multipart/report")
  std::string report_type;   // its report-type parameter, lower case
  // Of a delivery report: the message/delivery-status part as text, and the header block of the
  // returned message (message/rfc822 or text/rfc822-headers), empty when absent.
  std::string delivery_status;
  std::string original_headers;
  size_t raw_size = 0;

  // First field of that name (any case), trimmed; empty when absent.
  std::string raw_header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The same, RFC 2047 words decoded.
  std::string header(std::string_view name) const;
};

// Never throws: a mail GMime cannot read gives its headers and whatever text was found.
ParsedMail parse(std::string_view raw);

// RFC 2047 encoded words decoded into UTF-8; undecodable words stay as written.
std::string decode_header(std::string_view raw);
// The address of a From-like value ("名前 <a@b.jp>", "a@b.jp (comment)"), trimmed; empty when none.
std::string address_of(std::string_view value);
// Every tag becomes one blank; character references are resolved.
std::string html_to_text(std::string_view html);
// Header fields of a block of "Name: value" lines (continuations unfolded), in order.
std::vector<std::pair<std::string, std::string>> parse_fields(std::string_view block);
// Bytes in a declared charset to UTF-8 (U+FFFD for bad bytes); nullopt for an unknown charset.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);
// The subject without its reply and forward prefixes ("Re:", "RE[2]:", "返信:", "Fwd:"),
// trimmed; `was_reply` tells whether there was any.
std::string strip_reply_prefixes(std::string_view subject, bool* was_reply = nullptr);
// The Date header as stored time text (UTC, "YYYY-MM-DD HH:MM:SS.000000"); empty when unreadable.
std::string date_to_utc(std::string_view date_header);

}  // namespace voramo::mail
