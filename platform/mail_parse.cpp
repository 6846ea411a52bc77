/*
 * Turns a raw message into a ParsedMail. Header fields are split from the raw text by
 * parse_fields, apart from GMime, and the body is parsed by GMime and walked part by part. Walker
 * collects readable text from plain and HTML leaves that are not attachments, and keeps the first
 * delivery-status report and the first embedded original headers it meets. Body text in any
 * charset reaches UTF-8 through decode_charset, and encoded words in headers through
 * decode_header. GMime must be initialized first, which parse and date_to_utc both do.
 */
#include "platform/mail_parse.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::mail {

namespace {

// call_once runs g_mime_init a single time even when several threads parse at once.
void gmime_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The header block of a raw message: everything before the first empty line.
std::string_view header_block(std::string_view raw) {
  // Example: "A: 1\r\nB: 2\r\n\r\nbody" gives "A: 1\r\nB: 2\r\n"; a message with no empty line, or
  // whose last line lacks a newline, is returned whole.
  size_t i = 0;
  while (i < raw.size()) {
    const size_t eol = raw.find('\n', i);
    if (eol == std::string_view::npos) return raw;
    std::string_view line = raw.substr(i, eol - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return raw.substr(0, i);
    i = eol + 1;
  }
  return raw;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first '=' padding; any character outside the alphabet, white space included, makes
// the whole word unreadable, and leftover bits short of a byte are dropped.
std::optional<std::string> base64_decode(std::string_view s) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Example: "QQ" gives 12 bits, and after the second character one byte 0x41 ('A') is emitted
    // with 4 bits left over.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Underscore stands for a space and "=XX" for one byte; an '=' without two hex digits after it is
// kept as it is, so "a_b=3D" gives "a b=".
std::string q_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out.push_back(' ');
    } else if (s[i] == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One encoded word at s[i] ("=?cs?B?...?="): its decoded text and length, or nullopt.
std::optional<std::pair<std::string, size_t>> encoded_word(std::string_view s, size_t i) {
  if (s.compare(i, 2, "=?") != 0) return std::nullopt;
  const size_t q1 = s.find('?', i + 2);
  // Example: in "=?utf-8?Q?caf=C3=A9?=", q1 is the '?' after the charset, s[q1+1] is 'Q', s[q1+2]
  // must be the next '?', and the returned length runs to just past "?=".
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view charset = s.substr(i + 2, q1 - i - 2);
  if (const size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);  // RFC 2231 language
  const char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  const std::string_view payload = s.substr(q1 + 3, end - q1 - 3);
  // A space in the payload means this is not one encoded word, so decode_header keeps it as
  // literal text.
  if (payload.find(' ') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes;
  if (enc == 'B') bytes = base64_decode(payload);
  else if (enc == 'Q') bytes = q_decode(payload);
  if (!bytes) return std::nullopt;
  // An unknown charset also rejects the word, and its raw text stays in the header.
  auto decoded = decode_charset(*bytes, charset);
  if (!decoded) return std::nullopt;
  return std::make_pair(*decoded, end + 2 - i);
}

// Gives the content with its transfer encoding undone, as the data wrapper writes it; the bytes
// belong to the memory stream, so they are copied before the stream is released.
std::string decode_bytes_of(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return out;
}

// A missing content type falls back to text/plain, and the result is lowercased so that it
// compares equal to the literal types used below.
std::string mime_type_of(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  char* t = g_mime_content_type_get_mime_type(ct);
  std::string out = t ? text::lower_ascii(t) : "text/plain";
  g_free(t);
  return out;
}

std::string param_of(GMimeObject* obj, const char* name) {
  const char* v = g_mime_object_get_content_type_parameter(obj, name);
  return v ? std::string(v) : std::string();
}

// The readable text of one leaf part, or nullopt when its charset is unknown.
std::optional<std::string> part_text(GMimePart* part, const std::string& type) {
  const std::string bytes = decode_bytes_of(part);
  auto decoded = decode_charset(bytes, param_of(GMIME_OBJECT(part), "charset"));
  if (!decoded) return std::nullopt;
  // HTML is reduced to text only after charset decoding, so tags and entities are handled on
  // UTF-8.
  return type == "text/html" ? html_to_text(*decoded) : *decoded;
}

// Holds the mail being filled and the text pieces found so far, in document order; parse joins
// them with newlines.
struct Walker {
  ParsedMail& mail;
  std::vector<std::string> texts;

  void walk(GMimeObject* obj) {
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i));
      return;
    }
    const std::string type = mime_type_of(obj);
    // This branch and the leaf branch below both fill delivery_status only while it is empty, so
    // the first report found wins.
    if (GMIME_IS_MESSAGE_PART(obj) && (type == "message/delivery-status" || type == "message/global-delivery-status")) {
      // Some GMime builds read every message/* part as a message: its text comes back whole.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner && mail.delivery_status.empty()) {
        char* t = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
        if (t) mail.delivery_status = text::utf8_sanitize(t);
        g_free(t);
      }
      return;
    }
    // Any other embedded message gives its headers to original_headers once, and its body is
    // walked so that its text joins the outer text.
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (!inner) return;
      if (mail.original_headers.empty()) {
        char* h = g_mime_object_get_headers(GMIME_OBJECT(inner), nullptr);
        if (h) mail.original_headers = h;
        g_free(h);
      }
      if (GMimeObject* body = g_mime_message_get_mime_part(inner)) walk(body);
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    if (type == "message/delivery-status" || type == "message/global-delivery-status") {
      if (mail.delivery_status.empty()) mail.delivery_status = text::utf8_sanitize(decode_bytes_of(part));
      return;
    }
    if (type == "text/rfc822-headers" || type == "text/global-headers") {
      if (mail.original_headers.empty()) mail.original_headers = text::utf8_sanitize(decode_bytes_of(part));
      return;
    }
    // Only plain and HTML leaves that GMime does not count as attachments add text; a part whose
    // charset cannot be decoded is skipped.
    if ((type != "text/plain" && type != "text/html") || g_mime_part_is_attachment(part)) return;
    if (auto t = part_text(part, type)) texts.push_back(std::move(*t));
  }
};

}  // namespace

