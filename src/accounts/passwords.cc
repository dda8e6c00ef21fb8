/*
 * Makes and checks the stored password forms. Derive draws a fresh 16-byte salt, runs PBKDF2 at
 * PasswordRounds and formats "$scheme$i=N$salt$key". Parse splits that text back into its parts,
 * and CheckPassword then re-derives with the stored salt and rounds and compares in constant time.
 * A bare 64-hex legacy hash is compared with the SHA-256 of the password. The wrapped scheme feeds
 * the hex SHA-256 of the password into PBKDF2, which is how WrapLegacyHash upgrades a legacy hash
 * without knowing the password.
 */
#include "accounts/passwords.h"

#include <array>

#include "common/numbers.h"
#include "common/process_state.h"
#include "common/sha256.h"
#include "platform/digest.h"
#include "platform/process.h"

namespace kelvra {

namespace {

constexpr std::string_view PlainScheme = "pbkdf2-sha256";
constexpr std::string_view WrappedScheme = "pbkdf2-sha256-legacy";
constexpr size_t SaltBytes = 16;

// True when a and b are equal, looking at every byte of both whatever
// their content (only their lengths, which are not secret, may end it
// early).
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  // OR-ing the XOR of every byte pair means the loop never stops at the first difference.
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// The key of `secret` and the salt given in hex, in hex; empty on failure.
std::string DerivedKey(std::string_view secret, std::string_view salt_hex, uint32_t rounds) {
  platform::Sha256Bytes key{};
  // The salt passed on is the hex text itself, not its decoded bytes, so hashes check only against
  // the same hex form.
  if (!platform::Pbkdf2Sha256(secret, salt_hex, rounds, &key)) return std::string();
  // 32 key bytes become 64 lower-case hex digits, the form Parse demands of a stored key.
  return HexLower(key.data(), key.size());
}

std::string Format(std::string_view scheme, uint32_t rounds, const std::string& salt,
                   const std::string& key) {
  // Example: scheme "pbkdf2-sha256" with 600000 rounds yields "$pbkdf2-sha256$i=600000$" followed
  // by the 32-digit salt, "$" and the 64-digit key.
  return "$" + std::string(scheme) + "$i=" + std::to_string(rounds) + "$" + salt + "$" + key;
}

std::optional<std::string> FreshSalt() {
  std::array<unsigned char, SaltBytes> salt{};
  if (!platform::SystemRandomBytes(salt.data(), salt.size())) return std::nullopt;
  return HexLower(salt.data(), salt.size());
}

std::optional<std::string> Derive(std::string_view scheme, std::string_view secret) {
  std::optional<std::string> salt = FreshSalt();
  if (!salt) return std::nullopt;
  // The rounds go into the stored text, so raising PasswordRounds later leaves old hashes
  // checkable, and CheckPassword reports them as outdated.
  uint32_t rounds = PasswordRounds;
  std::string key = DerivedKey(secret, *salt, rounds);
  if (key.empty()) return std::nullopt;
  return Format(scheme, rounds, *salt, key);
}

struct Parsed {
  std::string_view scheme;
  uint32_t rounds = 0;
  std::string_view salt;
  std::string_view key;
};

// "$scheme$i=N$salt$key", with N of 1 to 2^31-1 digits and a key of 64 hex
// digits; nothing for anything else.
std::optional<Parsed> Parse(std::string_view stored) {
  std::string_view fields[4];
  if (stored.empty() || stored[0] != '$') return std::nullopt;
  stored.remove_prefix(1);
  for (int i = 0; i < 4; ++i) {
    // The first three fields end at a '$'; the fourth takes the rest. Text with fewer separators
    // fails here.
    size_t end = i < 3 ? stored.find('$') : stored.size();
    if (end == std::string_view::npos) return std::nullopt;
    fields[i] = stored.substr(0, end);
    // The min keeps remove_prefix within bounds when the end falls on the last character.
    stored.remove_prefix(std::min(end + 1, stored.size()));
  }
  std::string_view rounds = fields[1];
  // "i=" plus 1 to 10 digits. Example: "i=600000" passes and yields 600000, while "i=" or "i=6x"
  // fails.
  if (rounds.size() < 3 || rounds.substr(0, 2) != "i=" || rounds.size() > 12 ||
      rounds.find_first_not_of("0123456789", 2) != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t n = ParseLeadingInt64(rounds.substr(2));
  // The 10-digit limit still lets values above INT32_MAX through, so this bound keeps the uint32_t
  // cast exact.
  if (n < 1 || n > INT32_MAX || !IsLowerHexSha256(fields[3]) || fields[2].empty()) {
    return std::nullopt;
  }
  return Parsed{fields[0], static_cast<uint32_t>(n), fields[2], fields[3]};
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password) {
  return Derive(PlainScheme, password);
}

PasswordCheck CheckPassword(std::string_view stored, std::string_view password) {
  // Checked first: a bare legacy hash has no '$' and would fail Parse.
  if (IsLowerHexSha256(stored)) {
    std::string legacy = Sha256Hex(password);
    // An empty digest is treated as a mismatch rather than compared.
    return !legacy.empty() && SameBytes(legacy, stored) ? PasswordCheck::MatchOutdated
                                                        : PasswordCheck::Mismatch;
  }
  std::optional<Parsed> parsed = Parse(stored);
  // An unknown scheme counts as a mismatch rather than an error, so the login simply fails.
  if (!parsed || (parsed->scheme != PlainScheme && parsed->scheme != WrappedScheme)) {
    return PasswordCheck::Mismatch;
  }
  bool wrapped = parsed->scheme == WrappedScheme;
  // A wrapped key was derived from the legacy hex digest, so the password is hashed the same way
  // before PBKDF2.
  std::string secret = wrapped ? Sha256Hex(password) : std::string(password);
  std::string key = DerivedKey(secret, parsed->salt, parsed->rounds);
  if (key.empty() || !SameBytes(key, parsed->key)) return PasswordCheck::Mismatch;
  // A hash with more rounds than PasswordRounds is a plain Match and is not renewed.
  bool outdated = wrapped || parsed->rounds < PasswordRounds;
  return outdated ? PasswordCheck::MatchOutdated : PasswordCheck::Match;
}

std::optional<std::string> WrapLegacyHash(std::string_view stored) {
  if (!IsLowerHexSha256(stored)) return std::nullopt;
  // The legacy hex digest itself becomes the PBKDF2 secret, under the wrapped scheme's name.
  return Derive(WrappedScheme, stored);
}

void SpendPasswordCheckTime(std::string_view password) {
  // Fixed salt, current rounds and a discarded result: only the time spent matters.
  DerivedKey(password, "00000000000000000000000000000000", PasswordRounds);
}

}  // namespace kelvra
