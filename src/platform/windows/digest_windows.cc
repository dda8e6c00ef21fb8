// SHA-256 from the system's CNG behind platform/digest.h.
// windows.h first: the other Windows headers need its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "platform/digest.h"

namespace kelvra::platform {

namespace {

// The algorithm provider, opened once and kept: opening one costs more than
// a small digest.
BCRYPT_ALG_HANDLE Sha256Provider() {
  // Opened on the first call only; C++ runs a function-local static's initializer once, even under
  // concurrent first calls. A failed open is kept as null and never retried, so each later digest
  // fails through the null checks of its callers.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      opened = nullptr;
    }
    return opened;
  }();
  return provider;
}

// The HMAC-SHA256 provider PBKDF2 derives with, opened once.
BCRYPT_ALG_HANDLE HmacSha256Provider() {
  // The HMAC flag opens a keyed-hash provider, which PBKDF2 needs, so it cannot share the plain
  // provider above.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      opened = nullptr;
    }
    return opened;
  }();
  return provider;
}

}  // namespace

bool Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                  Sha256Bytes* key) {
  BCRYPT_ALG_HANDLE provider = HmacSha256Provider();
  // CNG takes ULONG lengths, so longer inputs are refused rather than truncated. Zero iterations
  // is also refused.
  if (provider == nullptr || iterations == 0 || password.size() > ULONG_MAX ||
      salt.size() > ULONG_MAX) {
    return false;
  }
  // CNG takes non-const buffers but does not write them.
  return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(
      provider, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
      static_cast<ULONG>(password.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
      static_cast<ULONG>(salt.size()), iterations, key->data(), static_cast<ULONG>(key->size()),
      0));
}

// Any failure in Update only clears the ok flag, so Finish reports it as false.
bool Sha256Once(const void* data, size_t size, Sha256Bytes* digest) {
  Sha256Digest once;
  once.Update(data, size);
  return once.Finish(digest);
}

struct Sha256Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

// When the provider is missing or hash creation fails, ok stays false. Update then does nothing
// and Finish returns false.
Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE provider = Sha256Provider();
  state_->ok = provider != nullptr &&
               BCRYPT_SUCCESS(BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256Digest::~Sha256Digest() {
  // The hash is still null when BCryptCreateHash failed.
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha256Digest::Update(const void* data, size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // Input is fed in pieces of at most 2^30 bytes so each length fits a ULONG. For example, 3·2^30
  // + 5 bytes take four calls, the last with 5 bytes. The loop stops at the first failed call.
  while (state_->ok && size > 0) {
    ULONG piece = static_cast<ULONG>(size > (1u << 30) ? (1u << 30) : size);
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, piece, 0));
    bytes += piece;
    size -= piece;
  }
}

bool Sha256Digest::Finish(Sha256Bytes* digest) {
  bool ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest->data(),
                                                          static_cast<ULONG>(digest->size()), 0));
  // After Finish the digest is spent: a later Update does nothing and Finish returns false.
  state_->ok = false;
  return ok;
}

}  // namespace kelvra::platform
