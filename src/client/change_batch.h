// When `watch` runs a pass for local changes: not at the first event, but
// once the folder has been quiet for a moment, so that a program writing
// many files, or one file in several steps, costs one pass, not hundreds.
//
// A deletion waits longer than a change: editors and tools that save by
// deleting and writing anew, or that move a file out and back, would
// otherwise send a deletion and then the same file again, and every other
// device would delete and re-create it. No batch waits longer than
// MaxBatchDelayMs after its first event, so a folder that never falls
// quiet is still synced. Times are milliseconds of a monotonic clock,
// passed in. Pure; not thread-safe.
#pragma once

#include <cstdint>

namespace kelvra::client {

inline constexpr int64_t ChangeQuietMs = 1000;
inline constexpr int64_t DeletionQuietMs = 3000;
inline constexpr int64_t MaxBatchDelayMs = 10000;

class ChangeBatch {
 public:
  void Change(int64_t now_ms);
  void Deletion(int64_t now_ms);
  bool pending() const { return first_ms_ >= 0; }
  // When the pass for the batch is due; meaningful only while pending.
  int64_t DueAt() const;
  // The pass started: what happens from now on belongs to the next batch.
  void Clear();

 private:
  void Note(int64_t now_ms);

  int64_t first_ms_ = -1;
  int64_t last_change_ms_ = -1;
  int64_t last_deletion_ms_ = -1;
};

}  // namespace kelvra::client
