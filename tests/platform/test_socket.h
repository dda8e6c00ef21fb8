// The client end of a connection for the platform contract tests: plain
// sockets of the system, connected to 127.0.0.1, blocking. Test code only.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvra::test {

class ClientSocket {
 public:
  explicit ClientSocket(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
  }
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool ok() const { return fd_ != Invalid; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }
  // Everything until the other side ends its sending.
  std::string ReadToEnd() {
    std::string out;
    char buffer[65536];
    for (;;) {
      int n = static_cast<int>(recv(fd_, buffer, sizeof(buffer), 0));
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // Closes with a reset, as a client that crashed would.
  void Reset() {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    Close();
  }

 private:
#ifdef _WIN32
  using Native = SOCKET;
  static constexpr Native Invalid = INVALID_SOCKET;
  void Close() {
    if (fd_ != Invalid) closesocket(fd_);
    fd_ = Invalid;
  }
#else
  using Native = int;
  static constexpr Native Invalid = -1;
  void Close() {
    if (fd_ != Invalid) close(fd_);
    fd_ = Invalid;
  }
#endif
  Native fd_ = Invalid;
};

// Whether the socket with this native handle sends small writes at once
// (TCP_NODELAY), rather than holding them until earlier data is acknowledged.
inline bool SendsWithoutDelay(uint64_t native) {
  int on = 0;
#ifdef _WIN32
  int size = sizeof(on);
  SOCKET s = static_cast<SOCKET>(native);
#else
  socklen_t size = sizeof(on);
  int s = static_cast<int>(native);
#endif
  if (getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &size) != 0) {
    return false;
  }
  return on != 0;
}

}  // namespace kelvra::test
