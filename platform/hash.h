// Content digests for evidence: what was read or handed over can later be shown unchanged.
#pragma once
#include <string>
#include <string_view>

namespace voramo::hash {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  void* checksum_;
};

}  // namespace voramo::hash
