// POSIX sockets and epoll behind platform/net.h.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"

namespace kelvra::platform {

namespace {

int Fd(Socket s) { return static_cast<int>(s.native()); }
Socket FromFd(int fd) { return Socket::FromNative(static_cast<uint64_t>(fd)); }

}  // namespace

// POSIX sockets need no set-up.
void StartNetworking() {}

Socket OpenListener(const std::string& address, uint16_t port, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // An empty address listens on every IPv4 interface. Text that does not parse as IPv4 gives
  // InvalidSocket.
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return InvalidSocket;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return InvalidSocket;
  int one = 1;
  // Lets a restarted server bind the port again while old connections are still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  addr.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, backlog) != 0) {
    close(s);
    return InvalidSocket;
  }
  // The accept loop polls the listener, so accepting must never block.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return FromFd(s);
}

// Replies are written whole, so nothing is gained by holding a small write
// back; on a kept connection it would wait for the acknowledgement of the
// write before it, which the client delays (a download's head and file, a
// reply finished in pieces: up to 40 ms each).
namespace {
void SendWithoutDelay(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
}  // namespace

AcceptResult AcceptConnection(Socket listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    // accept4 sets non-blocking and close-on-exec on the new socket in the same call. The peer is
    // always IPv4, because the listener is.
    int s = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                    SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      SendWithoutDelay(s);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      return {AcceptStatus::Accepted, FromFd(s), text};
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // reset before it was accepted: not our failure
      case EPROTO:
        continue;
      // The listener is non-blocking, so EAGAIN means the queue is empty.
      case EAGAIN:
        return {AcceptStatus::NoneWaiting, InvalidSocket, {}};
      // Running out of descriptors or memory gets its own status, so the caller can tell it apart
      // from other failures.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return {AcceptStatus::OutOfResources, InvalidSocket, {}};
      default:
        return {AcceptStatus::Failed, InvalidSocket, {}};
    }
  }
}

// Sends FIN to the peer; receiving on the socket still works.
void ShutdownSend(Socket s) { shutdown(Fd(s), SHUT_WR); }

RecvResult Receive(Socket s, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = recv(Fd(s), buffer, capacity, 0);
    if (n > 0) return {RecvStatus::Data, static_cast<size_t>(n)};
    // A zero-length recv means the peer closed its sending side.
    if (n == 0) return {RecvStatus::Closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {RecvStatus::WouldBlock, 0};
    return {RecvStatus::Failed, 0};
  }
}

SendResult SendSome(Socket s, const char* data, size_t size, bool more) {
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT makes this one call
  // non-blocking. MSG_MORE holds a partial segment back until a send without it.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  for (;;) {
    ssize_t n = send(Fd(s), data, size, flags);
    // The second field marks EAGAIN and the third any other error; a zero count alone marks
    // neither.
    if (n >= 0) return {static_cast<size_t>(n), false, false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, false};
    return {0, false, true};
  }
}

SendResult SendFileSome(Socket s, const ReadableFile& file, uint64_t* offset, uint64_t count) {
  for (;;) {
    off_t at = static_cast<off_t>(*offset);
    // sendfile advances the local copy `at`. The caller's offset is written back only when bytes
    // went out.
    ssize_t n = sendfile(Fd(s), static_cast<int>(file.handle().native()), &at, count);
    if (n > 0) {
      *offset = static_cast<uint64_t>(at);
      return {static_cast<size_t>(n), false, false};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, true, false};
    return {0, false, true};  // an error, or the file shrank under us
  }
}

// True only when the socket is writable with no error or hang-up. A time-out or a poll failure
// returns false.
bool WaitWritable(Socket s, int timeout_ms) {
  pollfd p{Fd(s), POLLOUT, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
}

void CloseSocket(Socket s) {
  if (s.valid()) close(Fd(s));
}

// epoll for readiness, and an eventfd that Wake() writes to end a wait.
struct Poller::State {
  int poll_fd = -1;
  int wake_fd = -1;
};

namespace {

// Descriptors are small non-negative ints, so the all-ones value can never be a socket's data.
constexpr uint64_t WakeToken = ~uint64_t{0};

uint32_t EventMask(bool readable, bool writable) {
  uint32_t mask = 0;
  // No EPOLLET, so readiness is level-triggered. EPOLLRDHUP reports a peer's half-close as
  // readable, and the next Receive then sees Closed.
  if (readable) mask |= EPOLLIN | EPOLLRDHUP;
  if (writable) mask |= EPOLLOUT;
  return mask;
}

}  // namespace

Poller::Poller() : state_(std::make_unique<State>()) {
  state_->poll_fd = epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If either descriptor could not be made, ok() is false and the eventfd is never registered.
  if (ok()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeToken;
    epoll_ctl(state_->poll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev);
  }
}

Poller::~Poller() {
  if (state_->poll_fd >= 0) close(state_->poll_fd);
  if (state_->wake_fd >= 0) close(state_->wake_fd);
}

bool Poller::ok() const { return state_->poll_fd >= 0 && state_->wake_fd >= 0; }

bool Poller::Add(Socket s, bool readable, bool writable) {
  epoll_event ev{};
  ev.events = EventMask(readable, writable);
  // The socket's native value travels in the event, so Wait can rebuild the Socket from it.
  ev.data.u64 = s.native();
  // EPOLL_CTL_ADD fails for a socket that is already registered. Changes to a registered socket go
  // through SetInterest.
  return epoll_ctl(state_->poll_fd, EPOLL_CTL_ADD, Fd(s), &ev) == 0;
}

bool Poller::SetInterest(Socket s, bool readable, bool writable) {
  epoll_event ev{};
  ev.events = EventMask(readable, writable);
  ev.data.u64 = s.native();
  return epoll_ctl(state_->poll_fd, EPOLL_CTL_MOD, Fd(s), &ev) == 0;
}

void Poller::Remove(Socket s) { epoll_ctl(state_->poll_fd, EPOLL_CTL_DEL, Fd(s), nullptr); }

std::vector<Poller::Event> Poller::Wait(int timeout_ms) {
  epoll_event events[256];
  // At most 256 events per call; with level triggering, the rest are reported on the next call. A
  // failure, EINTR included, leaves n negative and returns an empty vector.
  int n = epoll_wait(state_->poll_fd, events, 256, timeout_ms);
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == WakeToken) {
      uint64_t drained;
      // Reading an eventfd returns its counter and resets it, so several Wake() calls collapse
      // into one wake-up. The loop ends at EAGAIN.
      while (read(state_->wake_fd, &drained, sizeof(drained)) > 0) {
      }
      continue;
    }
    uint32_t e = events[i].events;
    // A hang-up or error is reported in the fourth field, separately from readability.
    out.push_back({Socket::FromNative(events[i].data.u64), (e & (EPOLLIN | EPOLLRDHUP)) != 0,
                   (e & EPOLLOUT) != 0, (e & (EPOLLHUP | EPOLLERR)) != 0});
  }
  return out;
}

void Poller::Wake() {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable and ends a current or the next epoll_wait.
  ssize_t ignored = write(state_->wake_fd, &one, sizeof(one));
  (void)ignored;
}

}  // namespace kelvra::platform
