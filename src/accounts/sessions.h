// Sessions: tokens of 64 lower-case hexadecimal digits encoding 32 random
// bytes, each standing for one row of the sessions table, and the look-up
// and renewal of a token that the gate in front of every protected route
// runs.
//
// CreateSession draws the bytes from the system's random source (a
// time-seeded generator only if that source fails), stores the session with
// expires = now in seconds + SessionLifetime, and draws again when the
// insert did not take effect (a token already in use), so a token it hands
// out always has its own row.
//
// AuthenticateToken looks a token up only when it is exactly
// SessionTokenLength bytes; a session whose expires (seconds) is not before
// the current second is accepted and renewed to now + SessionLifetime (no
// write when it already holds that value); a negative stored user id is
// refused (after the renewal).
//
// Sessions end: an account keeps at most MaxSessionsPerDevice sessions per
// device name (making one more ends the one used longest ago, in the same
// transaction), and PurgeExpiredSessions removes the expired ones (start-up
// runs it, and then every SessionPurgeIntervalSeconds). A client whose token
// was ended gets 401 and logs in again. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// Every accepted request moves its session's end this far past now.
inline constexpr int64_t SessionLifetime = 2592000;  // seconds (30 days)
// Tokens are 64 lower-case hex digits; no other length is looked up.
inline constexpr size_t SessionTokenLength = 64;
inline constexpr int MaxSessionsPerDevice = 10;
inline constexpr int SessionPurgeIntervalSeconds = 3600;

// Returns the new token, or empty text when no session row could be stored
// (the database is failing).
std::string CreateSession(int32_t user_id, std::string_view device);

// A fresh token text, not yet stored.
std::string NewTokenText();

// The user id of the live session, renewed; nothing when it is refused.
std::optional<int32_t> AuthenticateToken(std::string_view token);
// True when the token has a live session; looks only, renews nothing.
bool SessionIsLive(std::string_view token);

// Removes every session whose expires lies before the current second.
// Returns how many went, or -1 when the statement failed.
int PurgeExpiredSessions();

}  // namespace kelvra
