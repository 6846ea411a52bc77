// SPF evaluation (RFC 7208 check_host) by libspf2, its every look-up made through our own
// resolver (platform/dns), so the server setting and the time-outs apply to it as well.
#pragma once
#include <string>

#include "platform/dns.h"

namespace voramo::spf {

enum class Result { Pass, Fail, SoftFail, Neutral, None, TempError, PermError };
const char* to_code(Result r);  // "pass", "fail", "softfail", "neutral", "none", "temperror", "permerror"

struct Evaluation {
  Result result = Result::None;
  std::string comment;  // libspf2's explanation (English, for logs and details)
};

// Whether a mail from `sender` (its domain's SPF record) may come from `ip`. libspf2 lets
// loopback addresses pass without looking; callers decide themselves what a loopback server
// means. Never throws for DNS trouble (TempError); throws std::invalid_argument for an `ip`
// that is no address.
Evaluation check_host(const std::string& ip, const std::string& sender, const dns::Options& dns);

}  // namespace voramo::spf
