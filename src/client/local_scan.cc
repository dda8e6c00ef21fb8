/*
 * Walks the synced folder and sorts each entry into ignored, left alone, a directory, or a file
 * with its whole-file SHA-256 and chunk list. A file whose size, mtime and inode match its stored
 * record reuses the cached hash and chunks. The remaining files are queued and hashed after the
 * walk on worker threads by HashLocalFile, which reads in 1 MiB pieces into both the digest and
 * the chunker and rejects a file that changed while it was read. The left_alone and ignored sets
 * let Unknown tell paths the scan did not judge from paths that are gone. A quit request ends the
 * scan with "" in left_alone, which marks every path as unknown.
 */
#include "client/local_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/chunker.h"
#include "client/paths.h"
#include "client/report.h"
#include "common/sha256.h"
#include "platform/client_watch.h"
#include "platform/fs.h"

namespace kelvra::client {

namespace {

// One read buffer of 1 MiB is reused for every piece of a file.
constexpr size_t ReadPieceBytes = 1 << 20;

bool SameFile(const platform::EntryInfo& a, const platform::EntryInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

// The cached hash of an unchanged file, when it can be trusted.
bool TakeCached(const platform::EntryInfo& info, const FileRecord& record, StateDb& state,
                LocalFile* file) {
  // A record that was never hashed or has no stored hash gives nothing to reuse.
  if (record.hashed_at_ns == 0 || record.local_sha256.empty()) return false;
  if (info.size != record.size || info.mtime_ns != record.mtime_ns || info.inode != record.inode) {
    return false;
  }
  // Modified just before it was hashed: a write in the same clock tick
  // may have left size, mtime and inode as they were.
  if (record.mtime_ns + RacyWindowNs > record.hashed_at_ns) return false;
  // The stored chunks must add up to the file's size; for example, chunks of 4 MiB and 1 MiB fit a
  // 5 MiB file, and any mismatch forces a rehash.
  std::vector<ChunkRef> chunks = state.LocalChunks(record.path);
  uint64_t total = 0;
  for (const ChunkRef& c : chunks) total += c.size;
  if (total != info.size) return false;
  file->info = info;
  file->sha256 = record.local_sha256;
  file->chunks = std::move(chunks);
  file->hashed_at_ns = record.hashed_at_ns;
  // hashed_now false marks the result as coming from the cache rather than from a fresh read.
  file->hashed_now = false;
  return true;
}

std::string Child(const std::string& folder, const std::string& name) {
  // The top folder is "", so top-level entries get no leading "/".
  return folder.empty() ? name : folder + "/" + name;
}

std::string FullPath(const std::string& root, const std::string& relative) {
  // The empty relative path maps to the root itself.
  return relative.empty() ? root : platform::JoinPath(root, relative);
}

// A file whose cached hash cannot be used.
struct ToHash {
  std::string path;
  LocalFile file;
  std::string why;  // when it could not be read
  // Stays false until HashLocalFile succeeds; why then holds the reason for the failure.
  bool ok = false;
};

// Reads the files on up to HashThreads threads: hashing is most of a scan
// of new or changed files, and files are independent.
void HashAll(const std::string& root, std::vector<ToHash>* files) {
  // The shared counter hands each index to exactly one thread, and each thread writes only its own
  // item, so the items need no lock.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files->size();) {
      ToHash& item = (*files)[i];
      item.ok = HashLocalFile(FullPath(root, item.path), &item.file, &item.why);
    }
  };
  size_t count = std::min<size_t>(HashThreads, files->size());
  // With zero or one file, the work runs on the calling thread and no threads are started.
  if (count <= 1) return work();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
}

}  // namespace

// Wall-clock nanoseconds, so the time can be compared with file mtimes in TakeCached.
int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool HashLocalFile(const std::string& full_path, LocalFile* file, std::string* problem) {
  platform::Status status;
  platform::InputFile input = platform::InputFile::Open(full_path, &status);
  if (!input.ok()) {
    *problem = status.ToString();
    return false;
  }
  platform::EntryInfo before;
  status = input.Inspect(&before);
  if (!status.ok()) {
    *problem = status.ToString();
    return false;
  }
  // The time is taken before reading, so a write during the read gets an mtime later than
  // hashed_at_ns.
  file->hashed_at_ns = WallClockNs();
  Sha256 whole;
  ChunkStream stream;
  // Cleared because the LocalFile passed in may already hold chunks.
  file->chunks.clear();
  auto on_chunk = [&](std::string_view chunk) {
    file->chunks.push_back({Sha256Hex(chunk), chunk.size()});
  };
  std::string piece(ReadPieceBytes, '\0');
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    status = input.ReadAt(offset, piece.data(), piece.size(), &got);
    if (!status.ok()) {
      *problem = status.ToString();
      return false;
    }
    if (got == 0) break;
    // The quit check runs after each piece, so stopping never waits for a whole large file.
    if (platform::QuitRequested()) {
      *problem = "the client was asked to stop";
      return false;
    }
    std::string_view data(piece.data(), got);
    whole.Update(data);
    stream.Add(data, on_chunk);
    offset += got;
  }
  // Flushes the final, possibly short, chunk.
  stream.Finish(on_chunk);
  platform::EntryInfo after;
  status = input.Inspect(&after);
  // Unchanged metadata and an offset equal to the final size show that the file was not grown,
  // truncated or replaced during the read.
  if (!status.ok() || !SameFile(before, after) || offset != after.size) {
    *problem = "it changed while it was read";
    return false;
  }
  file->info = after;
  file->sha256 = whole.HexDigest();
  file->hashed_now = true;
  if (file->sha256.empty()) {
    *problem = "hashing failed";
    return false;
  }
  return true;
}

