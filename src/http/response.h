// Responses as bytes on the wire: the three framings, and the writing of a
// response without blocking.
//
// Every response is framed with "Connection: close" (a kept connection's
// writer turns it into "keep-alive", see KeepAlive); the status line always
// carries the reason phrase "OK". A Response is complete before a byte is
// written: its head (and the body of JSON and HTML replies), then the
// content of an open file (a chunk download). ResponseWriter writes it
// without ever blocking, so whoever drives it (a worker, then the event
// loop for a slow reader) can resume it later. Thread-safe: everything
// touches only its arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/handles.h"

namespace kelvra {

// Bytes every ResponseWriter has sent since start (relaxed).
extern std::atomic<uint64_t> BytesSent;

// A JSON reply's framing around its serialised document.
std::string JsonTextResponse(std::string_view body, int status);
std::string HtmlResponse(std::string_view page);
// A 200 response of text of the given type, not to be cached.
std::string TextResponse(std::string_view body, std::string_view content_type);
std::string OctetStreamHead(uint64_t length);

// A complete response: `bytes`, then the content of `file` when it is open.
// A Response with neither means: close the connection without a reply.
// `delay_ms`: sent no sooner than this long after it was made (a refusal
// that must not come quickly); the event loop holds it meanwhile, not a
// worker.
struct Response {
  std::string bytes;
  platform::ReadableFile file;
  int delay_ms = 0;
};

class ResponseWriter {
 public:
  enum class Status { Done, Blocked, Failed };

  explicit ResponseWriter(Response response) : response_(std::move(response)) {}

  int delay_ms() const { return response_.delay_ms; }
  // Before the first write: says "Connection: keep-alive" instead of
  // "close". False (nothing changed) for a response that cannot be kept,
  // one without a head of ours.
  bool KeepAlive();
  // Sends as much as the socket takes now, without blocking: Done once
  // everything went out, Blocked when the socket is full, Failed when the
  // client is gone (or the file could not be read to its end).
  Status WriteSome(platform::Socket s);
  // Bytes of the response still held in memory, unsent.
  size_t unsent_bytes() const { return response_.bytes.size() - sent_; }
  bool empty() const { return response_.bytes.empty() && !response_.file.ok(); }

 private:
  Response response_;
  size_t sent_ = 0;
  uint64_t file_sent_ = 0;
};

}  // namespace kelvra
