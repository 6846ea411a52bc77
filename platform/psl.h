// Registrable domains ("acme.co.jp" for "www.acme.co.jp") by the public suffix list of the
// system (libpsl with the distribution's list). Safe to call from any thread.
#pragma once
#include <string>
#include <string_view>

namespace voramo::psl {

// The registrable domain of a host name, lower-cased. A host that has none (an IP address, a
// bare public suffix, a single label) is returned lower-cased as it is; empty stays empty.
std::string registrable_domain(std::string_view host);

}  // namespace voramo::psl
