// One full pass of `kelvra-sync sync DIR`: pull the manifest to its end,
// scan the folder, keep both sides of every conflict, push local changes
// with their base, upload exactly the chunks the server lists, then write
// the server's new versions here and apply its deletions.
//
// Safe to stop at any point (a kill, a power cut, the server going away):
// the next pass picks up from the state in DIR/.kelvra/state.db without
// sending again what the server already has, and a file is only ever
// replaced whole. A quit request (Ctrl-C, SIGTERM; platform/client_watch.h)
// ends a pass cleanly: the chunk in flight finishes, the file being
// assembled is abandoned and removed, nothing else starts. A second pass on
// the same folder waits for none: it reports the folder busy. Paths the
// folder's ignore rules (client/ignore_rules.h) exclude are left alone.
//
// Each pass ends with one summary line on standard output ("synced: 12 up,
// 3 down, 1 conflict, 0 errors (...)"), with a progress line before it on a
// terminal while data moves, and records its outcome for `status`
// (client/pass_record.h). Call from the main thread; it starts threads of
// its own for hashing, uploads and downloads, and joins them.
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
inline constexpr int DownloadThreads = 4;
// How many times a pass pulls again after the server reported conflicts
// (another device pushed in between) before leaving the rest to the next.
inline constexpr int MaxPushRounds = 4;

struct SyncOptions {
  bool allow_mass_delete = false;
  // For watch: pull the server's changes (trying once) and go on with a
  // full pass only when they hold something this folder has not agreed on
  // yet.
  bool only_if_remote_news = false;
  // For watch: no summary line for a pass that changed nothing.
  bool quiet_when_idle = false;
  bool heartbeat = true;  // report the device to the server first
};

enum class PassResult {
  Completed,     // the pass ran to its end (files may wait for chunks)
  NothingNew,    // only_if_remote_news, and the server had nothing new
  Failed,        // stopped by an error (said on standard error)
  MassDeletion,  // stopped by the mass-delete guard; passes are paused
  Interrupted,   // stopped by a quit request
  Busy,          // another process is running a pass on the folder
};

struct PassOutcome {
  PassResult result = PassResult::Failed;
  bool changed = false;  // something was sent, written or deleted
  // Some changes could not be made yet (chunks not on the server, files
  // changed meanwhile): a later pass should come soon.
  bool unfinished = false;
  std::string error;  // what stopped the pass, as a person reads it
};

// Runs a pass on the linked folder `root`: opens its state, takes its lock,
// syncs. Prints its summary and warnings, not the error that stopped it
// (the caller decides how often to say that).
PassOutcome RunPass(const std::string& root, const SyncOptions& options);

// `kelvra-sync sync DIR`: one pass, its error said on standard error.
// Returns the exit code: 0 when the pass completed (files waiting for
// chunks the server does not have yet are reported and fetched by a later
// pass), 1 on an error or a quit request.
int RunSyncPass(const std::string& root, const SyncOptions& options);

}  // namespace kelvra::client
