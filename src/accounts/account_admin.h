// Accounts as an operator sees them (the admin tool): the list of accounts
// with their devices, new accounts, a new password (which ends every
// session of the account), and quotas; and the stored password hashes kept
// current (registration, login and start-up use these too). Each call is
// one statement or one transaction; key derivations run before them,
// outside the database lock. Thread-safe; failures are values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

struct AccountRecord {
  int32_t id = 0;
  std::string account;
  int64_t live_files = 0;
  std::optional<int64_t> quota_bytes;
};

struct DeviceRecord {
  std::string name;
  std::string env;
  int64_t last_seen = 0;  // ms since the epoch
};

struct AccountCreation {
  enum class Outcome { Created, Exists, Failed } outcome = Outcome::Failed;
  int32_t user_id = 0;
};
// A new account (the name is not validated here). Exists when the name is
// taken, also by a registration that got there first.
AccountCreation CreateAccount(std::string_view account, std::string_view password);

std::vector<AccountRecord> ListAccounts();
std::vector<DeviceRecord> ListAccountDevices(int32_t user_id);
std::optional<int32_t> FindAccount(std::string_view account);

// Stores a new password and ends every session of the account, in one
// transaction. The number of sessions ended, or -1 when nothing changed.
int SetAccountPassword(int32_t user_id, std::string_view password);
// Sets (or with nothing, removes) the account's quota. False on failure.
bool SetAccountQuota(int32_t user_id, std::optional<int64_t> quota_bytes);

// Stores `password`'s current form for the account, unless its stored hash
// is no longer `old_hash` (changed meanwhile: that change stands).
void RenewPasswordHash(int32_t user_id, std::string_view old_hash, std::string_view password);

// Wraps every legacy hash (accounts/passwords.h), one account at a time,
// until done or `stop()`; each only if unchanged meanwhile. Returns the
// number wrapped.
int WrapLegacyPasswordHashes(const std::function<bool()>& stop);

}  // namespace kelvra
