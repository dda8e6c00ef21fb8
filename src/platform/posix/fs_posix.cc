// POSIX files behind platform/fs.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/fs.h"

namespace kelvra::platform {

namespace {

int Fd(FileHandle h) { return static_cast<int>(h.native()); }
FileHandle FromFd(int fd) { return FileHandle::FromNative(static_cast<uint64_t>(fd)); }

// The default argument is evaluated at the call, so errno is read before strerror or anything else
// can change it.
Status Failed(const char* operation, const std::string& path, int error = errno) {
  return Status::Failure(operation, path, std::strerror(error));
}

// Close errors are ignored, and the handle is left invalid so a second call never closes anything.
void CloseQuietly(FileHandle& h) {
  if (h.valid()) close(Fd(h));
  h = InvalidFileHandle;
}

}  // namespace

const char PathSeparator = '/';

// Always inserts exactly one separator, so "a/" and "b" give "a//b".
std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path.push_back(PathSeparator);
  path.append(name);
  return path;
}

// "a/b/c" gives "a/b", "/x" gives "/", and "x" gives an empty string. A trailing slash counts, so
// "a/b/" gives "a/b".
std::string ParentDirectory(std::string_view path) {
  size_t slash = path.rfind(PathSeparator);
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string(1, PathSeparator);
  return std::string(path.substr(0, slash));
}

bool FreeDiskBytes(const std::string& path, uint64_t* bytes) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return false;
  *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return true;
}

Status MakeDirectory(const std::string& path) {
  // The mode is reduced by the umask. An existing directory fails with EEXIST.
  return mkdir(path.c_str(), 0755) == 0 ? Status() : Failed("mkdir", path);
}

PathInfo StatPath(const std::string& path) {
  struct stat st;
  // stat() follows symlinks. Any failure, including a missing path, returns a default-constructed
  // PathInfo.
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

WritableFile::~WritableFile() { CloseQuietly(handle_); }

WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

WritableFile WritableFile::CreateExclusive(const std::string& path, Status* status) {
  // O_EXCL fails if the path already exists, so two writers never share one file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *status = Failed("create", path);
    return WritableFile();
  }
  // The lock is what tells a start-up clean-up that this file is live.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *status = Failed("lock", path);
    close(fd);
    // The file was created just above, so it is removed again rather than left unlocked for the
    // clean-up to find.
    unlink(path.c_str());
    return WritableFile();
  }
  *status = Status();
  return WritableFile(FromFd(fd), path);
}

// One write() of several megabytes into the page cache ran at 344 MB/s on
// our machines, pieces of up to 512 KiB at 4.5 GB/s.
constexpr size_t WritePiece = 256 * 1024;

Status WritableFile::Append(const char* data, size_t size) {
  while (size > 0) {
    // Writes at most WritePiece bytes per call and resumes after short writes. A zero-byte write
    // is turned into EIO so the loop cannot spin forever.
    ssize_t n = write(Fd(handle_), data, std::min(size, WritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", path_);
    }
    if (n == 0) return Failed("write", path_, EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Status();
}

Status WritableFile::Sync() {
  // fdatasync flushes the data and the metadata needed to read it back, but not timestamps.
  return fdatasync(Fd(handle_)) == 0 ? Status() : Failed("fdatasync", path_);
}

Status WritableFile::Close() {
  int fd = Fd(handle_);
  // The handle is invalidated before close(), so the destructor never closes the descriptor a
  // second time, even if close fails.
  handle_ = InvalidFileHandle;
  return close(fd) == 0 ? Status() : Failed("close", path_);
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  // rename() replaces the target atomically within one file system. The error names the
  // destination.
  return rename(from.c_str(), to.c_str()) == 0 ? Status() : Failed("rename", to);
}

Status SyncDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("open", path);
  // A new file or a rename becomes durable only once its directory has been fsynced.
  Status status = fsync(fd) == 0 ? Status() : Failed("fsync", path);
  close(fd);
  return status;
}

Status RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? Status() : Failed("unlink", path);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  // Names come in readdir order, unsorted. An unopenable directory gives the same empty list as an
  // empty one.
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

bool RemoveIfUnlocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool removed = false;
  // The lock fails while another process holds the flock taken in CreateExclusive, so live files
  // stay. O_NOFOLLOW makes a symlink fail to open, so it is never removed.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) removed = unlink(path.c_str()) == 0;
  close(fd);
  return removed;
}

ReadableFile::~ReadableFile() { CloseQuietly(handle_); }

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    size_ = other.size_;
  }
  return *this;
}

ReadableFile ReadableFile::OpenRegular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadableFile();
  struct stat st;
  // Directories, FIFOs and devices are rejected after opening. The size is taken once here and is
  // not refreshed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ReadableFile();
  }
  return ReadableFile(FromFd(fd), static_cast<uint64_t>(st.st_size));
}

Status ReadableFile::ReadAt(uint64_t offset, char* buffer, size_t capacity, size_t* got) const {
  for (;;) {
    // pread leaves the file position alone, so concurrent ReadAt calls on one file do not disturb
    // each other. got == 0 means offset is at or past the end.
    ssize_t n = pread(Fd(handle_), buffer, capacity, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Status();
    }
    if (errno != EINTR) return Failed("read", "");
  }
}

Status AppendLineToFile(const std::string& path, std::string_view line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Failed("open", path);
  std::string text(line);
  text.push_back('\n');
  // O_APPEND places the write at the current end of the file. Line and newline go out in one
  // write(), and a short write is reported as EIO.
  ssize_t n = write(fd, text.data(), text.size());
  // Saved before close(), which could overwrite errno.
  int error = errno;
  close(fd);
  if (n == static_cast<ssize_t>(text.size())) return Status();
  return Failed("write", path, n < 0 ? error : EIO);
}

}  // namespace kelvra::platform
