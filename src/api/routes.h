// The API: the route table, the authentication gate in front of it, and
// the framing of what the handlers return. It is what the transport serves
// requests with (http/request_handler.h).
//
// A request is matched by its exact method and path. Every route but the
// four public ones (status page, status document, registration, login)
// goes through the gate first (401 "unauthorized" when refused); a request
// that matches no route is then answered 404 "not_found". Each route names
// the most body it takes (small JSON documents for registration, login and
// heartbeat, MaxBodyBytes for a push, exactly its size for a chunk upload);
// a JSON body is parsed only after the gate let the request through. The
// heartbeat runs gate and handler as one write transaction. Handlers are
// plain functions of typed inputs (user id, request document, query values,
// body) returning a ReplyDocument, the status page's HTML, a manifest's JSON
// text or an open chunk file; none sees the request or a socket. Nothing a
// handler throws escapes: the answer is then an empty Response (close
// without a reply). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "http/request_handler.h"
#include "wire/reply_document.h"

namespace kelvra {

class ApiHandler : public RequestHandler {
 public:
  ApiHandler();
  HeadVerdict JudgeHead(const HttpRequest& head, const BodyFraming& framing) override;
  Response Serve(const HttpRequest& request, uint64_t ticket) override;
  RequestWeight Weigh(const HttpRequest& request) override;
  RequestWeight WeighHead(const HttpRequest& head) override;
  // The status document, when the database lock is free at once (a reader
  // in write-ahead-log mode never waits for writers).
  std::optional<Response> AnswerInline(const HttpRequest& request) override;
};

// A reply document framed as a JSON response (exposed for tests).
std::string JsonResponse(const ReplyDocument& reply, int status);

}  // namespace kelvra
