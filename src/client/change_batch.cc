/*
 * Times one batch of folder events: Change and Deletion record the first event and their latest
 * times, DueAt turns these into the pass time, and Clear starts a new batch.
 */
#include "client/change_batch.h"

#include <algorithm>

namespace kelvra::client {

void ChangeBatch::Note(int64_t now_ms) {
  if (first_ms_ < 0) first_ms_ = now_ms;
}

void ChangeBatch::Change(int64_t now_ms) {
  Note(now_ms);
  last_change_ms_ = now_ms;
}

void ChangeBatch::Deletion(int64_t now_ms) {
  Note(now_ms);
  last_deletion_ms_ = now_ms;
}

int64_t ChangeBatch::DueAt() const {
  int64_t due = first_ms_;
  if (last_change_ms_ >= 0) due = std::max(due, last_change_ms_ + ChangeQuietMs);
  if (last_deletion_ms_ >= 0) due = std::max(due, last_deletion_ms_ + DeletionQuietMs);
  // The cap counts from the first event: a first event at 0 and a last change at 9500 give 10500,
  // but the pass is due at 10000.
  return std::min(due, first_ms_ + MaxBatchDelayMs);
}

void ChangeBatch::Clear() { *this = ChangeBatch(); }

}  // namespace kelvra::client
