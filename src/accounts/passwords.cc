#include "accounts/passwords.h"

#include "common/sha256.h"

namespace kelvra {

std::string HashPassword(std::string_view password) { return Sha256Hex(password); }

bool PasswordMatches(std::string_view stored, std::string_view password) {
  return !stored.empty() && Sha256Hex(password) == stored;
}

}  // namespace kelvra
