/*
 * Builds replies as wire bytes and sends a Response without blocking. Each framing helper yields a
 * complete head ending in "Connection: close", with the body appended except for OctetStreamHead,
 * whose file content follows separately. ResponseWriter may first turn that header into
 * keep-alive, then WriteSome sends the in-memory bytes and then the file, resuming from its saved
 * offsets after each Blocked return.
 */
#include "http/response.h"

#include <atomic>

#include "platform/net.h"

namespace kelvra {

// Relaxed ordering is enough because writers on any thread only add to it.
std::atomic<uint64_t> BytesSent{0};

std::string JsonTextResponse(std::string_view body, int status) {
  std::string out;
  out.reserve(body.size() + 160);
  out.append("HTTP/1.1 ").append(std::to_string(status));
  out.append(" OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ");
  out.append(std::to_string(body.size()));
  out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string HtmlResponse(std::string_view page) {
  std::string out;
  out.reserve(page.size() + 120);
  out.append("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
  out.append(std::to_string(page.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(page);
  return out;
}

std::string TextResponse(std::string_view body, std::string_view content_type) {
  std::string out;
  out.reserve(body.size() + 160);
  out.append("HTTP/1.1 200 OK\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string OctetStreamHead(uint64_t length) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
  out.append(std::to_string(length));
  out.append("\r\nConnection: close\r\n\r\n");
  return out;
}

bool ResponseWriter::KeepAlive() {
  static constexpr std::string_view Closing = "\r\nConnection: close\r\n\r\n";
  // Offset of "close" inside Closing: 14, since the sizeof count includes the terminating NUL.
  static constexpr size_t ValueAt = sizeof("\r\nConnection: ") - 1;
  std::string& bytes = response_.bytes;
  size_t head_end = bytes.find("\r\n\r\n");
  // Only a head whose last header is exactly "Connection: close" qualifies, and only before any
  // byte went out, since the rewrite shifts every later byte; the size check keeps `at` from
  // wrapping below zero.
  if (sent_ != 0 || head_end == std::string::npos || head_end + 4 < Closing.size()) return false;
  size_t at = head_end + 4 - Closing.size();
  if (std::string_view(bytes).substr(at, Closing.size()) != Closing) return false;
  // Swaps "close" for "keep-alive", lengthening the head by 5 bytes; Content-Length counts only
  // the body, so it stays right.
  bytes.replace(at + ValueAt, 5, "keep-alive");
  return true;
}

ResponseWriter::Status ResponseWriter::WriteSome(platform::Socket s) {
  bool file_follows = response_.file.ok();
  while (sent_ < response_.bytes.size()) {
    // The head of a download goes out on its own: held back for the file
    // (MSG_MORE), 8 MiB downloads ran about 10 % slower on loopback.
    platform::SendResult r = platform::SendSome(s, response_.bytes.data() + sent_,
                                                response_.bytes.size() - sent_, false);
    BytesSent.fetch_add(r.bytes, std::memory_order_relaxed);
    if (r.failed) return Status::Failed;
    if (r.would_block) return Status::Blocked;
    sent_ += r.bytes;
  }
  while (file_follows && file_sent_ < response_.file.size()) {
    uint64_t before = file_sent_;
    platform::SendResult r =
        platform::SendFileSome(s, response_.file, &file_sent_, response_.file.size() - file_sent_);
    BytesSent.fetch_add(file_sent_ - before, std::memory_order_relaxed);
    if (r.failed) return Status::Failed;
    if (r.would_block) return Status::Blocked;
  }
  // The memory of a finished response is given back at once.
  std::string().swap(response_.bytes);
  // Resetting keeps unsent_bytes() at 0 against the emptied string.
  sent_ = 0;
  return Status::Done;
}

}  // namespace kelvra
