// POST /api/push.php: records a device's file changes as the current
// version of each path of the account.
//
// Changes are written in batches: each batch is one write transaction of at
// most PushBatchMs, with a savepoint per change, and other requests run
// between batches. So a change is all or nothing, two pushes never
// interleave the rows of one change, and a crash mid-push leaves the batches
// before it recorded (sending the push again is safe). The reply comes after
// the last batch. Every row written gets a stamp of its own from
// db/stamp_clock.h, one after the other in change order, so a manifest
// cursor never skips a version.
//
// A change is skipped (nothing written) when it breaks the rules of
// sync/push_rules.h (its path; a live file's sha256 and size; any entry of
// its chunk list: a version is written with its whole chunk list or not at
// all), or when its "base" is not a number. A deletion of a path the rules
// refuse is still written when that path is stored (a version from before
// the rules), so it can be cleared. (A stored version never holds a change
// back by its stamp: every new version is stamped above the account's
// newest.) A push whose "device" is longer than MaxDeviceNameBytes is
// refused whole with "invalid_input". A change that carries
// "base" (the updatedAt of the version the client last had; 0 for a path it
// believes new) is written only when the stored version is that one (or,
// for 0, when there is none), or when the stored version has the very
// content of the change (same deleted mark, sha256 and size: a push sent
// again after a lost reply); otherwise it is skipped and its path listed in
// "conflicts". When any change carries "base", the reply also has
// "conflicts" (paths as stored, in change order) and "updatedAt" (per
// change, the stamp of the version written, 0 when none). "needChunks"
// lists, in order and with duplicates, the chunk hashes the store lacks: no
// row, or a row whose file is gone (the row is then forgotten, so the
// upload stores the chunk again; the chunk files are looked at once each,
// before the first batch, outside the database lock). Thread-safe.
#pragma once

#include <cstdint>

#include "wire/reply_document.h"
#include "wire/request_document.h"

namespace kelvra {

// Longest time one batch of a push holds the database.
inline constexpr int64_t PushBatchMs = 20;

// An account with a quota (users.quota_bytes) has its whole push written
// in one transaction, and a push that would take the bytes its live files
// reference past the quota writes nothing and answers
// {"err":"quota_exceeded","ok":false}.
ReplyDocument HandlePush(int32_t user_id, const RequestDocument& doc);

// The bytes of the distinct chunks the account's live files reference:
// what a quota counts.
int64_t ReferencedBytes(int32_t user_id);

}  // namespace kelvra
