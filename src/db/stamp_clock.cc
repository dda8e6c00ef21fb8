#include "db/stamp_clock.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/clock.h"
#include "common/numbers.h"
#include "db/relay_db.h"

namespace kelvra {

namespace {

// The greatest floor this process has read or written; never above what
// relay.db held at that moment, so anything handed out under it is safe.
std::atomic<int64_t> KnownFloor{0};

void NoteFloor(int64_t floor) {
  int64_t known = KnownFloor.load();
  while (floor > known && !KnownFloor.compare_exchange_weak(known, floor)) {
  }
}

int64_t StoredFloor() {
  DbRows rows = DbQuery("SELECT value FROM relay_meta WHERE name='stamp_floor'");
  return rows.empty() ? 0 : ParseLeadingInt64(rows[0][0]);
}

// Raises the stored floor to at least `wanted` and returns what it holds.
int64_t RaiseFloor(int64_t wanted) {
  std::lock_guard<std::recursive_mutex> hold(DbLock());
  std::string value = std::to_string(wanted);
  DbRun("UPDATE relay_meta SET value=? WHERE name='stamp_floor' AND value<?", {value, value});
  int64_t stored = StoredFloor();
  NoteFloor(stored);
  return stored;
}

}  // namespace

int64_t NextVersionStamp(int32_t user_id) {
  DbRows newest =
      DbQuery("SELECT MAX(updated_at) FROM files WHERE user_id=?", {std::to_string(user_id)});
  int64_t last = newest.empty() ? 0 : ParseLeadingInt64(newest[0][0]);
  // The floor this process knows may be above the stored one only when a
  // raise was lost with its transaction; the higher of the two is safe.
  int64_t floor = std::max(StoredFloor(), KnownFloor.load());
  return std::max({NowMillis(), last + 1, floor + 1});
}

void ForgetStampFloor() { KnownFloor.store(0); }

int64_t ServerTimeUnder(int64_t now, int64_t floor) {
  return std::min(std::max(now, floor - FloorLeadMs), floor);
}

int64_t HandOutServerTime() {
  int64_t now = NowMillis();
  int64_t floor = KnownFloor.load();
  if (now + FloorMarginMs > floor) floor = RaiseFloor(now + FloorLeadMs);
  if (floor <= 0) return now;
  return ServerTimeUnder(now, floor);
}

}  // namespace kelvra
