// Accounts as an operator sees them (the admin tool): the list of accounts
// with their devices, a new password (which ends every session of the
// account), and quotas. Each call is one statement or one transaction.
// Thread-safe; failures are values.
#pragma once

#include <cstdint>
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

std::vector<AccountRecord> ListAccounts();
std::vector<DeviceRecord> ListAccountDevices(int32_t user_id);
std::optional<int32_t> FindAccount(std::string_view account);

// Stores a new password and ends every session of the account, in one
// transaction. The number of sessions ended, or -1 when nothing changed.
int SetAccountPassword(int32_t user_id, std::string_view password);
// Sets (or with nothing, removes) the account's quota. False on failure.
bool SetAccountQuota(int32_t user_id, std::optional<int64_t> quota_bytes);

}  // namespace kelvra
