// Sockets and readiness polling, the only network calls the server makes.
//
// Every function reports failure as a value; none throws. A Socket is owned
// by whoever received it and must be closed exactly once with CloseSocket.
// The functions are safe to call from any thread on distinct sockets; a
// Poller is used by one thread, except Wake(), which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/handles.h"
#include "platform/status.h"

namespace kelvra::platform {

// Starts the platform's socket library once per process (a no-op where
// there is none). Call before any other function here.
void StartNetworking();

// Creates an IPv4 stream socket with address reuse, binds it to `address`
// (dotted IPv4; empty: every local address) on `port` and listens with
// `backlog`. Returns InvalidSocket when the address is not one, or bind or
// listen fails (socket creation failures show up the same way).
Socket OpenListener(const std::string& address, uint16_t port, int backlog);

// Accepts one pending connection without blocking; the accepted socket is
// non-blocking too. On anything but Accepted the socket is InvalidSocket.
enum class AcceptStatus {
  Accepted,
  NoneWaiting,     // nothing to accept now
  OutOfResources,  // descriptors or memory exhausted: retry later
  Failed,          // the listener is unusable (closed at shut-down)
};
struct AcceptResult {
  AcceptStatus status;
  Socket socket;
  std::string peer;  // the client's address as text ("127.0.0.2"), when accepted
};
AcceptResult AcceptConnection(Socket listener);

// Outcome of one non-blocking receive.
enum class RecvStatus { Data, WouldBlock, Closed, Failed };
struct RecvResult {
  RecvStatus status;
  size_t bytes;  // valid for Data only, always > 0 then
};
RecvResult Receive(Socket s, char* buffer, size_t capacity);

// Ends the sending side (the client reads the end of the stream after what
// was sent); receiving goes on.
void ShutdownSend(Socket s);

// Outcome of one non-blocking send: bytes taken by the system (possibly 0),
// and whether the send would have blocked or the connection failed. Never
// raises a signal.
struct SendResult {
  size_t bytes;
  bool would_block;
  bool failed;
};
// `more`: further data follows at once (lets the system fill packets).
SendResult SendSome(Socket s, const char* data, size_t size, bool more);
// Sends up to `count` bytes of `file` from *offset without copying them
// through the program where the system allows, advancing *offset.
SendResult SendFileSome(Socket s, const ReadableFile& file, uint64_t* offset, uint64_t count);
// Waits up to `timeout_ms` until `s` can take more bytes. False on time-out
// or when the connection failed.
bool WaitWritable(Socket s, int timeout_ms);

// Closes. Safe on InvalidSocket.
void CloseSocket(Socket s);

// Connection readiness for one thread's event loop. Sockets are watched for
// readability and/or writability; a hang-up or error is reported whatever
// they are watched for (a socket watched for nothing reports only those).
class Poller {
 public:
  struct Event {
    Socket socket;
    bool readable;
    bool writable;
    bool hangup;
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool ok() const;
  // Starts watching `s`. False on failure.
  bool Add(Socket s, bool readable = true, bool writable = false);
  // Changes what a watched socket is watched for.
  bool SetInterest(Socket s, bool readable, bool writable = false);
  void Remove(Socket s);
  // Waits up to `timeout_ms` (-1: forever) and returns the ready events.
  // A call to Wake() from any thread ends the wait early; the wake-up itself
  // is not reported as an event.
  std::vector<Event> Wait(int timeout_ms);
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvra::platform
