#include "api/routes.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "accounts/account_handlers.h"
#include "accounts/devices.h"
#include "accounts/sessions.h"
#include "api/metrics.h"
#include "chunkstore/chunk_store.h"
#include "common/numbers.h"
#include "common/process_state.h"
#include "db/relay_db.h"
#include "http/limits.h"
#include "status/status_api.h"
#include "status/status_page.h"
#include "sync/manifest.h"
#include "sync/push.h"
#include "wire/request_document.h"

namespace kelvra {

namespace {

struct RouteInput {
  const HttpRequest& request;
  const RequestDocument& doc;  // null unless the route reads a document
  int32_t user_id;             // meaningful on session routes only
};

using Serve = Response (*)(const RouteInput& in);

// The body a route takes, judged from the head: a refusal, or the most
// bytes it may have.
struct BodyCheck {
  std::optional<ReplyDocument> refusal;
  uint64_t limit = 0;
};
using CheckBody = BodyCheck (*)(const HttpRequest& head, const BodyFraming& framing);

enum class Access {
  Public,
  Session,
  // Gate and handler run as one write transaction: for short handlers that
  // only touch the database, one lock and one commit instead of several.
  SessionOneTransaction,
};

struct Route {
  std::string_view method;
  std::string_view path;
  Access access;
  bool reads_document;
  CheckBody check_body;  // nullptr: the route reads no body
  RequestWeight weight;
  Serve serve;
};

constexpr auto Instant = RequestWeight::Instant;
constexpr auto Quick = RequestWeight::Quick;
constexpr auto Heavy = RequestWeight::Heavy;
constexpr auto Costly = RequestWeight::Costly;

Response JsonReply(const ReplyDocument& reply, int status) {
  return Response{JsonResponse(reply, status), {}};
}
Response Reply(const ReplyDocument& reply) { return JsonReply(reply, 200); }

Response ServePage(const RouteInput&) { return Response{HtmlResponse(StatusPage()), {}}; }
Response ServeStatus(const RouteInput&) { return Reply(HandleStatusDocument()); }
Response ServeRegister(const RouteInput& in) { return Reply(HandleRegister(in.doc)); }
// The client's address as far as it can be known: the peer, or, when the
// peer is the trusted reverse proxy, the last X-Forwarded-For entry (the one
// that proxy added; the ones before it are the client's own word).
std::string ClientAddress(const HttpRequest& request) {
  if (TrustedProxy.empty() || request.peer != TrustedProxy || request.forwardedFor.empty()) {
    return request.peer;
  }
  std::string_view list = request.forwardedFor;
  std::string_view last = list.substr(list.rfind(',') + 1);
  size_t start = last.find_first_not_of(" \t");
  size_t end = last.find_last_not_of(" \t");
  return start == std::string_view::npos ? request.peer
                                         : std::string(last.substr(start, end - start + 1));
}
Response ServeLogin(const RouteInput& in) {
  LoginAnswer answer = HandleLogin(in.doc, ClientAddress(in.request));
  Response response = Reply(answer.reply);
  response.delay_ms = answer.delay_ms;
  return response;
}
Response ServeManifest(const RouteInput& in) {
  return Response{
      JsonTextResponse(HandleManifest(in.user_id, QueryParam(in.request, "since")), 200), {}};
}
int64_t UploadSize(const HttpRequest& request) {
  return ParseLeadingInt64(QueryParam(request, "size"));
}
Response ServeUpload(const RouteInput& in) {
  return Reply(
      HandleChunkUpload(QueryParam(in.request, "sha256"), UploadSize(in.request), in.request.body));
}
Response ServeHeartbeat(const RouteInput& in) { return Reply(HandleHeartbeat(in.user_id, in.doc)); }
Response ServePush(const RouteInput& in) { return Reply(HandlePush(in.user_id, in.doc)); }
Response ServeMetrics(const RouteInput&) {
  return Response{TextResponse(MetricsText(), "text/plain; version=0.0.4; charset=utf-8"), {}};
}
Response ServeDownload(const RouteInput& in) {
  platform::ReadableFile file = OpenStoredChunk(QueryParam(in.request, "sha256"));
  if (!file.ok()) return JsonReply(FailureReply("not_found"), 404);
  // The size comes from the open file, so the head matches what is sent.
  std::string head = OctetStreamHead(file.size());
  return Response{std::move(head), std::move(file)};
}

BodyCheck SmallDocument(const HttpRequest&, const BodyFraming& framing) {
  if (!framing.chunked && static_cast<uint64_t>(framing.content_length) > SmallBodyLimitBytes) {
    return {FailureReply("invalid_input"), 0};
  }
  return {std::nullopt, SmallBodyLimitBytes};
}
BodyCheck LargeDocument(const HttpRequest&, const BodyFraming&) {
  return {std::nullopt, MaxBodyBytes};
}
BodyCheck ChunkBody(const HttpRequest& head, const BodyFraming& framing) {
  int64_t size = UploadSize(head);
  std::optional<ReplyDocument> refusal = CheckUploadHead(
      QueryParam(head, "sha256"), size, framing.chunked ? -1 : framing.content_length);
  return {std::move(refusal), static_cast<uint64_t>(size)};
}

// Tested top to bottom; method and path must match exactly.
constexpr Route Routes[] = {
    {"GET", "/status", Access::Public, false, nullptr, Quick, ServePage},
    {"GET", "/", Access::Public, false, nullptr, Quick, ServePage},
    {"GET", "/api/status.php", Access::Public, false, nullptr, Instant, ServeStatus},
    {"POST", "/api/register.php", Access::Public, true, SmallDocument, Costly, ServeRegister},
    {"POST", "/api/login.php", Access::Public, true, SmallDocument, Costly, ServeLogin},
    {"GET", "/api/manifest.php", Access::Session, false, nullptr, Heavy, ServeManifest},
    {"PUT", "/api/chunk.php", Access::Session, false, ChunkBody, Heavy, ServeUpload},
    {"POST", "/api/heartbeat.php", Access::SessionOneTransaction, true, SmallDocument, Quick,
     ServeHeartbeat},
    {"POST", "/api/push.php", Access::Session, true, LargeDocument, Heavy, ServePush},
    {"GET", "/api/chunk.php", Access::Session, false, nullptr, Heavy, ServeDownload},
    // Public like the status document (its figures are of the same kind),
    // unless turned off (--no-metrics): then it is no route at all.
    {"GET", "/metrics", Access::Public, false, nullptr, Quick, ServeMetrics},
};
constexpr uint64_t RouteCount = sizeof(Routes) / sizeof(Routes[0]);

const Route* FindRoute(const HttpRequest& request) {
  for (const Route& route : Routes) {
    if (route.method == request.method && route.path == request.path) {
      if (route.serve == ServeMetrics && !MetricsEnabled) return nullptr;
      return &route;
    }
  }
  return nullptr;
}

static_assert(RouteCount < RouteSlots, "every route needs a slot of its own in the metrics");
constexpr int UnmatchedSlot = RouteSlots - 1;

int SlotOf(const Route* route) {
  return route != nullptr ? static_cast<int>(route - Routes) : UnmatchedSlot;
}

// The status code of a response about to be sent; 0 for none.
int StatusOf(const Response& response) {
  const std::string& bytes = response.bytes;
  if (bytes.size() < 12 || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return (bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0');
}

int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

// A ticket is the route's place in the table plus one, and the user id.
uint64_t MakeTicket(const Route* route, int32_t user_id) {
  return (static_cast<uint64_t>(route - Routes) + 1) << 32 | static_cast<uint32_t>(user_id);
}
const Route* TicketRoute(uint64_t ticket) {
  uint64_t index = (ticket >> 32) - 1;
  return index < RouteCount ? &Routes[index] : nullptr;
}
int32_t TicketUser(uint64_t ticket) { return static_cast<int32_t>(ticket & 0xffffffffu); }

Response Unauthorized() { return JsonReply(FailureReply("unauthorized"), 401); }
Response NotFound() { return JsonReply(FailureReply("not_found"), 404); }

RequestDocument ParseFor(const Route* route, const HttpRequest& request) {
  return route->reads_document ? ParseRequestDocument(request.method, request.body)
                               : RequestDocument();
}

// A route with its user known: a body over the route's limit (of a request
// whose body came with its head) is refused like its head would have been;
// the document is parsed (outside any lock: a large one takes a while) and
// the handler runs.
Response ServeRoute(const Route* route, const HttpRequest& request, int32_t user_id) {
  if (route->check_body != nullptr) {
    BodyFraming framing{false, static_cast<int64_t>(request.body.size()), false};
    BodyCheck check = route->check_body(request, framing);
    if (check.refusal) return Reply(*check.refusal);
  }
  RequestDocument doc = ParseFor(route, request);
  if (route->access != Access::SessionOneTransaction) return route->serve({request, doc, user_id});
  DbTransaction txn(DbTransaction::Mode::Write);
  Response response = route->serve({request, doc, user_id});
  txn.Commit();
  return response;
}

Response Dispatch(const HttpRequest& request) {
  const Route* route = FindRoute(request);
  if (route != nullptr && route->access == Access::Public) return ServeRoute(route, request, 0);
  if (route == nullptr || route->access == Access::Session) {
    std::optional<int32_t> user_id = AuthenticateToken(request.authToken);
    if (!user_id) return Unauthorized();
    if (route == nullptr) return NotFound();
    return ServeRoute(route, request, *user_id);
  }
  // One transaction for gate and handler; the body is parsed before it (the
  // lock is not held during a parse) but only for a live session.
  if (!SessionIsLive(request.authToken)) return Unauthorized();
  RequestDocument doc = ParseFor(route, request);
  if (request.body.size() > SmallBodyLimitBytes) return Reply(FailureReply("invalid_input"));
  // Committed whatever the outcome: a refused request keeps the renewal
  // the gate made before it refused (a negative user id).
  DbTransaction txn(DbTransaction::Mode::Write);
  std::optional<int32_t> user_id = AuthenticateToken(request.authToken);
  Response response = user_id ? route->serve({request, doc, *user_id}) : Unauthorized();
  txn.Commit();
  return response;
}

HeadVerdict Judge(const HttpRequest& head, const BodyFraming& framing) {
  const Route* route = FindRoute(head);
  int32_t user_id = 0;
  if (route == nullptr || route->access != Access::Public) {
    std::optional<int32_t> user = AuthenticateToken(head.authToken);
    if (!user) return {false, 0, 0, Unauthorized()};
    if (route == nullptr) return {false, 0, 0, NotFound()};
    user_id = *user;
  }
  // A route that reads no body is answered now; its body is never read.
  if (route->check_body == nullptr) return {false, 0, 0, ServeRoute(route, head, user_id)};
  BodyCheck check = route->check_body(head, framing);
  if (check.refusal) return {false, 0, 0, Reply(*check.refusal)};
  return {true, check.limit, MakeTicket(route, user_id), Response()};
}

}  // namespace

std::string JsonResponse(const ReplyDocument& reply, int status) {
  return JsonTextResponse(SerializeReply(reply), status);
}

ApiHandler::ApiHandler() {
  for (uint64_t i = 0; i < RouteCount; ++i) {
    NameRouteSlot(static_cast<int>(i),
                  std::string(Routes[i].method) + " " + std::string(Routes[i].path));
  }
  NameRouteSlot(UnmatchedSlot, "unmatched");
}

HeadVerdict ApiHandler::JudgeHead(const HttpRequest& head, const BodyFraming& framing) {
  auto start = std::chrono::steady_clock::now();
  HeadVerdict verdict;
  try {
    verdict = Judge(head, framing);
  } catch (...) {
    return HeadVerdict();  // an empty answer: close without a reply
  }
  // A head answered now is a request answered: it counts. One whose body
  // comes counts when it is served.
  if (!verdict.read_body) {
    CountRequest(SlotOf(FindRoute(head)), StatusOf(verdict.answer), NanosSince(start));
  }
  return verdict;
}

Response ApiHandler::Serve(const HttpRequest& request, uint64_t ticket) {
  auto start = std::chrono::steady_clock::now();
  const Route* route = ticket == 0 ? FindRoute(request) : TicketRoute(ticket);
  Response response;
  try {
    if (ticket == 0) {
      response = Dispatch(request);
    } else if (route != nullptr) {
      response = ServeRoute(route, request, TicketUser(ticket));
    }
  } catch (...) {
    // A handler failure ends this connection only, without a reply.
    return Response();
  }
  CountRequest(SlotOf(route), StatusOf(response), NanosSince(start));
  return response;
}

RequestWeight ApiHandler::Weigh(const HttpRequest& request) {
  // A large body takes long to parse, whatever the route.
  if (request.body.size() > LargeBodyBytes) return Heavy;
  const Route* route = FindRoute(request);
  return route != nullptr ? route->weight : Quick;  // no route: a refusal
}

RequestWeight ApiHandler::WeighHead(const HttpRequest& head) {
  const Route* route = FindRoute(head);
  if (route == nullptr || route->check_body != nullptr) return Quick;
  // Judging a head is quick whatever answering it will cost.
  return route->weight == Instant || route->weight == Costly ? Quick : route->weight;
}

std::optional<Response> ApiHandler::AnswerInline(const HttpRequest& request) {
  std::unique_lock<std::recursive_mutex> hold(DbLock(), std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return Serve(request, 0);
}

}  // namespace kelvra
