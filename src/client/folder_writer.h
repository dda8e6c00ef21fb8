// Changing the synced folder safely: a version from the server is written
// under .kelvra/tmp, checked against its SHA-256, flushed, given its mtime
// and only then renamed over its real name, so a file is never half-written
// under that name; a file is removed only while it is still the one the
// pass looked at. Nothing is written or removed through a symbolic link:
// every folder on the way is checked to be a real directory (and made when
// missing), files are opened with O_NOFOLLOW, and a link, a directory or a
// special file at the target is never replaced.
//
// Paths are relative to the folder and have passed PathProblem. One writer
// per pass; Write may run on several threads at once for distinct paths
// (each assembles in a temp file of its own), everything else on one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/state_db.h"
#include "platform/client_fs.h"

namespace kelvra::client {

enum class FetchResult { Ok, Missing, Failed };
// Fills *bytes with the chunk's verified bytes. Missing: nobody has it yet
// (the uploading device may not have sent it); Failed: *problem says why.
using ChunkFetcher =
    std::function<FetchResult(const ChunkRef& chunk, std::string* bytes, std::string* problem)>;

enum class WriteResult {
  Done,
  Pending,  // a chunk is not on the server yet: try on a later pass
  Changed,  // the local file changed since the scan: left for the next pass
  Refused,  // the path cannot be written safely (a link or a file on the way)
  Failed,   // reading or writing failed, or the server's data was wrong
};

class FolderWriter {
 public:
  explicit FolderWriter(std::string root);

  // Removes what killed passes left in the temp folder, and makes it.
  bool PrepareTempFolder(std::string* problem);

  // Writes `version` at `path`. `expected` is what the scan saw there
  // (kind Missing for nothing): anything else there now is left alone.
  // `fetch` is asked for the version's chunks one at a time, in order,
  // stopping at the first it cannot give. On Done, *written describes the
  // new file.
  WriteResult Write(const std::string& path, const RemoteVersion& version,
                    const platform::EntryInfo& expected, const ChunkFetcher& fetch,
                    platform::EntryInfo* written, std::string* problem);

  // Removes the file at `path` if it is still `expected`, then the folders
  // above it that this left empty.
  WriteResult Remove(const std::string& path, const platform::EntryInfo& expected,
                     std::string* problem);

  std::string FullPath(const std::string& path) const;

 private:
  // Checks (and with `create` makes) every folder above `path`.
  bool PrepareParents(const std::string& path, bool create, std::string* problem);
  bool StillExpected(const std::string& path, const platform::EntryInfo& expected,
                     std::string* problem);
  WriteResult Assemble(const std::string& temp, const RemoteVersion& version,
                       const ChunkFetcher& fetch, std::string* problem);

  std::string root_;
  std::string temp_folder_;
  std::atomic<int> temp_counter_{0};
};

}  // namespace kelvra::client
