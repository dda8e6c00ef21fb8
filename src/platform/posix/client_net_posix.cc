// POSIX outgoing connections behind platform/client_net.h.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/client_net.h"

namespace kelvra::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Socket keeps the descriptor as its native value, so narrowing it back gives the int the system
// calls expect.
int Fd(Socket s) { return static_cast<int>(s.native()); }

// Returns the whole milliseconds until the deadline, never below 0. For example, 1.7 ms left gives
// 1, and a passed deadline gives 0. poll() would read a negative value as an endless wait, while 0
// makes it return at once.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects one address without blocking beyond the deadline. Returns the
// connected descriptor, or -1 with *error set.
int ConnectOne(const addrinfo& address, Clock::time_point deadline, int* error) {
  // The socket is non-blocking from the start, so connect() returns EINPROGRESS instead of
  // waiting. It stays non-blocking after this returns.
  int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  address.ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  int r = connect(fd, address.ai_addr, address.ai_addrlen);
  if (r != 0 && errno != EINPROGRESS) {
    *error = errno;
    close(fd);
    return -1;
  }
  // A pending connect is finished by waiting for writability until the deadline. poll() returning
  // 0 means the time ran out, which is why so_error starts as ETIMEDOUT. A positive result takes
  // the real outcome from SO_ERROR (0 on success), and a negative one takes poll's errno.
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, MillisLeft(deadline));
    } while (ready < 0 && errno == EINTR);
    int so_error = ETIMEDOUT;
    socklen_t length = sizeof(so_error);
    if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
    if (ready < 0) so_error = errno;
    if (so_error != 0) {
      *error = so_error;
      close(fd);
      return -1;
    }
  }
  // Requests are written head and body at once; replies are awaited.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

Socket ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, Status* status) {
  // One deadline covers every address tried, so each later address only gets the time that is
  // left.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) {
    *status = Status::Failure("resolve", host, gai_strerror(r));
    return InvalidSocket;
  }
  // Each failed attempt overwrites this, so the reported error comes from the last address tried.
  // If resolution yields no address, ECONNREFUSED is reported.
  int error = ECONNREFUSED;
  int fd = -1;
  // Stops at the first address that connects; the rest are not tried.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ConnectOne(*a, deadline, &error);
  }
  // The list is freed before either return, and ConnectOne holds no pointer into it.
  freeaddrinfo(found);
  if (fd < 0) {
    *status = Status::Failure("connect", host + ":" + service, std::strerror(error));
    return InvalidSocket;
  }
  *status = Status();
  return Socket::FromNative(static_cast<uint64_t>(fd));
}

SocketReadiness WaitSocket(Socket s, bool want_write, int timeout_ms) {
  // Readability is always asked for; writability only when want_write is set.
  pollfd p{Fd(s), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // On a time-out (ready == 0) the result is returned as it was default-constructed.
  SocketReadiness result;
  if (ready < 0) {
    result.failed = true;
  } else if (ready > 0) {
    // A hang-up or an error is read as the end of the stream or a failure.
    result.readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    result.writable = (p.revents & POLLOUT) != 0;
  }
  return result;
}

}  // namespace kelvra::platform
