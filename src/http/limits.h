// Every resource limit of the HTTP transport, in one place. (The bounds on
// parsing JSON bodies are in wire/json_limits.h.)
//
// The first ones are part of the protocol that clients rely on. The rest
// protect the server from slow, idle or greedy clients; they are documented
// in the README.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra {

// Most bytes buffered while the end of the head (CR LF CR LF) is unseen.
inline constexpr size_t MaxHeadBytes = 65536;
// Largest Content-Length accepted (9 MiB).
inline constexpr uint64_t MaxBodyBytes = 9437184;
// The body limit of the routes that take small JSON documents
// (registration, login, heartbeat); push takes up to MaxBodyBytes, a chunk
// upload exactly its size. A head announcing more is refused before a byte
// of its body is read.
inline constexpr uint64_t SmallBodyLimitBytes = 65536;
// Size of one receive while reading the head, and while reading the body.
inline constexpr size_t HeadReadPiece = 4096;
inline constexpr size_t BodyReadPiece = 65536;

inline constexpr int ListenBacklog = 64;

// Open client connections, whether still sending their request or being
// answered. At the bound the server stops accepting; further connections
// wait in the kernel's backlog.
inline constexpr size_t MaxConnections = 2048;
// Threads that run handlers and write replies. Requests are read by the
// accept thread's event loop, so an idle or slow client never holds one.
// Quick requests (a few statements, see RequestWeight in http/router.h)
// have QuickWorkers of their own: since statements run one at a time, more
// would only wait for each other (heartbeats: 17,000 req/s with 64 workers,
// 20,500 with 4). Requests that wait on disk or network share MaxWorkers.
inline constexpr size_t MaxWorkers = 64;
inline constexpr size_t QuickWorkers = 4;
// Costly requests (logins and registrations: a password's key derivation
// takes a core for a tenth of a second or more) run on this many threads,
// half the processor's (at least one), one after the other beyond that.
size_t CostlyWorkers();

// Persistent connections, for requests that ask for them ("Connection:
// keep-alive"): a connection carries at most MaxRequestsPerConnection
// requests (the last one's reply says "Connection: close"), and one that
// waits this long for its next request is closed. Connections waiting so
// are also the first closed when MaxConnections is reached.
inline constexpr uint32_t MaxRequestsPerConnection = 1000;
inline constexpr int KeepAliveIdleMs = 5000;

// A client that sends no byte for this long while its request is unfinished
// is closed without a reply.
inline constexpr int IdleTimeoutMs = 15000;
// The head must be complete this long after the connection was accepted,
// so a client dripping one byte at a time cannot keep a connection forever.
inline constexpr int HeadDeadlineMs = 30000;
// The whole request must be read within this time.
inline constexpr int RequestDeadlineMs = 600000;
// A reply that makes no progress for this long is abandoned (the connection
// closed), and no reply may take longer than the deadline. Replies left for
// slow readers may hold at most ReplyBudgetBytes of memory in all; beyond
// it, the reader that stalled longest loses its reply. (Chunk downloads
// stream from their file and hold almost none.)
inline constexpr int SendStallTimeoutMs = 15000;
inline constexpr int ReplyDeadlineMs = 600000;
inline constexpr uint64_t ReplyBudgetBytes = 256ull << 20;

// Bodies above LargeBodyBytes must reserve their Content-Length (a chunked
// body: its route's limit) from BodyBudgetBytes before they are read, and
// only once their head was judged (route, session, the route's limit), so
// only a live session can hold any of it. While the budget is spent, their
// connections wait (unread, their clocks stopped). This caps the memory held
// by request bodies at 64 maximal uploads. The connections of one client
// address hold at most BodyBudgetPerPeerBytes of it. While anyone waits,
// the body arriving slowest, below MinBodyRateBytesPerSecond averaged over
// at least BodyRateGraceMs, is dropped to make room; while nobody waits, a
// slow uplink keeps its body.
inline constexpr uint64_t LargeBodyBytes = 65536;
inline constexpr uint64_t BodyBudgetBytes = 64 * MaxBodyBytes;
inline constexpr uint64_t BodyBudgetPerPeerBytes = BodyBudgetBytes / 4;
inline constexpr double MinBodyRateBytesPerSecond = 16 * 1024;
inline constexpr int64_t BodyRateGraceMs = 2000;

// A reply sent before its request's body was read (a refusal of the head)
// is followed by a shut-down of the sending side; what the client still
// sends is read and dropped for at most this long before the connection is
// closed, so the client reads the reply rather than a reset.
inline constexpr int LingerTimeoutMs = 2000;

// After a request with a body above this size was answered, the memory its
// handling freed is handed back to the system (see platform/process.h): a
// large JSON document, once parsed and freed, leaves many small blocks in
// the allocator.
inline constexpr size_t TrimAfterBodyBytes = 1 << 20;

}  // namespace kelvra
