// The page reader: text, links, mail addresses, phone, description and contact candidates of
// any markup, never an exception; what it returns is found in the page.
#include <string>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "platform/text.h"
#include "fuzz_support.h"

using namespace voramo;
using namespace voramo::enrich::detail;

// Each input is taken as a page's markup. The checks assert only what holds for any markup: found
// addresses are never empty, a pick implies candidates, and found mail addresses contain '@'.
// Other readers are called only to prove they do not fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // HOME and the data directories move to this process's temporary directory first, so anything
  // the reader writes stays there.
  fuzz::private_home();
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // The page's own address resolves relative links. Its host matches the "example.co.jp" site
  // domain given below, so links on the same site can be told apart.
  const std::string url = "https://www.example.co.jp/company/about.html";

  const std::string text = _text_of(html);
  const auto links = _links(html, url);
  for (const auto& [address, label] : links) FUZZ_EXPECT(!address.empty());
  const std::vector<std::string> hints = {"お問い合わせ", "contact", "inquiry"};
  const auto candidates = _candidates(links, hints, "example.co.jp");
  const auto pick = _pick(links, hints, "example.co.jp");
  // Whatever _pick chooses from the same links and hints, _candidates must also have found at
  // least one entry.
  if (pick) FUZZ_EXPECT(!candidates.empty());
  (void)_looks_like_contact_form(html);
  (void)_meta_description(html);
  (void)_phone_of(text);
  const auto mails = _emails_in(html);
  for (const auto& m : mails) FUZZ_EXPECT(m.find('@') != std::string::npos);
  if (!mails.empty()) {
    (void)_excerpt_around(text, html, mails.front(), 80);
    enrich::EnrichResult r;
    _choose_mail(r, mails, "example.co.jp");
  }
  // The first up to 8 bytes of the page are used as the text to excerpt around, which may cut a
  // multi-byte character in half.
  if (size > 0) (void)_excerpt_around(text, html, html.substr(0, std::min<size_t>(size, 8)), 40);
  return 0;
}
