// One full pass of `kelvra-sync sync DIR`: pull the manifest to its end,
// scan the folder, keep both sides of every conflict, push local changes
// with their base, upload exactly the chunks the server lists, then write
// the server's new versions here and apply its deletions.
//
// Safe to stop at any point (a kill, a power cut, the server going away):
// the next pass picks up from the state in DIR/.kelvra/state.db without
// sending again what the server already has, and a file is only ever
// replaced whole. A second pass on the same folder waits for none: it
// reports the folder busy. Call from the main thread; it starts worker
// threads of its own for uploads and joins them.
#pragma once

#include <string>

namespace kelvra::client {

// A pass that would delete more than this many files, or more than half of
// the files the folder and the server agree on, stops before deleting
// anything unless allowed.
inline constexpr size_t MassDeleteFiles = 1000;
// Changes per push, well under the 5000 entries of a manifest page.
inline constexpr size_t PushBatchChanges = 500;
inline constexpr size_t PushBatchBytes = 2 * 1024 * 1024;
inline constexpr int UploadThreads = 4;
// How many times a pass pulls again after the server reported conflicts
// (another device pushed in between) before leaving the rest to the next.
inline constexpr int MaxPushRounds = 4;

struct SyncOptions {
  bool allow_mass_delete = false;
};

// Runs a pass on the linked folder `root` and returns the exit code: 0
// when the pass completed (files waiting for chunks the server does not
// have yet are reported and fetched by a later pass), 1 on an error, with
// what happened and what to do said on standard error.
int RunSyncPass(const std::string& root, const SyncOptions& options);

}  // namespace kelvra::client
