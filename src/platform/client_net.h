// Outgoing TCP connections for the sync client: a connect bounded in time,
// and waiting until a connection can be read from or written to. Sending,
// receiving and closing are platform/net.h's (SendSome, Receive,
// CloseSocket); sockets from ConnectTcp are non-blocking, so every wait goes
// through WaitSocket and is bounded too.
//
// Failures are values (a Status or a flag); nothing throws and nothing
// raises a signal. Safe from any thread on distinct sockets.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handles.h"
#include "platform/status.h"

namespace kelvra::platform {

// Resolves `host` (a name or a numeric address) and connects to the first
// address that answers within `timeout_ms` in all. InvalidSocket and a
// failed status when none does.
Socket ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, Status* status);

struct SocketReadiness {
  bool readable = false;  // data, the end of the stream, or an error to read
  bool writable = false;
  bool failed = false;  // the wait itself failed
};
// Waits up to `timeout_ms` until `s` is readable or (when `want_write`)
// writable. All false on time-out.
SocketReadiness WaitSocket(Socket s, bool want_write, int timeout_ms);

}  // namespace kelvra::platform
