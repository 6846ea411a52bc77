// The refusal-notice, CAPTCHA and login detectors on any text: what they report is short and
// valid UTF-8 (it is shown to the user).
#include <string>

#include "app/rules/safety.h"
#include "platform/text.h"
#include "fuzz_support.h"

using namespace voramo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto n = safety::detect_no_solicitation(text)) {
    FUZZ_EXPECT(text::to_u32(*n).size() <= 120);
    FUZZ_EXPECT(text::utf8_sanitize(*n) == *n);
  }
  if (const auto c = safety::detect_captcha(text)) FUZZ_EXPECT(!c->empty());
  if (const auto l = safety::detect_login_required(text)) FUZZ_EXPECT(!l->empty());
  return 0;
}
