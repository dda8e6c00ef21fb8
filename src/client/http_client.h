// HTTP/1.1 requests to the sync server, one exchange at a time per client.
//
// A request is written head and body at once (never "Expect:
// 100-continue"). Its reply is read by its framing (Content-Length; a reply
// without one ends when the server closes), never by waiting for the close,
// so the connection could carry a next request; it is kept only when the
// reply allows it (HTTP/1.1 without "Connection: close"), and a kept
// connection that turns out closed is replaced once, transparently. The
// server may answer a request it refuses before reading its body: the
// client then stops sending, reads that answer and closes.
//
// Every wait is bounded: connecting by ConnectTimeoutMs, and each send or
// receive by StallTimeoutMs without progress. An HttpClient belongs to one
// thread; use one per thread. Failures are values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/handles.h"

namespace kelvra::client {

inline constexpr int ConnectTimeoutMs = 10000;
inline constexpr int StallTimeoutMs = 60000;
inline constexpr size_t MaxReplyHeadBytes = 64 * 1024;
// Bounds what one reply may make the client hold (a manifest page of large
// files runs to a few megabytes, a chunk to 8 MiB).
inline constexpr size_t MaxReplyBodyBytes = 256 * 1024 * 1024;

// Where the server is: "http://HOST[:PORT][/]" (port 80 when not given).
struct ServerAddress {
  std::string host;
  uint16_t port = 80;
  std::string Url() const;
};
// False (and why in *error) for anything else, https included.
bool ParseServerUrl(std::string_view url, ServerAddress* address, std::string* error);

struct HttpRequest {
  std::string method;
  std::string target;                          // "/api/push.php?..."
  std::map<std::string, std::string> headers;  // beyond Host and Content-Length
  std::string_view body;                       // must outlive the call
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Failed: the exchange did not complete (no connection, reset, time-out,
// an unreadable reply); `error` says what happened.
struct HttpOutcome {
  bool ok = false;
  std::string error;
};

class HttpClient {
 public:
  explicit HttpClient(ServerAddress address) : address_(std::move(address)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpOutcome Exchange(const HttpRequest& request, HttpReply* reply);

 private:
  HttpOutcome ExchangeOnce(const HttpRequest& request, HttpReply* reply, bool* nothing_received);
  HttpOutcome Connect();
  HttpOutcome Send(std::string_view bytes, bool* answered_early);
  HttpOutcome ReadReply(HttpReply* reply, bool* keep, bool* nothing_received);
  // Reads more into buffer_; false at the end of the stream or on failure.
  HttpOutcome ReadMore(bool* ended);
  void Close();

  ServerAddress address_;
  platform::Socket socket_;
  std::string buffer_;  // received and not yet consumed
};

}  // namespace kelvra::client
