/*
 * Turns SHA-256 digests from the platform into lower-case hex, for one buffer or for bytes
 * streamed through Sha256, and yields empty text whenever the platform reports failure.
 */
#include "common/sha256.h"

namespace kelvra {

std::string HexLower(const unsigned char* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High four bits first: byte 0xa5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  platform::Sha256Bytes digest;
  if (!platform::Sha256Once(bytes.data(), bytes.size(), &digest)) return std::string();
  return HexLower(digest.data(), digest.size());
}

std::string Sha256::HexDigest() {
  platform::Sha256Bytes digest;
  if (!digest_.Finish(&digest)) return std::string();
  return HexLower(digest.data(), digest.size());
}

}  // namespace kelvra
