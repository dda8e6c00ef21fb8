// POSIX files behind platform/client_fs.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/client_fs.h"

namespace kelvra::platform {

namespace {

// A descriptor is widened into the handle's 64 bits: -1 becomes all bits set, which is the
// handle's invalid value. `Fd` narrows it back.
int Fd(FileHandle h) { return static_cast<int>(h.native()); }
FileHandle FromFd(int fd) { return FileHandle::FromNative(static_cast<uint64_t>(fd)); }

Status Failed(const char* operation, const std::string& path, int error = errno) {
  return Status::Failure(operation, path, std::strerror(error));
}

// Resets the handle after closing, so a later destructor or move assignment never closes the same
// descriptor twice.
void CloseQuietly(FileHandle& h) {
  if (h.valid()) close(Fd(h));
  h = InvalidFileHandle;
}

EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Special;
}

// The modification time becomes nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
EntryInfo InfoOfStat(const struct stat& st) {
  EntryInfo info;
  info.kind = KindOfMode(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.device = static_cast<uint64_t>(st.st_dev);
  return info;
}

EntryKind KindOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::Regular;
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Link;
    // Some file systems leave the type unfilled; Missing marks the entry for ListDirectoryEntries
    // to look up with fstatat.
    case DT_UNKNOWN:
      return EntryKind::Missing;  // to be looked up
    default:
      return EntryKind::Special;
  }
}

}  // namespace

// Uses lstat, so a link is described as itself, not as its target. A missing path, or one with a
// non-directory on the way, leaves a default EntryInfo and an ok status; other errors fail.
Status InspectEntry(const std::string& path, EntryInfo* info) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *info = EntryInfo();
    if (errno == ENOENT || errno == ENOTDIR) return Status();
    return Failed("lstat", path);
  }
  *info = InfoOfStat(st);
  return Status();
}

Status ListDirectoryEntries(const std::string& path, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  // O_NOFOLLOW with O_DIRECTORY makes a link in the directory's place fail. The descriptor is kept
  // so that entries of unknown type are looked up relative to it.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failed("opendir", path);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    Status failed = Failed("opendir", path);
    close(fd);
    return failed;
  }
  Status status;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared `errno` tells them
    // apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = Failed("readdir", path);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = KindOfDirent(entry->d_type);
    if (kind == EntryKind::Missing) {
      struct stat st;
      // An entry removed between readdir and this lookup is skipped, not reported as a failure.
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      kind = KindOfMode(st.st_mode);
    }
    entries->push_back({std::move(name), kind});
  }
  closedir(dir);  // closes fd too
  return status;
}

// Creates every missing level, parents first, by recursing on the part before the last '/'. For
// "a/b/c" with only "a" present, it creates "a/b", then "a/b/c". An existing directory succeeds,
// and an existing non-directory fails with ENOTDIR. EEXIST from mkdir is accepted when another
// process created the level first. With `slash > 0`, "/a" does not recurse into an empty path.
Status MakeDirectories(const std::string& path) {
  if (path.empty()) return Status();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status() : Failed("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirectories(path.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Failed("mkdir", path);
  return Status();
}

Status RemoveEmptyDirectory(const std::string& path) {
  return rmdir(path.c_str()) == 0 ? Status() : Failed("rmdir", path);
}

InputFile::~InputFile() { CloseQuietly(handle_); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), path_(std::move(other.path_)) {}

// The self check keeps the move from closing the very handle it would then keep.
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile InputFile::Open(const std::string& path, Status* status) {
  // O_NONBLOCK: a fifo put where a file was must not hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *status = Failed("open", path);
    return InputFile();
  }
  struct stat st;
  // Anything but a regular file is refused as EINVAL. The error is saved before close can change
  // `errno`.
  int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    *status = Failed("open", path, error);
    close(fd);
    return InputFile();
  }
  *status = Status();
  return InputFile(FromFd(fd), path);
}

Status InputFile::Inspect(EntryInfo* info) const {
  struct stat st;
  if (fstat(Fd(handle_), &st) != 0) return Failed("fstat", path_);
  *info = InfoOfStat(st);
  return Status();
}

// pread reads at `offset` without moving the descriptor's position. Interrupted calls are
// repeated, *got may be below `size`, and 0 means the end of the file.
Status InputFile::ReadAt(uint64_t offset, char* buffer, size_t size, size_t* got) const {
  for (;;) {
    ssize_t n = pread(Fd(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Status();
    }
    if (errno != EINTR) return Failed("read", path_);
  }
}

// Loops over short reads: 10 bytes read as 6 and then 4 succeed. A file that ends first is a
// failure.
Status InputFile::ReadExactly(uint64_t offset, char* buffer, size_t size) const {
  while (size > 0) {
    size_t got = 0;
    Status status = ReadAt(offset, buffer, size, &got);
    if (!status.ok()) return status;
    if (got == 0) return Status::Failure("read", path_, "the file ended early");
    offset += got;
    buffer += got;
    size -= got;
  }
  return Status();
}

OutputFile::~OutputFile() { CloseQuietly(handle_); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile OutputFile::Create(const std::string& path, Status* status) {
  // O_EXCL with O_NOFOLLOW makes creation fail when anything, a link included, already has the
  // name.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *status = Failed("create", path);
    return OutputFile();
  }
  *status = Status();
  return OutputFile(FromFd(fd), path);
}

Status OutputFile::Append(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(Fd(handle_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", path_);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Status();
}

Status OutputFile::Sync() { return fsync(Fd(handle_)) == 0 ? Status() : Failed("fsync", path_); }

// Integer division truncates toward zero, so a negative time gives a negative remainder. For -1 ns
// this yields 0 s and -1 ns, which the borrow turns into -1 s and 999999999 ns. The access time
// (times[0]) and the modification time are set alike.
Status OutputFile::SetModifiedTime(int64_t mtime_ns) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  if (times[0].tv_nsec < 0) {  // before 1970: borrow a second
    times[0].tv_nsec += 1000000000;
    times[0].tv_sec -= 1;
  }
  times[1] = times[0];
  return futimens(Fd(handle_), times) == 0 ? Status() : Failed("futimens", path_);
}

Status OutputFile::Close() {
  // The handle is invalidated before closing, so the destructor never closes again, even when
  // close fails.
  int fd = Fd(handle_);
  handle_ = InvalidFileHandle;
  return close(fd) == 0 ? Status() : Failed("close", path_);
}

FileLock::~FileLock() { CloseQuietly(handle_); }

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
  }
  return *this;
}

// Opens the lock file, creating it if needed, and takes a non-blocking exclusive flock. The lock
// lasts as long as the returned object keeps the descriptor open.
FileLock FileLock::TryAcquire(const std::string& path, bool* busy, Status* status) {
  *busy = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *status = Failed("open", path);
    return FileLock();
  }
  // *busy is true only when another holder has the lock; any other flock error leaves it false
  // with the failure in *status.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *busy = errno == EWOULDBLOCK;
    *status = Failed("flock", path);
    close(fd);
    return FileLock();
  }
  *status = Status();
  return FileLock(FromFd(fd));
}

}  // namespace kelvra::platform
