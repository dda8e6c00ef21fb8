// The file system as the sync client needs it: entries looked at without
// following symbolic links, directory listings with each entry's kind,
// files read in pieces and written beside their final name without ever
// following a link, modification times in nanoseconds, and a lock that keeps
// two passes off one folder.
//
// Paths are UTF-8 byte strings as in platform/fs.h (joined with JoinPath).
// Handles are owned by the objects holding them (move-only) and closed by
// their destructors. Calls that can fail return a Status or say so in their
// result; none throws. Thread-safe on distinct objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/status.h"

namespace kelvra::platform {

enum class EntryKind {
  Missing,    // nothing there (or a component of the path is not a directory)
  Regular,    // a plain file
  Directory,  // a real directory, not a link to one
  Link,       // a symbolic link, never followed
  Special,    // a device, pipe, socket or anything else
};

// What an entry is, never following a link at its last component.
struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
  uint64_t inode = 0;    // identity of the file on its device
  uint64_t device = 0;
};
// A missing entry is kind Missing with an ok status; any other failure to
// look (no rights on a parent, an I/O error) is a failed status.
Status InspectEntry(const std::string& path, EntryInfo* info);

struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::Missing;
};
// The entries of a directory ("." and ".." excluded), each with its kind
// (looked up without following links when the listing does not say). Fails
// when `path` cannot be opened as a directory, including when it is a link.
Status ListDirectoryEntries(const std::string& path, std::vector<DirectoryEntry>* entries);

// Creates `path` and every missing parent (0755). Existing directories are
// fine; an existing non-directory on the way is a failure.
Status MakeDirectories(const std::string& path);
// Removes an empty directory. Fails (harmlessly) when it is not empty.
Status RemoveEmptyDirectory(const std::string& path);

// A regular file opened for reading, refusing a link at its last
// component and anything that is not a regular file.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  static InputFile Open(const std::string& path, Status* status);
  bool ok() const { return handle_.valid(); }
  // The open file's own size, time and identity (it may have been replaced
  // under its name since).
  Status Inspect(EntryInfo* info) const;
  // Reads up to `size` bytes at `offset`; *got is 0 only at the end of the
  // file. Retries interrupted reads.
  Status ReadAt(uint64_t offset, char* buffer, size_t size, size_t* got) const;
  // Reads exactly `size` bytes at `offset`; a file that ends sooner fails.
  Status ReadExactly(uint64_t offset, char* buffer, size_t size) const;

 private:
  InputFile(FileHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_;
  std::string path_;
};

// A new file written in full, flushed, given its time and then renamed
// into place by the caller. Never opens through a link; the destructor
// closes a still-open file (the caller removes what it abandons).
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates `path` (0644), which must not exist yet.
  static OutputFile Create(const std::string& path, Status* status);
  bool ok() const { return handle_.valid(); }
  // Writes every byte, retrying short writes.
  Status Append(const char* data, size_t size);
  Status Sync();
  // Sets the modification (and access) time of the open file.
  Status SetModifiedTime(int64_t mtime_ns);
  Status Close();

 private:
  OutputFile(FileHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_;
  std::string path_;
};

// An exclusive advisory lock on a file (created when missing), held while
// the object lives and released by the system when the process ends in any
// way, so a killed process never leaves it behind.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting. `*busy` tells that another process
  // holds it (the status then fails too).
  static FileLock TryAcquire(const std::string& path, bool* busy, Status* status);
  bool ok() const { return handle_.valid(); }

 private:
  explicit FileLock(FileHandle handle) : handle_(handle) {}
  FileHandle handle_;
};

}  // namespace kelvra::platform
