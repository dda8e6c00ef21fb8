// The time stamps of file versions, and the serverTime that replies hand
// out, both taken from relay.db.
//
// A device pulls changes with since = the newest updatedAt (or, after an
// empty reply, the serverTime) it has seen, and gets only rows stamped
// later. So no version may ever be stamped at or below a serverTime already
// handed out, or below a stamp of its account already handed out: across
// threads, across server processes sharing relay.db, and across restarts
// with the wall clock set back. Two values in relay.db make that hold:
//
//  - each account's newest stamp (the greatest files.updated_at): a push
//    stamps every row it writes, one after the other, above it, inside its
//    write transaction, so stamps follow commit order;
//  - the stamp floor (relay_meta 'stamp_floor'): every serverTime handed
//    out is at or below it, and every stamp above it. Handing out a
//    serverTime first raises the floor to FloorLeadMs past the wall clock
//    when it is less than FloorMarginMs ahead, so it is written at most
//    every few hundred milliseconds, and stamps run at most FloorLeadMs
//    ahead of the wall clock.
//
// Thread-safe. The floor row is made by the schema migration.
#pragma once

#include <cstdint>

namespace kelvra {

inline constexpr int64_t FloorLeadMs = 1000;
inline constexpr int64_t FloorMarginMs = 250;

// The stamp for the account's next version: above the wall clock, the
// account's newest stamp and the floor. Call inside the write transaction
// that writes the version; the following rows of that transaction take the
// following integers.
int64_t NextVersionStamp(int32_t user_id);

// The serverTime to put in a reply now: the wall clock, never above the
// floor (after the clock was set back, the floor minus FloorLeadMs), after
// raising the floor when needed. When the floor cannot be read at all (the
// database is failing, so nothing can be stamped either), the wall clock.
// Call outside a read transaction.
int64_t HandOutServerTime();

// Forgets the floor this process knew: for a database just opened.
void ForgetStampFloor();

// The serverTime for a wall-clock reading `now` under `floor` (pure).
int64_t ServerTimeUnder(int64_t now, int64_t floor);

}  // namespace kelvra
