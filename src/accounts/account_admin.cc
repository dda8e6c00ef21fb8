#include "accounts/account_admin.h"

#include "accounts/passwords.h"
#include "common/numbers.h"
#include "db/relay_db.h"

namespace kelvra {

std::vector<AccountRecord> ListAccounts() {
  std::vector<AccountRecord> accounts;
  DbForEachRow(
      "SELECT u.id,u.account,u.quota_bytes,(SELECT COUNT(*) FROM files f WHERE f.user_id=u.id "
      "AND f.deleted=0) FROM users u ORDER BY u.account",
      {}, [&](const DbCells& row) {
        AccountRecord a;
        a.id = ParseLeadingInt32(row[0]);
        a.account = std::string(row[1]);
        if (!row[2].empty()) a.quota_bytes = ParseLeadingInt64(row[2]);
        a.live_files = ParseLeadingInt64(row[3]);
        accounts.push_back(std::move(a));
      });
  return accounts;
}

std::vector<DeviceRecord> ListAccountDevices(int32_t user_id) {
  std::vector<DeviceRecord> devices;
  for (const DbRow& row :
       DbQuery("SELECT name,env,last_seen FROM devices WHERE user_id=? ORDER BY last_seen DESC",
               {std::to_string(user_id)})) {
    devices.push_back({row[0], row[1], ParseLeadingInt64(row[2])});
  }
  return devices;
}

std::optional<int32_t> FindAccount(std::string_view account) {
  DbRows rows = DbQuery("SELECT id FROM users WHERE account=?", {account});
  if (rows.empty()) return std::nullopt;
  return ParseLeadingInt32(rows[0][0]);
}

int SetAccountPassword(int32_t user_id, std::string_view password) {
  std::string user = std::to_string(user_id);
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok() ||
      DbRun("UPDATE users SET pass_hash=? WHERE id=?", {HashPassword(password), user}) != 1) {
    return -1;
  }
  int ended = DbRun("DELETE FROM sessions WHERE user_id=?", {user});
  return ended >= 0 && txn.Commit() ? ended : -1;
}

bool SetAccountQuota(int32_t user_id, std::optional<int64_t> quota_bytes) {
  std::string user = std::to_string(user_id);
  if (!quota_bytes) return DbRun("UPDATE users SET quota_bytes=NULL WHERE id=?", {user}) == 1;
  return DbRun("UPDATE users SET quota_bytes=? WHERE id=?", {std::to_string(*quota_bytes), user}) ==
         1;
}

}  // namespace kelvra