// Searches in the order the fields were read, ignoring ASCII case; the first field with the name
// wins, and its value is trimmed but not decoded.
std::string ParsedMail::raw_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return text::trim(v);
  return {};
}

bool ParsedMail::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return true;
  return false;
}

std::string ParsedMail::header(std::string_view name) const { return decode_header(raw_header(name)); }

// Example: "Subject: a\r\n  b\r\nX:\r\n" gives ("Subject", "a b") and ("X", ""). A folded line is
// trimmed and joined with one space, a continuation before any field is dropped, and a line with
// no colon or starting with one is skipped.
std::vector<std::pair<std::string, std::string>> parse_fields(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < block.size()) {
    size_t eol = block.find('\n', i);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(i, eol - i);
    i = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t')) {
      if (!out.empty()) {
        out.back().second += ' ';
        out.back().second += text::trim_ascii(line);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(text::trim_ascii(line.substr(0, colon)), std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return out;
}

// No label gives the bytes as sanitized UTF-8, a label that encoding::canonical knows goes to
// encoding::to_utf8, and any other label goes through iconv; the result is nullopt only when iconv
// does not know the label either.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
  const std::string label = text::trim_ascii(charset);
  if (label.empty()) return text::utf8_sanitize(bytes);
  if (!encoding::canonical(label).empty()) return encoding::to_utf8(bytes, label);
  // A label we have no table for: whatever iconv knows, else the part is unreadable.
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char* src = const_cast<char*>(bytes.data());
  size_t left = bytes.size();
  char buf[8192];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    // E2BIG only means buf is full, so the loop drains buf and carries on; on any other error the
    // byte at src is replaced by U+FFFD and skipped.
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, sizeof buf - room);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return text::utf8_sanitize(out);
}

std::string decode_header(std::string_view raw) {
  std::string out;
  size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;
  // White space waits in pending_space until the next token: it is dropped between two encoded
  // words, emitted otherwise, and tabs and line breaks become spaces. Example: "=?UTF-8?Q?a?=
  // =?UTF-8?Q?b?= c" gives "ab c".
  while (i < raw.size()) {
    if (raw[i] == '=' && i + 1 < raw.size() && raw[i + 1] == '?') {
      if (auto w = encoded_word(raw, i)) {
        // White space between two encoded words is not part of the text.
        if (!last_was_word) out += pending_space;
        pending_space.clear();
        out += w->first;
        i += w->second;
        last_was_word = true;
        continue;
      }
    }
    if (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n') {
      pending_space.push_back(raw[i] == '\t' ? ' ' : raw[i] == '\r' || raw[i] == '\n' ? ' ' : raw[i]);
      ++i;
      continue;
    }
    out += pending_space;
    pending_space.clear();
    out.push_back(raw[i]);
    ++i;
    last_was_word = false;
  }
  out += pending_space;
  return text::utf8_sanitize(out);
}

