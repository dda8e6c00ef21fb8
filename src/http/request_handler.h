// What the transport asks of the layer above it. The transport reads
// requests and writes responses; it knows no route, session or database.
// For each request it asks a RequestHandler (the API layer implements it):
//
//   - a head whose body is not complete: JudgeHead decides, before a byte of
//     the body is read, whether the body may come (and how much of it), or
//     gives the final answer at once;
//   - a complete request: Serve answers it (with the ticket of its
//     judgement, 0 when it was not judged: its body came with its head);
//   - Weigh and WeighHead say who should answer: the loop itself (Instant,
//     through AnswerInline), a few workers (Quick), many (Heavy), or the
//     small pool for work that takes a core for long (Costly).
//
// Every function runs on a worker thread, except AnswerInline, which the
// event loop calls; none may throw (an empty Response closes the
// connection without a reply), and all must be thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "http/http_request.h"
#include "http/response.h"

namespace kelvra {

// The decision on a head whose body is not complete: either `answer` is
// sent at once without reading the body, or a body of at most
// `body_limit` bytes is read and the complete request goes to Serve with
// `ticket` (what the judgement found, opaque to the transport).
struct HeadVerdict {
  bool read_body = false;
  uint64_t body_limit = 0;
  uint64_t ticket = 0;
  Response answer;
};

// How long answering a request may take, which decides who answers it.
enum class RequestWeight {
  // Reads without writing and waits for nothing: the event loop may answer
  // it itself (AnswerInline) when that needs no waiting either.
  Instant,
  // A few statements and nothing else to wait for: a few workers are
  // enough, and more would only queue up behind each other.
  Quick,
  // May wait on files, the network, a large body or a long transaction.
  Heavy,
  // Takes a core for a long time (a password's key derivation): a small
  // pool of its own, so that a flood of such requests leaves the cores and
  // the other workers to everyone else.
  Costly,
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  virtual HeadVerdict JudgeHead(const HttpRequest& head, const BodyFraming& framing) = 0;
  virtual Response Serve(const HttpRequest& request, uint64_t ticket) = 0;
  virtual RequestWeight Weigh(const HttpRequest& request) = 0;
  virtual RequestWeight WeighHead(const HttpRequest& head) = 0;
  // The answer to an Instant request, given on the loop thread; nothing
  // when giving it now would mean waiting (a worker answers then).
  virtual std::optional<Response> AnswerInline(const HttpRequest& request) = 0;
};

}  // namespace kelvra
