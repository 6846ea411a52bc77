// The inbound mail reader: any bytes give a parsed mail (it never throws), and its pieces —
// header decoding, addresses, HTML text, fields, charsets, dates — take any input.
#include <gmime/gmime.h>

#include <string>

#include "platform/mail_parse.h"
#include "platform/text.h"
#include "fuzz_support.h"

using namespace voramo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const mail::ParsedMail m = mail::parse(raw);
  FUZZ_EXPECT(m.raw_size == size);
  (void)m.header("Subject");
  (void)m.header("From");
  (void)mail::address_of(m.raw_header("From"));
  (void)mail::date_to_utc(m.raw_header("Date"));

  const fuzz::Parts parts(data, size);
  const std::string a = parts.part(0), b = parts.part(1);
  (void)mail::decode_header(a);
  (void)mail::address_of(a);
  (void)mail::html_to_text(a);
  (void)mail::parse_fields(a);
  const std::string d = mail::date_to_utc(a);
  FUZZ_EXPECT(d.empty() || d.size() == 26);
  if (const auto t = mail::decode_charset(a, b.substr(0, 32))) FUZZ_EXPECT(text::utf8_sanitize(*t) == *t);
  return 0;
}
