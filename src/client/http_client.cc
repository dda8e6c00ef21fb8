/*
 * Sends HTTP/1.1 requests over one TCP socket that can serve several exchanges in turn, and reads
 * each reply into buffer_, which also keeps any bytes received past the current reply. Exchange
 * calls ExchangeOnce, which connects when no socket is open, sends the head and body through Send,
 * and parses the reply with ReadReply, which pulls data through ReadMore. socket_ and buffer_ are
 * the shared state, and Close resets both whenever the connection cannot carry another request. A
 * failed exchange on a reused socket that received nothing is run once more on a fresh connection.
 */
#include "client/http_client.h"

#include <algorithm>
#include <cctype>

#include "common/numbers.h"
#include "platform/client_net.h"
#include "platform/net.h"

namespace kelvra::client {

namespace {

// Each ReadMore grows buffer_ by this much before receiving, then shrinks it back to what actually
// arrived.
constexpr size_t ReceiveBlockBytes = 256 * 1024;
// A body up to this size is appended to the head, and a larger one goes in a second Send; each
// SendSome call is also capped at this size.
constexpr size_t SendBlockBytes = 256 * 1024;

HttpOutcome Fail(std::string error) { return {false, std::move(error)}; }
HttpOutcome Done() { return {true, {}}; }

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are stripped, which are the blanks allowed around header names and values.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty view is false, so a missing status code or an empty Content-Length is rejected.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses "HTTP/1.x NNN reason" and the header lines of a head (without
// its blank line). False when it is not a reply head.
bool ParseHead(std::string_view head, HttpReply* reply, bool* http11) {
  // eol is npos when the head has only a status line; substr(0, npos) then takes all of it.
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The size check guarantees that the three characters at offsets 9 to 11 exist before they are
  // read as the status code.
  if (status_line.substr(0, 7) != "HTTP/1." || status_line.size() < 12) return false;
  *http11 = status_line.substr(0, 8) == "HTTP/1.1";
  // For "HTTP/1.1 404 Not Found" the slice is "404", so status becomes 404.
  if (!AllDigits(status_line.substr(9, 3))) return false;
  reply->status = static_cast<int>(ParseLeadingInt64(status_line.substr(9, 3)));
  // Each pass starts just after the previous CRLF. The last line has no CRLF, so eol is npos,
  // substr takes it to the end, and the loop stops after that line.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol - start);
    size_t colon = line.find(':');
    // A line without a colon is skipped; continue goes on to the next line.
    if (colon == std::string_view::npos) continue;
    // Names are lower-cased and both sides trimmed, so "Content-Length:  42 " is stored as
    // "content-length" = "42". A repeated header keeps its last value.
    reply->headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string ServerAddress::Url() const {
  bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseServerUrl(std::string_view url, ServerAddress* address, std::string* error) {
  constexpr std::string_view Scheme = "http://";
  // The scheme is compared case-insensitively. A URL shorter than seven bytes yields a shorter
  // slice, which never equals the scheme.
  if (Lower(url.substr(0, Scheme.size())) != Scheme) {
    *error = "the server address must start with http://";
    return false;
  }
  std::string_view rest = url.substr(Scheme.size());
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    // Only a lone trailing "/" is accepted after the authority; anything longer is a path and is
    // refused.
    if (rest.substr(slash) != "/") {
      *error = "the server address takes no path (http://HOST:PORT)";
      return false;
    }
    rest = rest.substr(0, slash);
  }
  size_t colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  uint16_t port = 80;
  if (colon != std::string_view::npos) {
    std::string_view digits = rest.substr(colon + 1);
    // Capping the digits at five keeps the parse well inside int64 before the range check. "8080"
    // gives 8080, while "70000", "" and "8a" all fail.
    int64_t value = AllDigits(digits) && digits.size() <= 5 ? ParseLeadingInt64(digits) : 0;
    if (value < 1 || value > 65535) {
      *error = "the server port must be 1 to 65535";
      return false;
    }
    port = static_cast<uint16_t>(value);
  }
  // The brackets are stripped only after the port is split off at the last colon, so "[::1]:443"
  // yields host "::1" and port 443.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // an IPv6 address
  }
  if (host.empty()) {
    *error = "the server address has no host";
    return false;
  }
  address->host = std::string(host);
  address->port = port;
  return true;
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  // Clearing buffer_ along with the socket keeps unread bytes from an old connection from being
  // parsed as the start of the next reply.
  platform::CloseSocket(socket_);
  socket_ = platform::InvalidSocket;
  buffer_.clear();
}

HttpOutcome HttpClient::Connect() {
  platform::Status status;
  socket_ = platform::ConnectTcp(address_.host, address_.port, ConnectTimeoutMs, &status);
  if (!socket_.valid()) return Fail(status.ToString());
  return Done();
}

HttpOutcome HttpClient::Exchange(const HttpRequest& request, HttpReply* reply) {
  // This is recorded before the attempt because ExchangeOnce may close or replace the socket.
  bool reused = socket_.valid();
  bool nothing_received = false;
  HttpOutcome outcome = ExchangeOnce(request, reply, &nothing_received);
  // A kept connection the server closed meanwhile: the request never
  // reached it, so it is sent once more on a new one.
  if (!outcome.ok && reused && nothing_received) {
    // Closing first makes the second ExchangeOnce open a new connection. Only one retry is made,
    // and its outcome is returned as it is.
    Close();
    outcome = ExchangeOnce(request, reply, &nothing_received);
  }
  return outcome;
}

HttpOutcome HttpClient::ExchangeOnce(const HttpRequest& request, HttpReply* reply,
                                     bool* nothing_received) {
  *nothing_received = false;
  if (!socket_.valid()) {
    HttpOutcome connected = Connect();
    if (!connected.ok) return connected;
  }
  // The Host header brackets IPv6 hosts the same way Url does.
  bool ipv6 = address_.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + address_.host + "]" : address_.host;
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + host + ":" +
                     std::to_string(address_.port) + "\r\n";
  // The server keeps a connection only for requests that ask.
  head += "Connection: keep-alive\r\n";
  // Caller headers follow Connection, and Content-Length is always written last from the body
  // size.
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  // A small body goes out with its head in one piece.
  if (request.body.size() <= SendBlockBytes) head.append(request.body);
  bool answered_early = false;
  HttpOutcome sent = Send(head, &answered_early);
  // The body goes separately only when the head went through completely and the server has not
  // already answered.
  if (sent.ok && !answered_early && request.body.size() > SendBlockBytes) {
    sent = Send(request.body, &answered_early);
  }
  // A send failure with no early answer counts as nothing received, which lets Exchange retry on a
  // fresh connection when this one was reused.
  if (!sent.ok && !answered_early) {
    *nothing_received = true;
    Close();
    return sent;
  }
  bool keep = false;
  // A failed send with answered_early set still reaches this point, so whatever the server said
  // before breaking the connection is read.
  HttpOutcome read = ReadReply(reply, &keep, nothing_received);
  // After an early answer the rest of the body was never sent: the
  // connection cannot carry another request.
  if (!read.ok || !keep || answered_early) Close();
  return read;
}

HttpOutcome HttpClient::Send(std::string_view bytes, bool* answered_early) {
  while (!bytes.empty()) {
    // Each wait is bounded by StallTimeoutMs. Readability is checked before writability, so a
    // reply that has arrived stops the sending.
    platform::SocketReadiness ready = platform::WaitSocket(socket_, true, StallTimeoutMs);
    if (ready.failed) return Fail("waiting to send failed");
    if (ready.readable) {
      // The server answers before taking the whole request: a refusal.
      *answered_early = true;
      return Done();
    }
    if (!ready.writable) return Fail("the server stopped taking the request (time-out)");
    size_t piece = std::min(bytes.size(), SendBlockBytes);
    platform::SendResult r = platform::SendSome(socket_, bytes.data(), piece, false);
    if (r.failed) {
      // It may have answered and closed; what it said is still readable.
      *answered_early = true;
      return Fail("the connection broke while sending");
    }
    // SendSome may take only part of the piece; only the accepted bytes are dropped, and the loop
    // sends the rest.
    bytes.remove_prefix(r.bytes);
  }
  return Done();
}

HttpOutcome HttpClient::ReadMore(bool* ended) {
  *ended = false;
  platform::SocketReadiness ready = platform::WaitSocket(socket_, false, StallTimeoutMs);
  if (ready.failed) return Fail("waiting for the reply failed");
  if (!ready.readable) return Fail("the server did not answer (time-out)");
  size_t old_size = buffer_.size();
  // The buffer is grown so that Receive can write straight after the unconsumed bytes. It is
  // shrunk back to old_size when the read brings no data (Closed or Failed).
  buffer_.resize(old_size + ReceiveBlockBytes);
  platform::RecvResult r = platform::Receive(socket_, buffer_.data() + old_size, ReceiveBlockBytes);
  buffer_.resize(old_size + (r.status == platform::RecvStatus::Data ? r.bytes : 0));
  // An orderly close is not a failure here: the caller decides whether the stream ended too early.
  if (r.status == platform::RecvStatus::Closed) *ended = true;
  if (r.status == platform::RecvStatus::Failed) return Fail("the connection was reset");
  return Done();
}

HttpOutcome HttpClient::ReadReply(HttpReply* reply, bool* keep, bool* nothing_received) {
  *reply = HttpReply();
  size_t head_end;
  bool ended = false;
  // The search runs over all of buffer_, which on a kept connection may already hold bytes of this
  // reply received with the previous one.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before each read, so the buffer can exceed it by at most one receive
    // block before the reply is refused.
    if (buffer_.size() > MaxReplyHeadBytes) return Fail("the reply's head is too long");
    if (ended) {
      *nothing_received = buffer_.empty();
      return Fail(buffer_.empty() ? "the server closed the connection without a reply"
                                  : "the reply ended early");
    }
    HttpOutcome more = ReadMore(&ended);
    if (!more.ok) {
      *nothing_received = buffer_.empty();
      return more;
    }
  }
  bool http11 = false;
  if (!ParseHead(std::string_view(buffer_).substr(0, head_end), reply, &http11)) {
    return Fail("the reply is not HTTP");
  }
  // Drops the head together with its four-byte blank-line terminator, leaving only body bytes at
  // the front.
  buffer_.erase(0, head_end + 4);
  if (reply->headers.count("transfer-encoding")) {
    return Fail("the reply's transfer coding is not supported");
  }
  auto length = reply->headers.find("content-length");
  bool framed = length != reply->headers.end();
  // A value of at most twelve digits fits in int64; anything above MaxReplyBodyBytes is refused
  // just below.
  if (framed && (!AllDigits(length->second) || length->second.size() > 12)) {
    return Fail("the reply's length is unreadable");
  }
  uint64_t expected = framed ? static_cast<uint64_t>(ParseLeadingInt64(length->second)) : 0;
  if (expected > MaxReplyBodyBytes) return Fail("the reply is too large");
  // The extra block leaves room for ReadMore's temporary resize, so the buffer does not reallocate
  // while the body arrives.
  if (framed) buffer_.reserve(static_cast<size_t>(expected) + ReceiveBlockBytes);
  // A framed reply reads until the expected bytes are buffered (Content-Length 10 with 4 bytes
  // held reads more). An unframed reply reads until the server closes.
  while (framed ? buffer_.size() < expected : !ended) {
    if (ended) return Fail("the reply ended early");
    if (buffer_.size() > MaxReplyBodyBytes) return Fail("the reply is too large");
    HttpOutcome more = ReadMore(&ended);
    if (!more.ok) return more;
  }
  // Bytes past Content-Length belong to the next reply and stay in buffer_.
  size_t take = framed ? static_cast<size_t>(expected) : buffer_.size();
  if (take == buffer_.size()) {
    // When the buffer is exactly the body, it is swapped rather than copied.
    reply->body.swap(buffer_);
    buffer_.clear();
  } else {
    reply->body = buffer_.substr(0, take);
    buffer_.erase(0, take);
  }
  auto connection = reply->headers.find("connection");
  // The connection is kept only for a framed HTTP/1.1 reply without "Connection: close" (compared
  // case-insensitively) whose stream did not end.
  bool close = connection != reply->headers.end() && Lower(connection->second) == "close";
  *keep = framed && http11 && !close && !ended;
  return Done();
}

}  // namespace kelvra::client
