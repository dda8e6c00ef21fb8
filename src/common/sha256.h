// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits, two per digest
// byte in digest order, high four bits first: of a byte string at once
// (Sha256Hex), or of bytes given in pieces (Sha256). The digest itself comes
// from the platform (platform/digest.h). Thread-safe; a Sha256 object is
// used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/digest.h"

namespace kelvra {

// Empty text when the digest could not be computed: it never equals a
// 64-digit hash, so callers comparing with one refuse.
std::string Sha256Hex(std::string_view bytes);

class Sha256 {
 public:
  void Update(std::string_view bytes) { digest_.Update(bytes.data(), bytes.size()); }
  // The digest of everything given, as 64 hex digits (empty on failure);
  // the object is spent afterwards.
  std::string HexDigest();

 private:
  platform::Sha256Digest digest_;
};

// Lower-case hexadecimal of arbitrary bytes, in the same digit order.
std::string HexLower(const unsigned char* bytes, size_t size);

}  // namespace kelvra