bool FolderScan::Ignored(const std::string& path) const {
  // A path counts as ignored if the walk recorded it or the rules match it now; membership in
  // directories tells the rules whether it is a folder.
  return ignored.count(path) != 0 || rules.Ignored(path, directories.count(path) != 0);
}

bool FolderScan::Unknown(const std::string& path) const {
  // A scanned directory, or a scan with "" left alone, is always unknown.
  if (directories.count(path) != 0 || left_alone.count("") != 0) return true;
  // For "a/b/c" this checks "a", then "a/b", then "a/b/c", and finally asks Ignored about the full
  // path.
  for (size_t slash = 0;; ++slash) {
    slash = path.find('/', slash);
    std::string above = path.substr(0, slash);
    if (left_alone.count(above) != 0 || ignored.count(above) != 0) return true;
    if (slash == std::string::npos) return Ignored(path);
  }
}

FolderScan ScanFolder(const std::string& root, const IgnoreRules& rules,
                      const std::map<std::string, FileRecord>& known, StateDb& state, bool warn) {
  FolderScan scan;
  // The rules are copied in so that Ignored and Unknown can be used after the scan returns.
  scan.rules = rules;
  auto problem_found = [&](const std::string& line) {
    if (warn) Warn(line);
    scan.problems.push_back(line);
  };
  std::vector<ToHash> to_hash;  // read once the walk is done, on several threads
  // An explicit stack, starting at the top folder "", gives a depth-first walk without recursion.
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    std::vector<platform::DirectoryEntry> entries;
    platform::Status listed = platform::ListDirectoryEntries(FullPath(root, folder), &entries);
    if (!listed.ok()) {
      problem_found("cannot read the folder " + Quoted(folder.empty() ? root : folder) + " (" +
                    listed.ToString() + "); what it holds is left as it is this pass");
      // The unreadable folder is left alone so its contents are not taken as deleted.
      scan.left_alone.insert(folder);
      continue;
    }
    for (platform::DirectoryEntry& entry : entries) {
      if (platform::QuitRequested()) {
        // Nothing seen so far may be read as deleted: the pass ends here.
        scan.interrupted = true;
        scan.left_alone.insert("");
        return scan;
      }
      std::string path = Child(folder, entry.name);
      // Missing means the entry vanished between the listing and now.
      if (entry.kind == platform::EntryKind::Missing) continue;  // gone meanwhile
      if (rules.Ignored(path, entry.kind == platform::EntryKind::Directory)) {
        scan.ignored.insert(path);
        // An ignored directory is never pushed onto the stack, so nothing inside it is listed.
        continue;
      }
      std::string problem = PathProblem(path);
      if (!problem.empty()) {
        problem_found("not synced: " + Quoted(path) + " " + problem +
                      ", which the server does not accept; rename it to sync it");
        scan.left_alone.insert(path);
        continue;
      }
      switch (entry.kind) {
        case platform::EntryKind::Directory:
          scan.directories.insert(path);
          folders.push_back(path);
          break;
        case platform::EntryKind::Link:
          if (warn) Warn("skipped the symbolic link " + Quoted(path) + " (links are not synced)");
          scan.left_alone.insert(path);
          break;
        case platform::EntryKind::Special:
          if (warn) Warn("skipped " + Quoted(path) + ": not a regular file");
          scan.left_alone.insert(path);
          break;
        default: {
          LocalFile file;
          platform::EntryInfo info;
          platform::Status looked = platform::InspectEntry(FullPath(root, path), &info);
          // The cache is tried only for a regular file that is still present and has a stored
          // record.
          auto record = known.find(path);
          if (looked.ok() && info.kind == platform::EntryKind::Regular && record != known.end() &&
              TakeCached(info, record->second, state, &file)) {
            scan.files.emplace(path, std::move(file));
            break;
          }
          // Every other file is queued with just its path; HashAll fills in the rest.
          to_hash.emplace_back();
          to_hash.back().path = path;
          break;
        }
      }
    }
  }
  HashAll(root, &to_hash);
  // A quit during hashing leaves some items unread, so the whole scan is marked interrupted rather
  // than partly trusted.
  if (platform::QuitRequested()) {
    scan.interrupted = true;
    scan.left_alone.insert("");
    return scan;
  }
  for (ToHash& item : to_hash) {
    // An unreadable file is left alone, so it is neither uploaded nor treated as deleted.
    if (!item.ok) {
      problem_found("cannot read " + Quoted(item.path) + " (" + item.why +
                    "); it syncs on a later pass");
      scan.left_alone.insert(item.path);
      continue;
    }
    scan.files.emplace(std::move(item.path), std::move(item.file));
  }
  return scan;
}

}  // namespace kelvra::client
