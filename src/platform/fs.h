// Files and directories: paths, durable writes, replace-rename, directory
// sync, the advisory lock that marks a temp file as being written, and
// appending a line to a text file.
//
// Paths are UTF-8 byte strings, joined with the platform's separator by
// JoinPath and otherwise used as given (a platform with wide file names
// converts them at this boundary). File handles are opaque and owned by the
// objects that hold them (move-only). Calls that can fail return a Status
// saying why; none throws. All are thread-safe on distinct objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles.h"
#include "platform/status.h"

namespace kelvra::platform {

// The separator between path components ("/" on POSIX, "\" on Windows).
extern const char PathSeparator;

// `directory` + separator + `name`, nothing normalised: a directory that
// ends in a separator gives a doubled one, an empty one a leading one.
std::string JoinPath(std::string_view directory, std::string_view name);

// The path without its last component and the separator before it; the
// root keeps its separator. Empty when there is no separator at all.
std::string ParentDirectory(std::string_view path);

// The bytes an unprivileged writer may still use on the file system that
// holds `path`; false when it cannot be told.
bool FreeDiskBytes(const std::string& path, uint64_t* bytes);

// Creates one directory level. An existing directory is a failure too
// ("mkdir ...: File exists"); most callers ignore the result.
Status MakeDirectory(const std::string& path);

struct PathInfo {
  bool exists = false;
  bool regular = false;  // a plain file (not a directory or device)
  uint64_t size = 0;
};
// Never fails loudly: any error reads as a missing entry.
PathInfo StatPath(const std::string& path);

// A file opened for writing that is flushed to disk before it is published.
// The destructor closes a still-open file without syncing.
class WritableFile {
 public:
  WritableFile() = default;
  ~WritableFile();
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Creates `path`, which must not exist yet, and takes an exclusive lock on
  // it that lasts while the file is open, so that a clean-up in another
  // process (RemoveIfUnlocked) leaves it alone while it is being written.
  static WritableFile CreateExclusive(const std::string& path, Status* status);

  bool ok() const { return handle_.valid(); }
  // Writes every byte, retrying short writes.
  Status Append(const char* data, size_t size);
  // Flushes the written bytes to disk.
  Status Sync();
  // Closes the file, releasing its lock. Keep the file open across
  // RenameReplacing, so the lock covers the rename.
  Status Close();

 private:
  WritableFile(FileHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_;
  std::string path_;
};

// Atomically gives `from` the name `to`, replacing a file there.
Status RenameReplacing(const std::string& from, const std::string& to);
// Flushes a directory's entries to disk, so a rename inside it survives a
// crash of the machine. (A platform whose renames are durable once they
// return does nothing.)
Status SyncDirectory(const std::string& path);
Status RemoveFile(const std::string& path);

// Names (not paths) of the entries of a directory, "." and ".." excluded.
// An unreadable directory gives an empty list.
std::vector<std::string> ListDirectory(const std::string& path);

// Removes `path` if no process holds the lock that CreateExclusive takes.
// Returns true when it was removed.
bool RemoveIfUnlocked(const std::string& path);

// A file opened for reading, for streaming it out. Opened so that it may
// be renamed over or removed while it is open.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // Opens a regular file; anything else (missing, directory, no rights)
  // gives a closed file.
  static ReadableFile OpenRegular(const std::string& path);
  bool ok() const { return handle_.valid(); }
  uint64_t size() const { return size_; }
  FileHandle handle() const { return handle_; }
  // Reads up to `capacity` bytes at `offset` into `buffer`; *got is 0 only
  // at the end of the file.
  Status ReadAt(uint64_t offset, char* buffer, size_t capacity, size_t* got) const;

 private:
  ReadableFile(FileHandle handle, uint64_t size) : handle_(handle), size_(size) {}
  FileHandle handle_;
  uint64_t size_ = 0;
};

// Appends `line` and a line end to the text file at `path` (creating it),
// in one write, and closes it again: lines of concurrent callers never mix.
// The line end is the platform's (LF, or CR LF on Windows).
Status AppendLineToFile(const std::string& path, std::string_view line);

}  // namespace kelvra::platform
