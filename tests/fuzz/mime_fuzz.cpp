// The message builder: a mail built from any subject, sender name, addresses and body, parsed
// back by GMime, gives the same subject, addresses and body.
#include <gmime/gmime.h>

#include <string>

#include "platform/mime.h"
#include "platform/text.h"
#include "fuzz_support.h"

using namespace voramo;

namespace {

// Runs of white space as one blank, none at the ends: folding may change them.
std::string squeeze(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool plain_address(const std::string& a) {
  if (a.empty() || a.size() > 64 || a.find('@') == std::string::npos) return false;
  for (char c : a)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '-' || c == '_')) return false;
  // GMime shows IDNA labels decoded, so they would not read back byte for byte.
  if (a.find("xn--") != std::string::npos) return false;
  // Well-formed: one @, and no empty dot-separated piece on either side.
  const size_t at = a.find('@');
  if (at != a.rfind('@')) return false;
  for (const std::string_view side : {std::string_view(a).substr(0, at), std::string_view(a).substr(at + 1)})
    if (side.empty() || side.front() == '.' || side.back() == '.' || side.find("..") != std::string_view::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_mime_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // subject \0 sender name \0 sender address \0 recipient address \0 body
  const fuzz::Parts parts(data, size);
  const std::string subject = text::utf8_sanitize(parts.part(0));
  const std::string name = text::utf8_sanitize(parts.part(1));
  const std::string from = parts.part(2);
  const std::string to = parts.part(3);
  const std::string body = text::utf8_sanitize(parts.part(4));
  if (!plain_address(from) || !plain_address(to)) return 0;

  const std::string plain = mime::to_crlf(body);
  const mime::TransferEncoding encoding = mime::choose_encoding(plain);
  mime::Message msg;
  msg.headers.emplace_back("From", mime::format_address(name, from));
  msg.headers.emplace_back("To", mime::header_safe(to));
  msg.headers.emplace_back("Subject", mime::encode_header_text(subject));
  msg.headers.emplace_back("MIME-Version", "1.0");
  msg.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  msg.headers.emplace_back("Content-Transfer-Encoding", mime::encoding_name(encoding));
  msg.body = mime::encode_body(plain, encoding);
  const std::string wire = msg.serialize();

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(wire.data(), wire.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  FUZZ_EXPECT(m != nullptr);

  const char* got_subject = g_mime_message_get_subject(m);
  if (squeeze(got_subject ? got_subject : "") != squeeze(mime::header_safe(subject)))
    std::fprintf(stderr, "subject [%s] read back as [%s]\nwire:\n%s\n", subject.c_str(), got_subject ? got_subject : "", wire.c_str());
  FUZZ_EXPECT(squeeze(got_subject ? got_subject : "") == squeeze(mime::header_safe(subject)));

  InternetAddressList* froms = g_mime_message_get_from(m);
  FUZZ_EXPECT(froms && internet_address_list_length(froms) == 1);
  InternetAddress* fa = internet_address_list_get_address(froms, 0);
  FUZZ_EXPECT(INTERNET_ADDRESS_IS_MAILBOX(fa));
  FUZZ_EXPECT(std::string(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(fa))) == from);
  const char* got_name = internet_address_get_name(fa);
  FUZZ_EXPECT(squeeze(got_name ? got_name : "") == squeeze(mime::header_safe(name)));

  InternetAddressList* tos = g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO);
  FUZZ_EXPECT(tos && internet_address_list_length(tos) == 1);
  InternetAddress* ta = internet_address_list_get_address(tos, 0);
  FUZZ_EXPECT(INTERNET_ADDRESS_IS_MAILBOX(ta));
  FUZZ_EXPECT(std::string(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ta))) == to);

  GMimeObject* part = g_mime_message_get_mime_part(m);
  FUZZ_EXPECT(part && GMIME_IS_TEXT_PART(part));
  char* got_body = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  // A text body gains a last line end when it has none; a base64 one is carried exactly.
  std::string expected = plain;
  std::string got = got_body ? got_body : "";
  if (!text::ends_with(expected, "\r\n") && text::ends_with(got, "\r\n") && got.size() == expected.size() + 2)
    expected += "\r\n";
  g_free(got_body);
  // GMime gives the text with LF or CRLF line ends; compare on LF.
  auto lf = [](std::string s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o += s[i];
    return o;
  };
  if (lf(got) != lf(expected))
    std::fprintf(stderr, "body [%s] read back as [%s]\nwire:\n%s\n", expected.c_str(), got.c_str(), wire.c_str());
  FUZZ_EXPECT(lf(got) == lf(expected));

  g_object_unref(m);
  g_object_unref(parser);
  g_object_unref(stream);
  return 0;
}
