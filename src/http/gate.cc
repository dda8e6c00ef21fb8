/*
 * Turns a session token into a user id by reading its sessions row; AuthenticateToken also pushes
 * the expiry forward, while SessionIsLive applies the same tests without writing.
 */
#include "http/gate.h"

#include <string>

#include "common/clock.h"
#include "common/numbers.h"
#include "db/relay_db.h"

namespace kelvra {

std::optional<int32_t> AuthenticateToken(std::string_view token) {
  if (token.size() != SessionTokenLength) return std::nullopt;
  DbRows rows = DbQuery("SELECT user_id,expires FROM sessions WHERE token=?", {token});
  if (rows.empty()) return std::nullopt;
  int64_t expires = ParseLeadingInt64(rows[0][1]);
  int64_t now = NowSeconds();
  // Equal to now still passes, so a session ending in this very second is accepted.
  if (expires < now) return std::nullopt;
  // Renew; a session already renewed within this second holds the value
  // the update would write, so the write is spared.
  int64_t renewed = now + SessionLifetime;
  // Example: now 1000 gives renewed 2593000, and a row already holding 2593000 skips the update.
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

}  // namespace kelvra
