// Fuzz target: reading one request from the bytes a client sends, then the
// query parameters and the parse step, as a connection does before routing.
//
// Input: four control bytes, then the bytes the client sends.
//   [0] how the bytes arrive: bits 0-1 choose the piece sizes (0: as much as
//       the reader asks for, 1: one byte at a time, 2: random sizes up to
//       what it asks for, 3: random sizes of 1 to 16 bytes); bit 2 set: when
//       the input ends inside a Content-Length body, blanks complete it, so a
//       length up to MaxBodyBytes can be reached by a short input; bits 3-4
//       choose the body limit the caller allows after judging the head
//       (MaxBodyBytes, 64 KiB, 16 bytes, 0).
//   [1] seed of the random piece sizes.
//   [2..3] pad length (little-endian): that many 'p' bytes are sent just
//       before the first CR LF CR LF (or at the end when there is none), so
//       heads at MaxHeadBytes are reachable by a short input.
// Each step of the reader is checked against a plain reading of the rules
// (head limit after every read, then request line, headers, framing, and
// the body: exactly the Content-Length bytes, or the chunked body decoded
// from the whole stream at once).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "document_checks.h"
#include "fuzz_check.h"
#include "http/http_request.h"
#include "http/limits.h"

namespace kelvra::fuzz {
namespace {

using Step = RequestReader::Step;

constexpr size_t ControlBytes = 4;

struct Arrival {
  int mode = 0;
  bool fill = false;
  uint32_t state = 1;

  size_t NextPiece(size_t asked) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    switch (mode) {
      case 1:
        return 1;
      case 2:
        return 1 + state % asked;
      case 3:
        return std::min<size_t>(asked, 1 + state % 16);
      default:
        return asked;
    }
  }
};

// What the reader must find in a head, read straight from the rules.
struct ExpectedHead {
  bool has_request_line = false;
  bool framing_readable = true;
  bool chunked = false;
  HttpRequest request;  // all but the body
  int64_t content_length = 0;
};

constexpr uint64_t Limits[] = {MaxBodyBytes, 65536, 16, 0};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

ExpectedHead ReadHeadByRules(const std::string& head) {
  ExpectedHead e;
  size_t first = head.find(' ');
  size_t second = first == std::string::npos ? first : head.find(' ', first + 1);
  if (second == std::string::npos) return e;
  e.has_request_line = true;
  e.request.method = head.substr(0, first);
  std::string target = head.substr(first + 1, second - first - 1);
  size_t question = target.find('?');
  e.request.path = target.substr(0, question);
  if (question != std::string::npos) e.request.query = target.substr(question + 1);

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t stop = head.find("\r\n", start);
    lines.push_back(head.substr(start, stop == std::string::npos ? stop : stop - start));
    if (stop == std::string::npos) break;
    start = stop + 2;
  }
  std::vector<int64_t> lengths;
  std::vector<std::string> codings;
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "x-auth-token") e.request.authToken = value;
    // atoll's reading; strtoll saturates where atoll would overflow.
    if (name == "content-length") lengths.push_back(std::strtoll(value.c_str(), nullptr, 10));
    if (name == "transfer-encoding") {
      size_t start = value.find_first_not_of(" \t");
      size_t end = value.find_last_not_of(" \t");
      codings.push_back(start == std::string::npos ? ""
                                                   : Lower(value.substr(start, end - start + 1)));
    }
  }
  for (int64_t length : lengths) e.framing_readable = e.framing_readable && length == lengths[0];
  if (!lengths.empty()) e.content_length = lengths.back();
  if (!codings.empty()) {
    e.chunked = true;
    e.framing_readable =
        e.framing_readable && lengths.empty() && codings.size() == 1 && codings[0] == "chunked";
  }
  return e;
}

