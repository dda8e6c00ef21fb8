/*
 * Counts failed logins in three maps under one mutex: per address and account pair, per address,
 * and in total. Refusal reads the live counts before a password check, Failed adds to all three
 * and returns the reply delay, and Succeeded clears the pair. Each count lives for FailureWindowMs
 * from its first failure; a count whose window ended reads as zero and restarts on its next
 * failure. Full maps are pruned when a new key arrives.
 */
#include "accounts/login_throttle.h"

#include <algorithm>
#include <vector>

namespace kelvra {

namespace {

// Address and account as one key; the length prefix keeps any two pairs
// apart, whatever bytes the account holds.
std::string PairKey(std::string_view address, std::string_view account) {
  return std::to_string(address.size()) + ":" + std::string(address) + std::string(account);
}

bool Ended(int64_t since_ms, int64_t now_ms) { return now_ms - since_ms >= FailureWindowMs; }

// One more failure; a window that ended starts again with it.
template <typename Count>
void Bump(Count& count, int64_t now_ms) {
  // The reset sets failures to 0, so the increment below leaves 1, with the window starting now.
  if (count.failures == 0 || Ended(count.since_ms, now_ms)) count = Count{0, now_ms};
  ++count.failures;
}

}  // namespace

// Makes room: the counts whose window ended go, and if that is not enough,
// the older half. Rare and amortised: at most once per MaxTrackedKeys / 2
// new keys.
void LoginThrottle::Prune(Counts& counts, int64_t now_ms) {
  // Expired counts go first; they read as zero anyway, so dropping them changes no answer.
  std::erase_if(counts, [&](const auto& entry) { return Ended(entry.second.since_ms, now_ms); });
  if (counts.size() < MaxTrackedKeys) return;
  std::vector<int64_t> since;
  since.reserve(counts.size());
  for (const auto& entry : counts) since.push_back(entry.second.since_ms);
  // The median since_ms becomes the cut. Ties at the cut go as well, so at least half the entries
  // are removed.
  auto middle = since.begin() + static_cast<std::ptrdiff_t>(since.size() / 2);
  std::nth_element(since.begin(), middle, since.end());
  int64_t cut = *middle;
  std::erase_if(counts, [&](const auto& entry) { return entry.second.since_ms <= cut; });
}

int LoginThrottle::Live(const Counts& counts, const std::string& key, int64_t now_ms) const {
  auto it = counts.find(key);
  if (it == counts.end() || Ended(it->second.since_ms, now_ms)) return 0;
  return it->second.failures;
}

void LoginThrottle::Add(Counts& counts, const std::string& key, int64_t now_ms) {
  auto it = counts.find(key);
  // Only a new key can grow the map, so an existing key never triggers pruning.
  if (it == counts.end() && counts.size() >= MaxTrackedKeys) Prune(counts, now_ms);
  Bump(counts[key], now_ms);
}

int LoginThrottle::DelayFor(int failures, int64_t now_ms) const {
  // When 1000 or more failures fell within the total window, every delay is the maximum, whatever
  // this pair's count.
  bool flooded = !Ended(total_.since_ms, now_ms) && total_.failures >= TotalFailureLimit;
  if (flooded) return MaxDelayMs;
  if (failures <= FreeFailures) return 0;
  // Example: failures 4 gives 250 ms, 5 gives 500 ms, and 9 gives 250 << 5 = 8000 ms, the cap. The
  // clamp at 16 keeps the shift within int.
  int doublings = std::min(failures - FreeFailures - 1, 16);
  return std::min(MaxDelayMs, BaseDelayMs << doublings);
}

std::optional<int> LoginThrottle::Refusal(std::string_view address, std::string_view account,
                                          int64_t now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  int pair = Live(pairs_, PairKey(address, account), now_ms);
  int from_address = Live(addresses_, std::string(address), now_ms);
  if (pair < PairFailureLimit && from_address < AddressFailureLimit) return std::nullopt;
  // Refusal needs at least 10 pair or 50 address failures, so DelayFor is already at its cap here.
  // The max still guarantees BaseDelayMs.
  return std::max(DelayFor(std::max(pair, from_address), now_ms), BaseDelayMs);
}

int LoginThrottle::Failed(std::string_view address, std::string_view account, int64_t now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string pair_key = PairKey(address, account);
  std::string address_key(address);
  Add(pairs_, pair_key, now_ms);
  Add(addresses_, address_key, now_ms);
  Bump(total_, now_ms);
  // The new failure is counted before the delay is taken: the first three return 0 and the fourth
  // returns 250 ms.
  return DelayFor(Live(pairs_, pair_key, now_ms), now_ms);
}

void LoginThrottle::Succeeded(std::string_view address, std::string_view account) {
  std::lock_guard<std::mutex> hold(lock_);
  pairs_.erase(PairKey(address, account));
}

LoginThrottle& ServerLoginThrottle() {
  // Built on first call; function-local static initialisation is thread-safe. The object is never
  // destroyed, so late callers still find it.
  static LoginThrottle* throttle = new LoginThrottle();
  return *throttle;
}

}  // namespace kelvra
