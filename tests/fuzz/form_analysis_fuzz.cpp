// The form-page analysis and the field reading of the form sender, on any markup and any field
// description.
#include <string>

#include "app/sending/form_sender.h"
#include "app/sending/form_sender_detail.h"
#include "fuzz_support.h"

using namespace voramo;
using namespace voramo::formsender;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::private_home();
  const std::string html(reinterpret_cast<const char*>(data), size);
  const Json a = analyze_form(html);
  FUZZ_EXPECT(a.at("safe").get<bool>() == a.at("issues").empty());
  (void)_text(html);
  (void)_looks_like_confirm(html);

  // The same bytes as the description of one field and its options.
  const fuzz::Parts parts(data, size);
  FieldInfo f;
  f.tag = "input";
  f.type = parts.part(0).substr(0, 16);
  f.name = parts.part(1);
  f.id = parts.part(2);
  f.placeholder = parts.part(3);
  f.label = parts.part(4);
  f.aria_label = parts.part(5);
  f.shared_label = size % 2 == 1;
  for (const auto& k : _field_keys(f)) FUZZ_EXPECT(k != "body");
  std::vector<FieldInfo::Option> options;
  for (size_t i = 6; i < 12; ++i) options.push_back({parts.part(i), parts.part(i + 6)});
  if (const auto o = _choose_category(options)) FUZZ_EXPECT(!o->text.empty() || !o->value.empty());
  std::vector<PressCandidate> presses;
  for (size_t i = 0; i < 6; ++i) presses.push_back({"button", "submit", parts.part(i), parts.part(i + 1), i % 2 == 0, i == 3, i == 5});
  if (const auto p = _choose_press(presses)) FUZZ_EXPECT(*p < presses.size() && !presses[*p].in_search);
  return 0;
}
