#include "accounts/sessions.h"

#include <random>

#include "common/clock.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "db/relay_db.h"
#include "platform/process.h"

namespace kelvra {

namespace {

constexpr int MaxTokenAttempts = 8;

}  // namespace

std::string NewTokenText() {
  unsigned char bytes[32] = {};
  if (!platform::SystemRandomBytes(bytes, sizeof(bytes))) {
    // Last resort when the system source fails: seeded by the millisecond.
    // Two sessions made in the same millisecond then collide, which the
    // insert check in CreateSession catches.
    std::minstd_rand generator(static_cast<uint32_t>(NowMillis()));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(generator() & 0xff);
  }
  return HexLower(bytes, sizeof(bytes));
}

std::string CreateSession(int32_t user_id, std::string_view device) {
  std::string user = std::to_string(user_id);
  std::lock_guard<std::recursive_mutex> hold(DbLock());
  DbSavepoint part;
  // Room for the new one: the device's sessions beyond the newest
  // MaxSessionsPerDevice - 1 end, least recently used first (renewal moves
  // expires; among equals, the older row).
  if (!part.ok() ||
      DbRun("DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions "
            "WHERE user_id=? AND device=? ORDER BY expires DESC, rowid DESC LIMIT -1 OFFSET ?)",
            {user, device, std::to_string(MaxSessionsPerDevice - 1)}) < 0) {
    return std::string();
  }
  for (int attempt = 0; attempt < MaxTokenAttempts; ++attempt) {
    std::string token = NewTokenText();
    std::string expires = std::to_string(NowSeconds() + SessionLifetime);
    if (DbRun("INSERT INTO sessions(token,user_id,device,expires) VALUES(?,?,?,?)",
              {token, user, device, expires}) == 1) {
      return part.Release() ? token : std::string();
    }
  }
  return std::string();  // the savepoint rolls the ended sessions back
}

std::optional<int32_t> AuthenticateToken(std::string_view token) {
  if (token.size() != SessionTokenLength) return std::nullopt;
  DbRows rows = DbQuery("SELECT user_id,expires FROM sessions WHERE token=?", {token});
  if (rows.empty()) return std::nullopt;
  int64_t expires = ParseLeadingInt64(rows[0][1]);
  int64_t now = NowSeconds();
  if (expires < now) return std::nullopt;
  // Renew; a session already renewed within this second holds the value
  // the update would write, so the write is spared.
  int64_t renewed = now + SessionLifetime;
  if (expires != renewed) {
    DbRun("UPDATE sessions SET expires=? WHERE token=?", {std::to_string(renewed), token});
  }
  int32_t user_id = ParseLeadingInt32(rows[0][0]);
  if (user_id < 0) return std::nullopt;
  return user_id;
}

bool SessionIsLive(std::string_view token) {
  if (token.size() != SessionTokenLength) return false;
  DbRows rows = DbQuery("SELECT user_id,expires FROM sessions WHERE token=?", {token});
  return !rows.empty() && ParseLeadingInt64(rows[0][1]) >= NowSeconds() &&
         ParseLeadingInt32(rows[0][0]) >= 0;
}

int PurgeExpiredSessions() {
  return DbRun("DELETE FROM sessions WHERE expires<?", {std::to_string(NowSeconds())});
}

}  // namespace kelvra
