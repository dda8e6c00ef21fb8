// HttpRequest and the reading of one request from the bytes a client sends.
//
// RequestReader is a pure state machine: the caller receives at most
// NextReadSize() bytes at a time and hands them to Append. The head comes
// first, within MaxHeadBytes (the size test follows every read, before the
// search for the end of the head). Its body is framed exactly: the
// Content-Length bytes after the head, or a chunked body (RFC 9112 7.1:
// sizes in hex, extensions ignored, trailers skipped) decoded into the body
// the handlers see; bytes beyond the body are never part of it. A request
// is unreadable (Abandon: closed without a reply) when its head has no
// request line, a Content-Length above MaxBodyBytes (or negative), two
// Content-Length values that differ, Transfer-Encoding together with
// Content-Length, a coding other than chunked, or malformed chunking.
//
// When the head is read and the body is not complete with it, Append says
// HeadRead and takes nothing more until the caller allows a body of at most
// some length (AllowBody), having judged the head: so no body is read, and
// nothing is allocated for it, before the caller decided it may be. The
// body grows as its bytes arrive. Bytes received after the request are
// kept for the caller (TakeLeftover). Not thread-safe; one reader per
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvra {

// All fields are bytes from the wire, undecoded.
struct HttpRequest {
  std::string method;
  std::string path;          // the target before its first "?"
  std::string query;         // the target after its first "?"
  std::string authToken;     // last x-auth-token header, leading blanks removed
  std::string forwardedFor;  // X-Forwarded-For headers, joined with ","
  std::string body;          // exactly the framed body
  std::string peer;          // the client's address, set by the transport
  // HTTP/1.0 or HTTP/1.1 with "keep-alive" among its Connection options
  // and "close" not: the client asks to keep the connection.
  bool keepAlive = false;
};

// How a request's body is framed, as its head says.
struct BodyFraming {
  bool chunked = false;
  int64_t content_length = 0;  // 0 when chunked
  bool expects_continue = false;
};

class ChunkedDecoder;

class RequestReader {
 public:
  enum class Step { NeedMore, HeadRead, Complete, Abandon };

  RequestReader();
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // How many bytes the next receive may ask for; 0 while a judged head
  // waits for AllowBody.
  size_t NextReadSize() const;
  // Takes `size` (> 0) received bytes.
  Step Append(const char* data, size_t size);
  // After HeadRead: the body may hold at most `limit` bytes (a
  // Content-Length above it is the caller's to refuse before). Returns
  // Complete when the bytes already here complete it, Abandon when they
  // already exceed it, else NeedMore.
  Step AllowBody(uint64_t limit);

  // Once the head is read: its fields (the body still empty or partial).
  const HttpRequest& head() const { return request_; }
  const BodyFraming& framing() const { return framing_; }
  bool head_read() const { return head_read_; }
  // Body bytes held so far (decoded).
  uint64_t body_received() const { return request_.body.size(); }
  // Bytes held so far, head and body.
  size_t buffered() const { return head_.size() + request_.body.size(); }

  HttpRequest TakeRequest() { return std::move(request_); }
  // After Complete: the bytes that came after the request (the start of
  // the next one on a kept connection).
  std::string TakeLeftover() { return std::move(leftover_); }

 private:
  Step ParseHead(size_t end);
  // Takes body bytes (raw, still framed); says whether the body is done.
  Step TakeBody(const char* data, size_t size);

  std::string head_;
  HttpRequest request_;
  BodyFraming framing_;
  std::unique_ptr<ChunkedDecoder> chunks_;
  uint64_t limit_ = 0;
  bool head_read_ = false;
  bool allowed_ = false;
  std::string leftover_;  // bytes after the request, not its own
};

// The value of `key` in the query: from after the first "key=" anywhere in
// the query to the next "&" or the end; empty when absent. Undecoded.
std::string QueryParam(const HttpRequest& request, std::string_view key);

}  // namespace kelvra
