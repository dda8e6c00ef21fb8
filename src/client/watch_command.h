// `kelvra-sync watch DIR [--interval SECONDS]`: keeps a linked folder in
// step until asked to quit.
//
//  - Local changes: the folder's directories are watched (client/
//    folder_watch.h); a file counts once it is closed after writing, and
//    changes are gathered into one pass once the folder is quiet
//    (client/change_batch.h), deletions a little later than the rest.
//  - Remote changes: every interval the server's manifest is read from
//    the folder's cursor; a full pass follows only when it holds something
//    new. After a pass that changed something it is read again at once.
//  - Safety net: a full pass every FullRescanMs whatever the events said,
//    at once when the kernel lost events, and every interval when the
//    system's watch limit is reached (said once, with how to raise it).
//  - A pass the mass-delete guard stops pauses syncing, said once; watch
//    goes on when a pass completes, such as the `sync --allow-mass-delete`
//    the message asks for.
//  - Ctrl-C or SIGTERM: the pass in progress stops cleanly (the chunk in
//    flight finishes, a file being assembled is abandoned and removed) and
//    watch exits 0.
//
// Passes take the folder's lock one at a time, so `sync` and `status` can
// run beside watch; a pass that finds the folder busy is tried again at
// the next interval. Main thread only; platform::CatchQuitRequests must
// have run.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra::client {

inline constexpr int DefaultPollSeconds = 10;
inline constexpr int MaxPollSeconds = 86400;
// However quiet the events, a full pass this often catches what they missed.
inline constexpr int64_t FullRescanMs = 5 * 60 * 1000;
// A device that only polls still tells the server it is there this often.
inline constexpr int64_t HeartbeatEveryMs = 60 * 1000;

struct WatchOptions {
  std::string root;
  int interval_seconds = DefaultPollSeconds;
};

// Returns the exit code: 0 after a quit request, 1 when the folder is not
// linked (said on standard error).
int RunWatch(const WatchOptions& options);

}  // namespace kelvra::client
