// The route table and the answering of one request.
//
// A request is matched by its exact method and path against the table.
// Every route but the four public ones (status page, status document,
// registration, login) goes through the authentication gate first (401
// "unauthorized" when refused); a request that matches no route is then
// answered 404 "not_found". Each route names the most body it takes (small
// JSON documents for registration, login and heartbeat, MaxBodyBytes for a
// push, exactly its size for a chunk upload); the body is parsed only after
// the gate let the request through. The heartbeat runs gate and handler as
// one write transaction. Handlers are plain functions of their inputs
// returning a ReplyDocument (the status page its HTML, the chunk download
// the head and the file to stream); none touches a socket. Nothing a handler
// throws escapes: the answer is then an empty Response (close without a
// reply). Thread-safe; both entry points run on worker threads.
#pragma once

#include <cstdint>

#include "http/http_request.h"
#include "http/reply.h"

namespace kelvra {

// The decision on a request whose head is read and whose body is not yet
// complete. The transport either sends `answer` at once without reading the
// body (a refusal, or a route that reads no body), or reads a body of at
// most `body_limit` bytes and then hands the request to RouteRequest with
// `ticket`, which carries what the judgement found (the route, the user).
struct HeadVerdict {
  bool read_body = false;
  uint64_t body_limit = 0;
  uint64_t ticket = 0;
  Response answer;
};

HeadVerdict JudgeHead(const HttpRequest& head, const BodyFraming& framing);

// Answers a complete request: `ticket` 0 for a request not judged before
// (its body came with its head), else the one JudgeHead gave.
Response RouteRequest(const HttpRequest& request, uint64_t ticket = 0);

// How long answering a request may take, which decides who answers it.
enum class RequestWeight {
  // Reads the database without writing and waits for nothing else (the
  // status document): the event loop may answer it itself while it can take
  // DbLock without waiting.
  Instant,
  // A few statements and nothing else to wait for (registration, login,
  // heartbeat, the status page, refusals, the judgement of a head): a few
  // workers are enough, and more would only queue up on DbLock.
  Quick,
  // May wait on files, the network, a large body or a long transaction
  // (chunk upload and download, push, manifest).
  Heavy,
};
RequestWeight WeighRequest(const HttpRequest& request);
// The weight of judging a head: quick, unless the route reads no body and
// is answered by the judgement itself.
RequestWeight WeighHead(const HttpRequest& head);

}  // namespace kelvra
