// Throttling of password guessing: failed logins counted per (client
// address, account), per client address and in all, each over a window
// that starts with its first failure.
//
// - An address with PairFailureLimit failures for one account, or
//   AddressFailureLimit for any accounts, is refused without its password
//   being looked at until the window ends: "bad_credentials", as for a
//   wrong password.
// - A failure is answered after a delay that grows with the failures of
//   its address for that account (none for the first FreeFailures; then
//   BaseDelayMs, doubling, at most MaxDelayMs); a refusal after at least
//   BaseDelayMs, growing the same way. Beyond TotalFailureLimit failures in
//   all, every failure gets MaxDelayMs: guessing from many addresses is
//   slowed too.
// - Nothing here ever refuses or delays a correct password from an address
//   that did not fail: another client's failures lock nobody out.
// - A success from an address clears that address's count for the account.
//
// At most MaxTrackedKeys counters of each kind are kept; when full, those
// whose window ended go first, then the older half. Thread-safe; the clock is passed in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvra {

inline constexpr int64_t FailureWindowMs = 15 * 60 * 1000;
inline constexpr int PairFailureLimit = 10;
inline constexpr int AddressFailureLimit = 50;
inline constexpr int TotalFailureLimit = 1000;
inline constexpr int FreeFailures = 3;
inline constexpr int BaseDelayMs = 250;
inline constexpr int MaxDelayMs = 8000;
inline constexpr size_t MaxTrackedKeys = 100000;

class LoginThrottle {
 public:
  // Before a password is checked: the delay to refuse it with, or nothing
  // when it is to be checked.
  std::optional<int> Refusal(std::string_view address, std::string_view account, int64_t now_ms);
  // A wrong password (or an unknown account): the delay to answer with.
  int Failed(std::string_view address, std::string_view account, int64_t now_ms);
  void Succeeded(std::string_view address, std::string_view account);

 private:
  struct Count {
    int failures = 0;
    int64_t since_ms = 0;
  };
  using Counts = std::unordered_map<std::string, Count>;

  // The live count of `key` (a window that ended counts as none).
  int Live(const Counts& counts, const std::string& key, int64_t now_ms) const;
  void Add(Counts& counts, const std::string& key, int64_t now_ms);
  static void Prune(Counts& counts, int64_t now_ms);
  int DelayFor(int failures, int64_t now_ms) const;

  std::mutex lock_;
  Counts pairs_;      // guarded by lock_
  Counts addresses_;  // guarded by lock_
  Count total_;       // guarded by lock_
};

// The one throttle of the server's logins.
LoginThrottle& ServerLoginThrottle();

}  // namespace kelvra
