/*
 * Manages accounts in the relay database: creating them, listing them with their live-file counts
 * and devices, finding an id by name, and changing a password or quota. Every new password goes
 * through HashPassword first, and each function returns a failure value without writing when
 * hashing fails. A password change updates the user and deletes its sessions inside one write
 * transaction, committing only when both statements succeed. The two functions that rewrite stored
 * hashes update only where the stored hash still equals the one they read, so a concurrent
 * password change is never overwritten.
 */
#include "accounts/account_admin.h"

#include "accounts/passwords.h"
#include "common/clock.h"
#include "common/numbers.h"
#include "db/relay_db.h"

namespace kelvra {

// Returns an empty result when hashing fails or the name cannot be read back; otherwise Created
// with the new id, or Exists with id 0.
AccountCreation CreateAccount(std::string_view account, std::string_view password) {
  std::optional<std::string> hash = HashPassword(password);
  if (!hash) return {};
  // INSERT OR IGNORE leaves an existing row untouched, so the number of changed rows tells whether
  // this call made the account.
  int inserted = DbRun("INSERT OR IGNORE INTO users(account,pass_hash,created_at) VALUES(?,?,?)",
                       {account, *hash, std::to_string(NowMillis())});
  DbRows rows = DbQuery("SELECT id FROM users WHERE account=?", {account});
  if (rows.empty()) return {};
  // An insert that did not take effect while the name exists lost a race
  // with a simultaneous registration: the account is someone else's.
  if (inserted != 1) return {AccountCreation::Outcome::Exists, 0};
  return {AccountCreation::Outcome::Created, ParseLeadingInt32(rows[0][0])};
}

std::vector<AccountRecord> ListAccounts() {
  std::vector<AccountRecord> accounts;
  DbForEachRow(
      "SELECT u.id,u.account,u.quota_bytes,(SELECT COUNT(*) FROM files f WHERE f.user_id=u.id "
      "AND f.deleted=0) FROM users u ORDER BY u.account",
      {}, [&](const DbCells& row) {
        AccountRecord a;
        a.id = ParseLeadingInt32(row[0]);
        a.account = std::string(row[1]);
        // An empty cell leaves quota_bytes at its default.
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
  std::optional<std::string> hash = HashPassword(password);
  if (!hash) return -1;
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok() || DbRun("UPDATE users SET pass_hash=? WHERE id=?", {*hash, user}) != 1) {
    return -1;
  }
  int ended = DbRun("DELETE FROM sessions WHERE user_id=?", {user});
  // Returns the number of sessions ended, for example 3 for a user signed in on three devices, or
  // -1 when the delete or the commit fails.
  return ended >= 0 && txn.Commit() ? ended : -1;
}

bool SetAccountQuota(int32_t user_id, std::optional<int64_t> quota_bytes) {
  std::string user = std::to_string(user_id);
  // False also when no user has this id, since exactly one row must change.
  if (!quota_bytes) return DbRun("UPDATE users SET quota_bytes=NULL WHERE id=?", {user}) == 1;
  return DbRun("UPDATE users SET quota_bytes=? WHERE id=?", {std::to_string(*quota_bytes), user}) ==
         1;
}

void RenewPasswordHash(int32_t user_id, std::string_view old_hash, std::string_view password) {
  std::optional<std::string> hash = HashPassword(password);
  if (!hash) return;  // the old form still works; the next login tries again
  DbRun("UPDATE users SET pass_hash=? WHERE id=? AND pass_hash=?",
        {*hash, std::to_string(user_id), old_hash});
}

// Counts only the rows actually rewritten; rows that WrapLegacyHash rejects are skipped. stop is
// checked before each row, so an early stop keeps the rows already done.
int WrapLegacyPasswordHashes(const std::function<bool()>& stop) {
  // Legacy hashes are exactly 64 characters; every newer form is longer.
  DbRows legacy = DbQuery("SELECT id,pass_hash FROM users WHERE length(pass_hash)=64");
  int wrapped = 0;
  for (const DbRow& row : legacy) {
    if (stop()) break;
    std::optional<std::string> hash = WrapLegacyHash(row[1]);
    if (!hash) continue;
    // Matching on the old hash makes the update miss if the password changed after the select.
    if (DbRun("UPDATE users SET pass_hash=? WHERE id=? AND pass_hash=?", {*hash, row[0], row[1]}) ==
        1) {
      ++wrapped;
    }
  }
  return wrapped;
}

}  // namespace kelvra