// The chunked body at the start of `bytes`, decoded at once by the rules:
// CR LF line ends, hex sizes (then blanks and ";" extensions), a CR LF after
// each chunk's data, trailer lines up to an empty one. Lines of at most 4096
// bytes, framing of at most MaxHeadBytes. `ok` false: malformed, or over
// `limit`; `complete` false: the bytes end first.
struct Decoded {
  bool ok = true;
  bool complete = false;
  std::string body;
};

Decoded DecodeChunked(const std::string& bytes, uint64_t limit) {
  Decoded d;
  size_t at = 0, framing = 0;
  auto line = [&](std::string* out) {  // 1: got it, 0: incomplete, -1: bad
    size_t lf = bytes.find('\n', at);
    size_t length = (lf == std::string::npos ? bytes.size() : lf + 1) - at;
    if (framing + std::min<size_t>(length, 4097) > MaxHeadBytes) return -1;
    if (lf == std::string::npos) return length > 4096 ? -1 : 0;
    if (length > 4096 || length < 2 || bytes[lf - 1] != '\r') return -1;
    *out = bytes.substr(at, length - 2);
    framing += length;
    at = lf + 1;
    return out->find('\r') == std::string::npos ? 1 : -1;
  };
  std::string text;
  for (;;) {
    int got = line(&text);
    if (got <= 0) return {got == 0, false, {}};
    size_t digits = 0;
    uint64_t size = 0;
    for (; digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]));
         ++digits) {
      if (size >> 56 != 0) return {false, false, {}};
      size = size * 16 + std::stoul(text.substr(digits, 1), nullptr, 16);
    }
    size_t rest = text.find_first_not_of(" \t", digits);
    if (digits == 0 || (rest != std::string::npos && text[rest] != ';')) return {false, false, {}};
    if (size > limit - d.body.size()) return {false, false, {}};
    if (size == 0) break;
    if (bytes.size() - at < size) return {true, false, {}};
    d.body.append(bytes, at, size);
    at += size;
    got = line(&text);
    if (got <= 0 || !text.empty()) return {got == 0, false, {}};
  }
  for (;;) {
    int got = line(&text);
    if (got <= 0) return {got == 0, false, {}};
    if (text.empty()) {
      d.complete = true;
      return d;
    }
  }
}

void CheckQueryParam(const HttpRequest& request, const std::string& key) {
  std::string value = QueryParam(request, key);
  FUZZ_CHECK(value.find('&') == std::string::npos);
  size_t at = request.query.find(key + "=");
  if (at == std::string::npos) {
    FUZZ_CHECK(value.empty());
    return;
  }
  size_t start = at + key.size() + 1;
  FUZZ_CHECK(request.query.compare(start, value.size(), value) == 0);
  size_t stop = start + value.size();
  FUZZ_CHECK(stop == request.query.size() || request.query[stop] == '&');
}

void CheckComplete(HttpRequest request, const ExpectedHead& expected, const std::string& body) {
  FUZZ_CHECK(request.method == expected.request.method);
  FUZZ_CHECK(request.path == expected.request.path);
  FUZZ_CHECK(request.query == expected.request.query);
  FUZZ_CHECK(request.authToken == expected.request.authToken);
  FUZZ_CHECK(request.body == body);

  for (const char* key : {"sha256", "size", "since"}) CheckQueryParam(request, key);
  // A key taken from the query itself: the part before its first "=".
  CheckQueryParam(request, request.query.substr(0, request.query.find('=')));

  CheckRequestDocument(request.method, request.body);
}

