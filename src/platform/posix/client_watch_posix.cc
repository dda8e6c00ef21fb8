// Linux inotify and POSIX signals behind platform/client_watch.h.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/client_watch.h"

namespace kelvra::platform {

namespace {

// Set by the signal handler, so it must be a lock-free atomic.
std::atomic<bool> quit_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Written by the signal handler so that poll() in any thread wakes up; never
// drained, so every later wait sees the request at once too.
int quit_pipe[2] = {-1, -1};

// Saves and restores errno because the signal can land between a failing call in the interrupted
// code and that code's check of errno. A failed write() is ignored: the pipe is non-blocking, and
// a full pipe is already readable anyway.
void OnQuitSignal(int) {
  int saved = errno;
  quit_requested.store(true);
  if (quit_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(quit_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// IN_ONLYDIR makes adding a non-directory fail, and IN_DONT_FOLLOW watches a symlink itself rather
// than its target. IN_EXCL_UNLINK drops events for children that have already been unlinked.
// IN_UNMOUNT and IN_Q_OVERFLOW are delivered without being asked for, which is why KindsOf tests
// them.
constexpr uint32_t WatchMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_DONT_FOLLOW | IN_EXCL_UNLINK;

int Fd(FileHandle h) { return static_cast<int>(h.native()); }

// Several kernel bits can combine into several kinds. A mask with only IN_IGNORED or IN_ISDIR
// yields 0, and the reader skips that event.
uint32_t KindsOf(uint32_t mask) {
  uint32_t kinds = 0;
  if (mask & IN_CLOSE_WRITE) kinds |= WrittenAndClosed;
  if (mask & IN_CREATE) kinds |= Created;
  if (mask & IN_DELETE) kinds |= Removed;
  if (mask & IN_MOVED_FROM) kinds |= MovedOut;
  if (mask & IN_MOVED_TO) kinds |= MovedIn;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) kinds |= WatchedGone;
  if (mask & IN_Q_OVERFLOW) kinds |= Overflow;
  return kinds;
}

// Takes every event queued now; false when the read itself failed.
bool ReadEvents(int fd, std::vector<WatchEvent>* events) {
  // The buffer is aligned for inotify_event and far larger than one event with the longest name. A
  // read that is too small for even one event fails with EINVAL.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // The descriptor is non-blocking, so EAGAIN means the queue is empty and counts as success.
    // EINTR also counts as success, and anything still queued is read on the next call. Any other
    // error returns false with errno left for the caller's message.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: a fixed header followed by len name bytes, where len includes the
      // NUL padding. This is the step to the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      uint32_t kinds = KindsOf(raw->mask);
      if (kinds == 0) continue;  // IN_IGNORED and the like: nothing to report
      WatchEvent event;
      event.watch = raw->wd;
      event.kinds = kinds;
      event.cookie = raw->cookie;
      event.directory = (raw->mask & IN_ISDIR) != 0;
      // Assigning from a char pointer copies only up to the first NUL, which drops the padding.
      if (raw->len > 0) event.name = raw->name;  // NUL-padded
      events->push_back(std::move(event));
    }
  }
}

}  // namespace

const char* const SystemWatchLimitSetting = "fs.inotify.max_user_watches";

// Closing the inotify descriptor drops every watch added through it.
DirectoryWatcher::~DirectoryWatcher() {
  if (handle_.valid()) close(Fd(handle_));
}

// The moved-from watcher is left invalid, so its destructor closes nothing.
DirectoryWatcher::DirectoryWatcher(DirectoryWatcher&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)) {}

DirectoryWatcher& DirectoryWatcher::operator=(DirectoryWatcher&& other) noexcept {
  if (this != &other) {
    if (handle_.valid()) close(Fd(handle_));
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
  }
  return *this;
}

DirectoryWatcher DirectoryWatcher::Open(Status* status) {
  // Must be non-blocking: ReadEvents reads until EAGAIN and would otherwise block on an empty
  // queue.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *status = Status::Failure("inotify_init1", "", std::strerror(errno));
    return DirectoryWatcher();
  }
  *status = Status();
  return DirectoryWatcher(FileHandle::FromNative(static_cast<uint64_t>(fd)));
}

DirectoryWatcher::AddResult DirectoryWatcher::Add(const std::string& directory, int* watch,
                                                  Status* status) {
  int wd = inotify_add_watch(Fd(handle_), directory.c_str(), WatchMask);
  if (wd >= 0) {
    *watch = wd;
    *status = Status();
    return AddResult::Added;
  }
  *status = Status::Failure("inotify_add_watch", directory, std::strerror(errno));
  // ENOSPC from inotify_add_watch means the per-user watch limit is used up; callers can point to
  // SystemWatchLimitSetting.
  return errno == ENOSPC ? AddResult::LimitReached : AddResult::Failed;
}

// Failure is ignored. The kernel queues IN_IGNORED for the removed watch, and KindsOf maps that to
// nothing.
void DirectoryWatcher::Remove(int watch) { inotify_rm_watch(Fd(handle_), watch); }

// Events already queued, or a pending quit request, end the call without waiting. Only otherwise
// does it poll the inotify descriptor and the quit pipe together.
Status DirectoryWatcher::Wait(int timeout_ms, std::vector<WatchEvent>* events) {
  int fd = Fd(handle_);
  size_t before = events->size();
  if (!ReadEvents(fd, events)) return Status::Failure("read", "inotify", std::strerror(errno));
  if (events->size() > before || quit_requested.load()) return Status();
  pollfd waits[2] = {{fd, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
  // The pipe entry is left out when the pipe could not be made. An EINTR from a signal returns
  // success with no events.
  int ready = poll(waits, quit_pipe[0] >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return Status::Failure("poll", "inotify", std::strerror(errno));
  // A ready quit pipe only ends the wait; the caller learns of the request through
  // QuitRequested().
  if (ready > 0 && (waits[0].revents & POLLIN) != 0 && !ReadEvents(fd, events)) {
    return Status::Failure("read", "inotify", std::strerror(errno));
  }
  return Status();
}

// Reads the kernel's current watch limit. Returns -1 when the file cannot be opened or does not
// start with a number.
int64_t SystemWatchLimit() {
  std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
  int64_t limit = -1;
  if (!(file >> limit)) return -1;
  return limit;
}

void CatchQuitRequests() {
  // The pipe is made only once, so repeated calls reuse it. O_NONBLOCK keeps the handler's write
  // from ever blocking on a full pipe.
  if (quit_pipe[0] < 0 && pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    quit_pipe[0] = quit_pipe[1] = -1;  // the flag still works; waits then wake by time-out
  }
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes in flight go on; a wait returns to look at the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool QuitRequested() { return quit_requested.load(); }

// Returns true if quit was requested before or during the sleep. The pipe is never drained, so a
// signal arriving between the first check and poll() still makes poll() return at once. Without
// the pipe, poll() sleeps the full time unless a signal interrupts it.
bool SleepUnlessQuitRequested(int timeout_ms) {
  if (quit_requested.load()) return true;
  if (quit_pipe[0] < 0) {
    poll(nullptr, 0, timeout_ms);
    return quit_requested.load();
  }
  pollfd wait{quit_pipe[0], POLLIN, 0};
  poll(&wait, 1, timeout_ms);
  return quit_requested.load();
}

}  // namespace kelvra::platform
