// Content digests for evidence: what was read or handed over can later be shown unchanged.
#pragma once
#include <string>
#include <string_view>

namespace voramo::hash {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace voramo::hash
