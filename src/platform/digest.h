// SHA-256 (FIPS 180-4) and PBKDF2-HMAC-SHA256 (RFC 8018), from the
// platform's own implementation: OpenSSL's (hardware-accelerated) on POSIX,
// the system's CNG on Windows.
//
// Sha256Digest takes the bytes in pieces; Sha256Once digests one piece.
// Digests are the 32 raw bytes. An object is used by one thread at a time;
// the functions are thread-safe. A digest that cannot be computed (the
// provider failed) reports false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelvra::platform {

using Sha256Bytes = std::array<unsigned char, 32>;

bool Sha256Once(const void* data, size_t size, Sha256Bytes* digest);

// The 32-byte PBKDF2-HMAC-SHA256 key of `password` and `salt` after
// `iterations` rounds. Takes as long as the rounds do; CPU only.
bool Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                  Sha256Bytes* key);

class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything given; the object is spent afterwards.
  bool Finish(Sha256Bytes* digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvra::platform
