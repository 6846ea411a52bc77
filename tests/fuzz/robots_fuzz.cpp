// robots.txt: any file parses, any address gets a decision; an empty file allows everything and
// a file refusing "/" to every robot refuses every address.
#include <string>

#include "app/reading/enrich_detail.h"
#include "fuzz_support.h"

using namespace voramo::enrich::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // address path \0 user agent \0 robots.txt
  const fuzz::Parts parts(data, size);
  const std::string url = "https://example.co.jp/" + parts.part(0);
  const std::string agent = parts.part(1).empty() ? "VoramoBot/1.0" : parts.part(1);
  const std::string body = parts.part(2);

  const RobotsRules rules = parse_robots(body);
  const bool allowed = robots_decide(rules, url, agent);
  (void)robots_path_of(url);
  (void)allowed;

  FUZZ_EXPECT(robots_decide(parse_robots(""), url, agent));
  FUZZ_EXPECT(!robots_decide(parse_robots("User-agent: *\nDisallow: /\n"), url, agent));
  // The same rules read twice decide the same.
  FUZZ_EXPECT(robots_decide(parse_robots(body), url, agent) == allowed);
  return 0;
}