// The last '<' that has a '>' after it wins, so "Ann <a@x>" gives "a@x". Without brackets,
// comments in parentheses (nested ones too) are removed and the first word with '@' is taken, so
// "a@x (Ann)" gives "a@x". With no '@', the trimmed remainder is returned.
std::string address_of(std::string_view value) {
  const size_t lt = value.rfind('<');
  if (lt != std::string_view::npos) {
    const size_t gt = value.find('>', lt);
    if (gt != std::string_view::npos) return text::trim(value.substr(lt + 1, gt - lt - 1));
  }
  // Without angle brackets: drop comments, take the word holding "@".
  std::string plain;
  int depth = 0;
  for (char c : value) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) plain.push_back(c);
  }
  for (const auto& word : text::split(plain, " "))
    if (word.find('@') != std::string::npos) return text::trim(word);
  return text::trim(plain);
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    // Each tag becomes one space; a '<' whose '>' never comes ends the text there.
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      out.push_back(' ');
      i = end;
    } else if (c == '&') {
      const size_t semi = html.find(';', i);
      // An entity is read only when its ';' lies within ten characters. An unknown or invalid one,
      // including &#0; and code points above 0x10FFFF, leaves the '&' as literal text. Example:
      // "&#x41;" becomes "A".
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view ent = html.substr(i + 1, semi - i - 1);
        std::string rep;
        if (ent == "amp") rep = "&";
        else if (ent == "lt") rep = "<";
        else if (ent == "gt") rep = ">";
        else if (ent == "quot") rep = "\"";
        else if (ent == "apos") rep = "'";
        else if (ent == "nbsp") rep = " ";
        else if (ent.size() > 1 && ent[0] == '#') {
          long long cp = 0;
          bool ok = true;
          const bool hex = ent[1] == 'x' || ent[1] == 'X';
          for (size_t k = hex ? 2 : 1; k < ent.size(); ++k) {
            const int v = hex ? hex_value(ent[k]) : (ent[k] >= '0' && ent[k] <= '9' ? ent[k] - '0' : -1);
            if (v < 0) ok = false;
            cp = cp * (hex ? 16 : 10) + v;
            if (cp > 0x10ffff) ok = false;
          }
          if (ok && cp > 0) text::utf8_append(rep, static_cast<char32_t>(cp));
        }
        if (!rep.empty()) {
          out += rep;
          i = semi;
          continue;
        }
      }
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string strip_reply_prefixes(std::string_view subject_in, bool* was_reply) {
  static const Regex prefix("^\\s*((re|aw|sv|antw|fw|fwd)(\\[\\d+\\])?\\s*[:：]|返信\\s*[:：]|転送\\s*[:：]|ｒｅ\\s*[:：])\\s*",
                            Regex::kIgnoreCase);
  std::string subject(subject_in);
  bool any = false;
  // Strips up to ten leading prefixes, ignoring case, such as "Re:", "AW[2]:" or the Japanese and
  // full-width forms, so "Re: Fwd: Hi" gives "Hi" with *was_reply set to true.
  for (int i = 0; i < 10; ++i) {
    auto m = prefix.search(subject);
    if (!m || m->begin() != 0) break;
    subject = subject.substr(m->end());
    any = true;
  }
  if (was_reply) *was_reply = any;
  return text::trim(subject);
}

std::string date_to_utc(std::string_view date_header) {
  gmime_init();
  const std::string d(text::trim_ascii(date_header));
  if (d.empty()) return {};
  GDateTime* dt = g_mime_utils_header_decode_date(d.c_str());
  // A date GMime cannot read gives empty text, the same as an empty header.
  if (!dt) return {};
  const gint64 secs = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  // GLib reads years up to 9999, but a time point in nanoseconds ends in 2262; a date outside
  // 1900-2199 is no real sending date anyway, so it is unreadable like any other bad date.
  constexpr gint64 kFrom = -2'208'988'800LL;  // 1900-01-01
  constexpr gint64 kTo = 7'258'118'400LL;     // 2200-01-01
  if (secs < kFrom || secs >= kTo) return {};
  return clock::db_time(clock::TimePoint(std::chrono::seconds(secs)));
}

ParsedMail parse(std::string_view raw) {
  gmime_init();
  ParsedMail mail;
  mail.raw_size = raw.size();
  // Headers come from the raw text rather than from GMime, so they are filled even when GMime
  // builds no message.
  mail.headers = parse_fields(header_block(raw));

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message) {
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body) {
      mail.content_type = mime_type_of(body);
      mail.report_type = text::lower_ascii(param_of(body, "report-type"));
      Walker w{mail, {}};
      if (GMIME_IS_PART(body)) {
        // A single-part mail: its payload whatever its type.
        const std::string type = mail.content_type == "text/html" ? "text/html" : "text/plain";
        if (auto t = part_text(GMIME_PART(body), type)) w.texts.push_back(std::move(*t));
      } else {
        w.walk(body);
      }
      // Pieces from several parts are joined with one newline each; a mail with no readable text
      // part leaves body_text empty.
      mail.body_text = text::join(w.texts, "\n");
    }
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return mail;
}

}  // namespace voramo::mail
