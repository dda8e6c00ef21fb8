// How passwords are kept: what is stored for a password, and whether a
// password matches what is stored. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

inline constexpr size_t MinPasswordBytes = 6;

// The text stored in users.pass_hash for `password`.
std::string HashPassword(std::string_view password);
// True when `password` is the one `stored` was made from.
bool PasswordMatches(std::string_view stored, std::string_view password);

}  // namespace kelvra
