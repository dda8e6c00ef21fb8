// POSIX behind platform/admin_fs.h.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/admin_fs.h"

namespace kelvra::platform {

namespace {

// Builds a failure from the operation, the path and the system's text for `error`. The default
// takes `errno` when the call is made, so callers build the status before any later call such as
// `close` can change `errno`.
Status Failed(const char* operation, const std::string& path, int error = errno) {
  return Status::Failure(operation, path, std::strerror(error));
}

// Copies `from` into a new file `to`, which must not exist yet, in 1 MiB pieces. Its data is
// synced before success is reported, and on any failure the partly written target is removed.
Status CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failed("open", from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    Status status = Failed("create", to);
    close(in);
    return status;
  }
  std::vector<char> buffer(1 << 20);
  Status status;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    // A read cut short by a signal is repeated. A failed read records its status, and both a
    // failure and the end of the file (0) leave the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = Failed("read", from);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && status.ok();) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes no bytes counts as a failure too, so the inner loop cannot spin without
      // progress.
      if (w <= 0) status = Failed("write", to);
      done += w > 0 ? w : 0;
    }
    if (!status.ok()) break;
  }
  if (status.ok() && fdatasync(out) != 0) status = Failed("fdatasync", to);
  close(in);
  // Closing can report a late write error, but it only becomes the result when nothing failed
  // before.
  if (close(out) != 0 && status.ok()) status = Failed("close", to);
  if (!status.ok()) unlink(to.c_str());
  return status;
}

}  // namespace

// Tries a hard link first and sets *linked to say which way the file arrived. Only a link across
// devices, one refused by the file system, or one past the link limit falls back to a copy. Any
// other link error, such as an existing `to`, is returned as a failure.
Status LinkOrCopyFile(const std::string& from, const std::string& to, bool* linked) {
  *linked = link(from.c_str(), to.c_str()) == 0;
  if (*linked) return Status();
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return Failed("link", to);
  return CopyFile(from, to);
}

// Reports whether the file's owner is the effective user. *owner gets the account name, the
// numeric uid when there is no account entry, or "?" when the file cannot be inspected; that last
// case returns false.
bool OwnedByCurrentUser(const std::string& path, std::string* owner) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *owner = "?";
    return false;
  }
  passwd* entry = getpwuid(st.st_uid);
  *owner = entry != nullptr ? entry->pw_name : std::to_string(st.st_uid);
  return st.st_uid == geteuid();
}

}  // namespace kelvra::platform
