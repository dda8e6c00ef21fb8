// Reading the synced folder: every regular file's content hash and chunks,
// and what must be left alone this pass.
//
// A file is read again only when its size, mtime or inode differ from
// when it was last hashed, or when it was modified so close to that moment
// that a later write could have kept all three (RacyWindowNs). Symbolic
// links and special files are skipped with one warning each, names the
// server would refuse are reported, and a folder that cannot be read hides
// nothing: whatever is under it counts as unknown, never as deleted. What
// the ignore rules exclude is not looked at (nor into) and counts as
// unknown too. A quit request (platform/client_watch.h) ends a scan early,
// leaving everything unknown. A scan reads the files to hash on threads of
// its own and joins them; call it from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/ignore_rules.h"
#include "client/state_db.h"
#include "platform/client_fs.h"

namespace kelvra::client {

inline constexpr int64_t RacyWindowNs = 2'000'000'000;
// Files read at once by a scan.
inline constexpr int HashThreads = 4;

struct LocalFile {
  platform::EntryInfo info;  // as it was when hashed
  std::string sha256;
  std::vector<ChunkRef> chunks;
  int64_t hashed_at_ns = 0;
  bool hashed_now = false;  // read in this scan (its cache is to be saved)
};

// Reads `full_path` whole: content hash, chunks and what it looked like.
// False, with the reason in *problem, when it cannot be read or changed
// while it was read. Thread-safe.
bool HashLocalFile(const std::string& full_path, LocalFile* file, std::string* problem);

struct FolderScan {
  std::map<std::string, LocalFile> files;  // by relative path
  std::set<std::string> directories;       // real directories (relative)
  std::set<std::string> left_alone;        // skipped entries and unreadable folders
  std::set<std::string> ignored;           // entries the rules exclude (not looked into)
  IgnoreRules rules;                       // the rules the scan followed
  // What kept files from syncing (unreadable files and folders, names the
  // server refuses), one line each, as warned.
  std::vector<std::string> problems;
  bool interrupted = false;  // a quit request ended the scan
  // True when the ignore rules leave `path` alone (also when it is not here).
  bool Ignored(const std::string& path) const;
  // True when this pass may not read `path` as present or absent: it, or
  // a folder above it, is left alone or ignored, or it is a directory here.
  bool Unknown(const std::string& path) const;
};

// Scans `root` (the synced folder), skipping its state folder and what
// `rules` exclude. `known` holds the last hashes; unchanged files take
// their chunks from `state`, which is only read. With `warn` false, the
// skipped entries and problems are collected but not printed.
FolderScan ScanFolder(const std::string& root, const IgnoreRules& rules,
                      const std::map<std::string, FileRecord>& known, StateDb& state,
                      bool warn = true);

// Nanoseconds since 1970 now, as file times count them.
int64_t WallClockNs();

}  // namespace kelvra::client
