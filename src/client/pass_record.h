// What a pass leaves in the folder's state.db for `status` and for a
// running `watch`: when the last pass ended and how, the last one that
// completed, the problems of the last pass, and whether syncing is paused
// because the mass-delete guard stopped a pass.
//
// Kept in the settings table, so a folder linked by an older client simply
// has none yet. Not thread-safe (one StateDb per thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/state_db.h"

namespace kelvra::client {

struct PassRecord {
  int64_t last_pass_ms = 0;  // milliseconds since 1970 (UTC); 0: none yet
  bool last_pass_completed = false;
  std::string last_pass_summary;  // "12 up, 3 down, 1 conflict, 0 errors" or the error
  int64_t last_completed_ms = 0;
  std::string last_completed_summary;
  std::vector<std::string> errors;  // of the last pass, as they were reported
  // Why passes are paused (the mass-delete guard's message), or "".
  std::string paused;
};

PassRecord ReadPassRecord(StateDb& state);

// Records a pass that ended at `now_ms`. A completed pass also becomes the
// last completed one and lifts a pause; a pass the guard stopped pauses.
bool SavePassRecord(StateDb& state, int64_t now_ms, bool completed, const std::string& summary,
                    const std::vector<std::string>& errors, const std::string& pause_reason);

}  // namespace kelvra::client
