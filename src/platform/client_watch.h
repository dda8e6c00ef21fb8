// What `kelvra-sync watch` needs from the system: being told when entries
// of a directory change, the system's bound on how many directories one
// user may watch, and the quit requests (interrupt, terminate) turned into
// a flag that every loop can look at and every wait wakes up for.
//
// A DirectoryWatcher watches single directories, not trees: the caller adds
// each folder it wants to hear about and learns of new ones from the
// events. Events say what happened to a name inside a watched directory;
// they carry no path beyond that name. The kernel's queue is bounded: when
// it overflows, an Overflow event says that some changes went unreported.
//
// A DirectoryWatcher belongs to one thread. The quit functions are
// thread-safe and may be called from any thread once CatchQuitRequests
// ran. Failures are values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/status.h"

namespace kelvra::platform {

// What happened to an entry of a watched directory; an event may carry
// several.
enum WatchEventKind : uint32_t {
  WrittenAndClosed = 1u << 0,  // a file opened for writing was closed
  Created = 1u << 1,           // a new entry (a file may still be being written)
  Removed = 1u << 2,
  MovedOut = 1u << 3,  // renamed away; `cookie` pairs it with its MovedIn
  MovedIn = 1u << 4,
  WatchedGone = 1u << 5,  // the watched directory itself was removed or moved
  Overflow = 1u << 6,     // the queue overflowed: events were lost (watch is -1)
};

struct WatchEvent {
  int watch = -1;      // as returned by Add
  uint32_t kinds = 0;  // WatchEventKind bits
  uint32_t cookie = 0;
  bool directory = false;  // the entry is a directory
  std::string name;        // the entry's name in the watched directory; empty for the directory
};

class DirectoryWatcher {
 public:
  DirectoryWatcher() = default;
  ~DirectoryWatcher();
  DirectoryWatcher(DirectoryWatcher&& other) noexcept;
  DirectoryWatcher& operator=(DirectoryWatcher&& other) noexcept;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  static DirectoryWatcher Open(Status* status);
  bool ok() const { return handle_.valid(); }

  enum class AddResult { Added, LimitReached, Failed };
  // Starts watching `directory` (never through a link). Adding a directory
  // watched already returns its existing id. LimitReached: the system's
  // bound on watches (SystemWatchLimit) is reached. Failed: gone, not a
  // directory, or another error in *status.
  AddResult Add(const std::string& directory, int* watch, Status* status);
  void Remove(int watch);

  // Waits up to `timeout_ms` for events, or until a quit request, and
  // appends what arrived (in order) to *events. Returns at once when
  // events are already queued; an empty result is a time-out or a quit.
  Status Wait(int timeout_ms, std::vector<WatchEvent>* events);

 private:
  explicit DirectoryWatcher(FileHandle handle) : handle_(handle) {}
  FileHandle handle_;
};

// How many directories one user may watch at once on this system, and
// where that bound is set; -1 when it cannot be read.
int64_t SystemWatchLimit();
extern const char* const SystemWatchLimitSetting;  // "fs.inotify.max_user_watches"

// From now on an interrupt (Ctrl-C) or terminate request sets the quit flag
// instead of ending the process, and wakes every wait below and
// DirectoryWatcher::Wait. Call once, from the main thread, before other
// threads start.
void CatchQuitRequests();
// True once a quit request arrived. Never true without CatchQuitRequests.
bool QuitRequested();
// Sleeps up to `timeout_ms`; returns early, true, when a quit request
// arrives (or had arrived).
bool SleepUnlessQuitRequested(int timeout_ms);

}  // namespace kelvra::platform
