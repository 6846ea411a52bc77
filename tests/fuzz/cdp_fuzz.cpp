// The DevTools connection's framing: any byte stream from the browser is handled without an
// exception other than the connection's own errors, and how the bytes are cut into reads
// never changes what the page state becomes.
#include <string>

#include "platform/cdp.h"
#include "platform/cdp_detail.h"
#include "fuzz_support.h"

using namespace voramo::cdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const detail::FeedOutcome whole = detail::_feed(bytes, bytes.size() + 1);
  const detail::FeedOutcome cut = detail::_feed(bytes, chunk);
  FUZZ_EXPECT(whole == cut);
  return 0;
}
