// GET /api/manifest.php?since=..: the account's file versions written after
// `since` (milliseconds), oldest first, at most 5000, each with its
// chunk list in file order.
//
// The file list and every chunk list are read in one read transaction, so
// each entry shows exactly one version even while pushes run. Every version
// has a stamp of its own, and every version the reply does not show is
// stamped after both its last entry's updatedAt and its serverTime
// (db/stamp_clock.h): a client that continues from either never misses one.
// The reply (up to 5000 entries) is written as JSON text directly, exactly
// as the equivalent ReplyDocument would serialise. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra {

// The serialised reply document.
std::string HandleManifest(int32_t user_id, std::string_view since_text);

}  // namespace kelvra
