// SHA-256 from OpenSSL behind platform/digest.h (SHA-NI or AVX where the
// processor has them).
#include <openssl/evp.h>

#include <cstdint>

#include "platform/digest.h"

namespace kelvra::platform {

namespace {

// Fetching the algorithm once saves a provider look-up on every digest.
const EVP_MD* Sha256Algorithm() {
  // A function-local static is initialised once, even with threads racing. The fetched algorithm
  // is kept for the process's lifetime. If fetching fails, the built-in EVP_sha256() is used
  // instead.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

// Succeeds only when OpenSSL reports 1 and wrote exactly the digest size, 32 bytes for SHA-256.
bool Sha256Once(const void* data, size_t size, Sha256Bytes* digest) {
  unsigned int length = 0;
  return EVP_Digest(data, size, digest->data(), &length, Sha256Algorithm(), nullptr) == 1 &&
         length == digest->size();
}

bool Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                  Sha256Bytes* key) {
  // OpenSSL takes an int iteration count, so 0 and counts above INT32_MAX are rejected before the
  // call.
  return iterations > 0 && iterations <= INT32_MAX &&
         PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           Sha256Algorithm(), static_cast<int>(key->size()), key->data()) == 1;
}

// ok is sticky: once any step fails it stays false, and Finish reports the failure.
struct Sha256Digest::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // If allocation or init fails, Update does nothing and Finish returns false.
  state_->ok = state_->context != nullptr &&
               EVP_DigestInit_ex(state_->context, Sha256Algorithm(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts a null context, so a failed allocation needs no special case here.
Sha256Digest::~Sha256Digest() { EVP_MD_CTX_free(state_->context); }

void Sha256Digest::Update(const void* data, size_t size) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->context, data, size) == 1;
}

bool Sha256Digest::Finish(Sha256Bytes* digest) {
  unsigned int length = 0;
  bool ok = state_->ok && EVP_DigestFinal_ex(state_->context, digest->data(), &length) == 1 &&
            length == digest->size();
  // Clearing ok makes the digest one-shot; any later Update is skipped and any later Finish
  // returns false.
  state_->ok = false;
  return ok;
}

}  // namespace kelvra::platform
