/*
 * Keeps one platform watch on each directory of the synced folder that the ignore rules and
 * PathProblem let through, and turns raw watch events into FolderEvents flags. Refresh walks the
 * tree depth-first with an explicit stack, building a new map of watch id to relative folder, then
 * removes the watches the old map has that the new one lacks. Wait looks up each event's watch in
 * that map to rebuild its path. Both share watcher_ and paths_, so Wait finds nothing before a
 * Refresh has succeeded, and Refresh is needed again whenever Wait sets folders.
 */
#include "client/folder_watch.h"

#include <set>
#include <vector>

#include "client/paths.h"
#include "common/numbers.h"
#include "platform/client_fs.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace kelvra::client {

namespace {

// "" stands for the top folder, so its children get no leading slash.
std::string Child(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

FolderWatch::FolderWatch(std::string root) : root_(std::move(root)) {
  std::optional<std::string> cap = platform::EnvironmentVariable(WatchLimitVariable);
  // Without the variable, cap_ stays -1 and no cap applies; a value of 0 makes every Refresh reach
  // the limit at once.
  if (cap && !cap->empty()) cap_ = ParseLeadingInt64(*cap);
}

void FolderWatch::DropAll() {
  // After this watcher_ is not ok, so Wait only sleeps and the next Refresh opens a new watcher.
  watcher_ = platform::DirectoryWatcher();  // closing it ends every watch
  paths_.clear();
}

FolderWatch::Setup FolderWatch::Refresh(const IgnoreRules& rules, std::string* problem) {
  platform::Status status;
  // An open watcher is reused, so folders still watched keep their ids in paths_.
  if (!watcher_.ok()) watcher_ = platform::DirectoryWatcher::Open(&status);
  if (!watcher_.ok()) {
    *problem = status.ToString();
    return Setup::Failed;
  }
  std::map<int, std::string> paths;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    std::string full = folder.empty() ? root_ : platform::JoinPath(root_, folder);
    // The cap is checked before each Add. With a cap of 2 and three folders, two watches are added
    // and the third folder returns LimitReached.
    if (cap_ >= 0 && static_cast<int64_t>(paths.size()) >= cap_) {
      DropAll();
      *problem = "the watch limit for testing (" + std::string(WatchLimitVariable) + "=" +
                 std::to_string(cap_) + ") is reached";
      return Setup::LimitReached;
    }
    int watch = -1;
    platform::DirectoryWatcher::AddResult added = watcher_.Add(full, &watch, &status);
    if (added == platform::DirectoryWatcher::AddResult::LimitReached) {
      DropAll();
      *problem = status.ToString();
      return Setup::LimitReached;
    }
    if (added == platform::DirectoryWatcher::AddResult::Failed) {
      // A subfolder that cannot be watched is skipped with everything below it; only a failure on
      // the top folder fails the whole refresh.
      if (!folder.empty()) continue;  // gone meanwhile, or a link now: the scan tells
      DropAll();
      *problem = status.ToString();
      return Setup::Failed;
    }
    // The same directory reached twice (a bind mount inside itself).
    if (!paths.emplace(watch, folder).second) continue;
    std::vector<platform::DirectoryEntry> entries;
    // An unlistable directory keeps its watch, but nothing below it is walked.
    if (!platform::ListDirectoryEntries(full, &entries).ok()) continue;
    for (const platform::DirectoryEntry& entry : entries) {
      if (entry.kind != platform::EntryKind::Directory) continue;
      std::string path = Child(folder, entry.name);
      if (rules.Ignored(path, true) || !PathProblem(path).empty()) continue;
      folders.push_back(path);
    }
  }
  // Stale watches are removed only after the walk, so a folder watched before and now never loses
  // its watch in between.
  for (const auto& [watch, folder] : paths_) {
    if (paths.count(watch) == 0) watcher_.Remove(watch);
  }
  paths_ = std::move(paths);
  return Setup::Watching;
}

platform::Status FolderWatch::Wait(int timeout_ms, const IgnoreRules& rules, FolderEvents* events) {
  if (!watcher_.ok()) {  // nothing watched: only the quit request can wake us
    platform::SleepUnlessQuitRequested(timeout_ms);
    return platform::Status();
  }
  std::vector<platform::WatchEvent> raw;
  platform::Status status = watcher_.Wait(timeout_ms, &raw);
  // A rename inside the folder arrives as both halves together: a change,
  // not a deletion that waits.
  std::set<uint32_t> moved_in;
  // The first loop gathers the cookies of move-in halves, so the second can tell a rename between
  // watched folders from a move away.
  for (const platform::WatchEvent& e : raw) {
    if (e.kinds & platform::MovedIn) moved_in.insert(e.cookie);
  }
  for (const platform::WatchEvent& e : raw) {
    // Overflow is noted before the map lookup, so it counts even for a watch already given up.
    if (e.kinds & platform::Overflow) events->overflow = true;
    auto folder = paths_.find(e.watch);
    if (folder == paths_.end()) continue;  // a watch already given up
    if (e.kinds & platform::WatchedGone) {
      events->folders = true;
      continue;
    }
    std::string path = Child(folder->second, e.name);
    // The ignore file at the top counts as a rule change and a change, and is not itself filtered
    // by the rules.
    if (folder->second.empty() && e.name == IgnoreFileName) {
      events->rules = true;
      events->change = true;
      continue;
    }
    // An empty name means the event is on the watched directory itself.
    if (e.name.empty() || rules.Ignored(path, e.directory)) continue;
    bool paired_move = (e.kinds & platform::MovedOut) && moved_in.count(e.cookie) != 0;
    if (e.directory) {
      if (e.kinds & (platform::Created | platform::MovedIn)) events->change = true;
      if (e.kinds & (platform::Removed | platform::MovedOut)) {
        (paired_move ? events->change : events->deletion) = true;
      }
      events->folders = true;
      continue;
    }
    // Only close-after-write or a move-in counts as a file change, so a write still in progress
    // raises nothing.
    if (e.kinds & (platform::WrittenAndClosed | platform::MovedIn)) events->change = true;
    if (e.kinds & platform::Removed) events->deletion = true;
    if (e.kinds & platform::MovedOut) (paired_move ? events->change : events->deletion) = true;
  }
  return status;
}

}  // namespace kelvra::client
