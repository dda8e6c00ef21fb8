// How passwords are kept: what is stored for a password (users.pass_hash),
// and whether a password matches what is stored.
//
// Stored forms, each telling how it was made:
//   "$pbkdf2-sha256$i=N$SALT$KEY"         PBKDF2-HMAC-SHA256 of the password
//   "$pbkdf2-sha256-legacy$i=N$SALT$KEY"  the same of the hex SHA-256 of the
//                                         password: a legacy hash, wrapped
//   64 lower-case hex digits              legacy: the unsalted SHA-256
// SALT is 16 random bytes and KEY 32 bytes, both in lower-case hex (the
// salt's hex text is PBKDF2's salt); N the rounds, PasswordRounds
// (common/process_state.h) when made now. A key derivation of the default
// 600,000 rounds takes a core for about 0.16 s (with SHA extensions), so
// callers run it on the costly pool, never under DbLock. Comparisons take the same
// time whatever the bytes. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr size_t MinPasswordBytes = 6;

// The stored form of `password` with a fresh salt; nothing when the system
// gave no random bytes or the derivation failed.
std::optional<std::string> HashPassword(std::string_view password);

enum class PasswordCheck {
  Mismatch,
  Match,
  // Matches a legacy or wrapped form, or one of fewer rounds than
  // PasswordRounds: store HashPassword anew.
  MatchOutdated,
};
PasswordCheck CheckPassword(std::string_view stored, std::string_view password);

// For a legacy hash, its wrapped form (as safe as a new hash, and still
// matching the same password); nothing for any other form.
std::optional<std::string> WrapLegacyHash(std::string_view stored);

// Takes as long as checking a password does, for an account that does not
// exist: the reply's timing does not tell which accounts do.
void SpendPasswordCheckTime(std::string_view password);

}  // namespace kelvra