// What the reader must say once the head is read and every byte sent so
// far (`after_head` of them after the head) has been handed to it, the body
// allowed up to `limit` (when `allowed`). Checks the body of a Complete.
bool CheckBodyStep(Step step, const ExpectedHead& expected, const std::string& after_head,
                   uint64_t limit, RequestReader& reader) {
  if (expected.chunked) {
    Decoded d = DecodeChunked(after_head, limit);
    if (!d.ok) {
      FUZZ_CHECK(step == Step::Abandon);
      return false;
    }
    FUZZ_CHECK(step == (d.complete ? Step::Complete : Step::NeedMore) ||
               (!d.complete && step == Step::HeadRead));
    if (step == Step::Complete) CheckComplete(reader.TakeRequest(), expected, d.body);
    return step != Step::Complete;
  }
  uint64_t length = static_cast<uint64_t>(expected.content_length);
  bool whole = after_head.size() >= length;
  FUZZ_CHECK(whole ? step == Step::Complete : (step == Step::NeedMore || step == Step::HeadRead));
  if (whole) CheckComplete(reader.TakeRequest(), expected, after_head.substr(0, length));
  return !whole;
}

void ReadRequest(const uint8_t* data, size_t size) {
  if (size < ControlBytes) return;
  Arrival arrival;
  arrival.mode = data[0] & 3;
  arrival.fill = (data[0] & 4) != 0;
  uint64_t limit = Limits[(data[0] >> 3) & 3];
  arrival.state = 0x9e3779b9u ^ data[1];
  size_t pad = data[2] | (size_t{data[3]} << 8);
  std::string stream(reinterpret_cast<const char*>(data) + ControlBytes, size - ControlBytes);
  stream.insert(std::min(stream.find("\r\n\r\n"), stream.size()), pad, 'p');
  const size_t end_of_head = stream.find("\r\n\r\n");

  RequestReader reader;
  std::string sent;  // every byte handed to the reader, blanks of the fill included
  bool head_read = false;
  ExpectedHead expected;
  for (;;) {
    size_t asked = reader.NextReadSize();
    FUZZ_CHECK(asked > 0);
    FUZZ_CHECK(asked <= (head_read ? BodyReadPiece : HeadReadPiece));
    std::string piece;
    if (sent.size() < stream.size()) {
      piece = stream.substr(sent.size(), arrival.NextPiece(asked));
    } else if (arrival.fill && head_read && !expected.chunked) {
      piece.assign(asked, ' ');
    } else {
      return;  // the client closes: the request is abandoned
    }
    sent += piece;
    Step step = reader.Append(piece.data(), piece.size());

    if (!head_read) {
      // The size test follows every read, before the search for the end.
      if (sent.size() > MaxHeadBytes) {
        FUZZ_CHECK(step == Step::Abandon);
        return;
      }
      if (end_of_head == std::string::npos || sent.size() < end_of_head + 4) {
        FUZZ_CHECK(step == Step::NeedMore && !reader.head_read());
        FUZZ_CHECK(reader.buffered() == sent.size());
        continue;
      }
      head_read = true;
      expected = ReadHeadByRules(stream.substr(0, end_of_head));
      if (!expected.has_request_line || !expected.framing_readable ||
          static_cast<uint64_t>(expected.content_length) > MaxBodyBytes) {
        FUZZ_CHECK(step == Step::Abandon);
        return;
      }
      FUZZ_CHECK(reader.framing().chunked == expected.chunked);
      FUZZ_CHECK(reader.framing().content_length ==
                 (expected.chunked ? 0 : expected.content_length));
      // The bytes that came with the head are read under the largest limit.
      if (!CheckBodyStep(step, expected, sent.substr(end_of_head + 4), MaxBodyBytes, reader)) {
        return;
      }
      FUZZ_CHECK(step == Step::HeadRead);
      FUZZ_CHECK(reader.NextReadSize() == 0);
      // The caller judged the head: the body may have at most `limit`
      // bytes (a Content-Length above it is refused by the caller).
      if (!expected.chunked && static_cast<uint64_t>(expected.content_length) > limit) return;
      step = reader.AllowBody(limit);
    }
    if (!CheckBodyStep(step, expected, sent.substr(end_of_head + 4), limit, reader)) return;
  }
}

}  // namespace
}  // namespace kelvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvra::fuzz::ReadRequest(data, size);
  return 0;
}
