// Winsock 2 behind platform/net.h.
//
// The poller is WSAPoll over the watched sockets, not an I/O completion
// port: the event loop wants readiness (it reads and writes non-blocking
// when a socket is ready), which is what WSAPoll reports, and its
// connections number in the hundreds, well within a poll's reach. A
// loopback UDP socket connected to itself carries the wake-ups, since
// WSAPoll waits on sockets only.
// winsock2.h before windows.h, which would bring the old sockets.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/net.h"

namespace kelvra::platform {

namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s.native()); }
Socket FromNative(SOCKET s) {
  return s == INVALID_SOCKET ? InvalidSocket : Socket::FromNative(static_cast<uint64_t>(s));
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// Bytes read from a file and sent in one piece by SendFileSome.
constexpr size_t FilePiece = 256 * 1024;

}  // namespace

void StartNetworking() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Socket OpenListener(const std::string& address, uint16_t port, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return InvalidSocket;
  }
  addr.sin_port = htons(port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return InvalidSocket;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, backlog) != 0) {
    closesocket(s);
    return InvalidSocket;
  }
  SetNonBlocking(s);
  return FromNative(s);
}

AcceptResult AcceptConnection(Socket listener) {
  for (;;) {
    sockaddr_in peer{};
    int peer_size = sizeof(peer);
    SOCKET s = accept(Native(listener), reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (s != INVALID_SOCKET) {
      SetNonBlocking(s);
      // As on POSIX: replies are written whole; a small write must not wait
      // for the acknowledgement of the one before it.
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      return {AcceptStatus::Accepted, FromNative(s), text};
    }
    switch (WSAGetLastError()) {
      case WSAEINTR:
      case WSAECONNRESET:  // reset before it was accepted: not our failure
        continue;
      case WSAEWOULDBLOCK:
        return {AcceptStatus::NoneWaiting, InvalidSocket, {}};
      case WSAEMFILE:
      case WSAENOBUFS:
        return {AcceptStatus::OutOfResources, InvalidSocket, {}};
      default:
        return {AcceptStatus::Failed, InvalidSocket, {}};
    }
  }
}

void ShutdownSend(Socket s) { shutdown(Native(s), SD_SEND); }

RecvResult Receive(Socket s, char* buffer, size_t capacity) {
  int n = recv(Native(s), buffer, static_cast<int>(std::min<size_t>(capacity, 1 << 30)), 0);
  if (n > 0) return {RecvStatus::Data, static_cast<size_t>(n)};
  if (n == 0) return {RecvStatus::Closed, 0};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return {RecvStatus::WouldBlock, 0};
  return {RecvStatus::Failed, 0};
}

SendResult SendSome(Socket s, const char* data, size_t size, bool) {
  int n = send(Native(s), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return {static_cast<size_t>(n), false, false};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return {0, true, false};
  return {0, false, true};
}

// TransmitFile would spare the copy, but it blocks, or needs overlapped
// I/O that a readiness loop does not drive; the file is read in pieces and
// sent non-blocking instead, and only what the socket took counts.
SendResult SendFileSome(Socket s, const ReadableFile& file, uint64_t* offset, uint64_t count) {
  thread_local std::vector<char> buffer(FilePiece);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(*offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  DWORD got = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file.handle().native()));
  DWORD want = static_cast<DWORD>(std::min<uint64_t>(count, FilePiece));
  if (!ReadFile(handle, buffer.data(), want, &got, &at) || got == 0) return {0, false, true};
  SendResult sent = SendSome(s, buffer.data(), got, false);
  *offset += sent.bytes;
  return sent;
}

bool WaitWritable(Socket s, int timeout_ms) {
  WSAPOLLFD p{Native(s), POLLWRNORM, 0};
  int n = WSAPoll(&p, 1, timeout_ms);
  return n == 1 && (p.revents & POLLWRNORM) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

void CloseSocket(Socket s) {
  if (s.valid()) closesocket(Native(s));
}

// Used by the loop's thread only; Wake() touches just the wake socket.
struct Poller::State {
  std::vector<WSAPOLLFD> watched;                // [0] is the wake socket
  std::unordered_map<SOCKET, size_t> positions;  // socket -> index in watched
  SOCKET wake = INVALID_SOCKET;
};

namespace {

SHORT Interest(bool readable, bool writable) {
  return static_cast<SHORT>((readable ? POLLRDNORM : 0) | (writable ? POLLWRNORM : 0));
}

}  // namespace

Poller::Poller() : state_(std::make_unique<State>()) {
  StartNetworking();
  SOCKET wake = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(addr);
  if (wake == INVALID_SOCKET || bind(wake, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      getsockname(wake, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
      connect(wake, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    if (wake != INVALID_SOCKET) closesocket(wake);
    return;
  }
  SetNonBlocking(wake);
  state_->wake = wake;
  state_->watched.push_back({wake, POLLRDNORM, 0});
}

Poller::~Poller() {
  if (state_->wake != INVALID_SOCKET) closesocket(state_->wake);
}

bool Poller::ok() const { return state_->wake != INVALID_SOCKET; }

bool Poller::Add(Socket s, bool readable, bool writable) {
  SOCKET native = Native(s);
  if (state_->positions.count(native) != 0) return false;
  state_->positions[native] = state_->watched.size();
  state_->watched.push_back({native, Interest(readable, writable), 0});
  return true;
}

bool Poller::SetInterest(Socket s, bool readable, bool writable) {
  auto it = state_->positions.find(Native(s));
  if (it == state_->positions.end()) return false;
  state_->watched[it->second].events = Interest(readable, writable);
  return true;
}

void Poller::Remove(Socket s) {
  auto it = state_->positions.find(Native(s));
  if (it == state_->positions.end()) return;
  size_t at = it->second;
  state_->positions.erase(it);
  // The last one takes the removed one's place.
  if (at + 1 != state_->watched.size()) {
    state_->watched[at] = state_->watched.back();
    state_->positions[state_->watched[at].fd] = at;
  }
  state_->watched.pop_back();
}

std::vector<Poller::Event> Poller::Wait(int timeout_ms) {
  std::vector<Event> out;
  for (WSAPOLLFD& p : state_->watched) p.revents = 0;
  int n = WSAPoll(state_->watched.data(), static_cast<ULONG>(state_->watched.size()), timeout_ms);
  if (n <= 0) return out;
  for (size_t i = 0; i < state_->watched.size(); ++i) {
    const WSAPOLLFD& p = state_->watched[i];
    if (p.revents == 0) continue;
    if (i == 0) {
      char drained[64];
      while (recv(state_->wake, drained, sizeof(drained), 0) > 0) {
      }
      continue;
    }
    bool hangup = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // A socket watched for nothing learns only of hang-ups and errors.
    if (p.events == 0 && !hangup) continue;
    out.push_back({FromNative(p.fd), (p.revents & POLLRDNORM) != 0 || (hangup && p.events != 0),
                   (p.revents & POLLWRNORM) != 0, hangup});
  }
  return out;
}

void Poller::Wake() {
  char one = 1;
  send(state_->wake, &one, 1, 0);
}

}  // namespace kelvra::platform
