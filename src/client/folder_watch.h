// The synced folder under watch (platform/client_watch.h): every real
// directory the ignore rules let through, kept in step as folders come and
// go, and the events on them read as changes and deletions.
//
// A file counts as changed once it is closed after writing (or moved in),
// never while it is still being written. Events on ignored paths, and on
// the client's own .kelvra, say nothing.
//
// Watches are a budget the system gives each user, shared with every other
// program of theirs (SystemWatchLimit). When it runs out, FolderWatch drops
// every watch it holds and says so: the caller then finds changes by
// rescanning. The environment variable KELVRA_WATCH_LIMIT=N caps the
// watches this process adds at N, a testing aid that reaches the fall-back
// without lowering the limit of the whole system. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/ignore_rules.h"
#include "platform/client_watch.h"

namespace kelvra::client {

inline constexpr const char* WatchLimitVariable = "KELVRA_WATCH_LIMIT";

struct FolderEvents {
  bool change = false;    // a file written or moved in, or a new folder
  bool deletion = false;  // a file or folder removed or moved away
  bool folders = false;   // folders came or went: the watches need refreshing
  bool rules = false;     // the ignore file changed
  bool overflow = false;  // events were lost: only a full rescan knows what changed
  bool any() const { return change || deletion || folders || rules || overflow; }
};

class FolderWatch {
 public:
  explicit FolderWatch(std::string root);

  enum class Setup { Watching, LimitReached, Failed };
  // Watches every directory of the folder that `rules` let through, and
  // stops watching those gone or now ignored; cheap to call again (a folder
  // watched already keeps its watch). On LimitReached or Failed every
  // watch is dropped and *problem says why.
  Setup Refresh(const IgnoreRules& rules, std::string* problem);

  // Waits up to `timeout_ms` for events or a quit request, and adds what
  // they mean to *events. With nothing watched, it only sleeps.
  platform::Status Wait(int timeout_ms, const IgnoreRules& rules, FolderEvents* events);

  size_t watched() const { return paths_.size(); }
  // The most watches this process adds (KELVRA_WATCH_LIMIT), or -1.
  int64_t cap() const { return cap_; }

 private:
  void DropAll();

  std::string root_;
  platform::DirectoryWatcher watcher_;
  std::map<int, std::string> paths_;  // watch id -> folder, relative ("" for the top)
  int64_t cap_ = -1;
};

}  // namespace kelvra::client
