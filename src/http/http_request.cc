#include "http/http_request.h"

#include <algorithm>
#include <vector>

#include "common/numbers.h"
#include "http/limits.h"

namespace kelvra {

namespace {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk-size line (without its CR LF): hex digits, then
// optional blanks and an extension after ";", which is ignored. -1 when the
// line is malformed or the size does not fit in 60 bits.
int64_t ChunkSizeOfLine(std::string_view line) {
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
    if (size >> 56 != 0) return -1;
    size = size * 16 + HexDigit(line[i]);
  }
  if (i == 0) return -1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return -1;
  return size;
}

// The comma-separated items of a header value, blanks around them removed,
// empty ones left out.
std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> items;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, OverLimit };

  // Takes raw bytes, appending the decoded data to *body, which may not
  // grow beyond `limit`. *used: how many of the bytes were taken (bytes
  // after the last chunk's trailers are not).
  Status Feed(const char* data, size_t size, std::string* body, uint64_t limit, size_t* used) {
    size_t i = 0;
    Status status = Status::NeedMore;
    while (i < size && state_ != State::Done && status == Status::NeedMore) {
      if (state_ == State::Data) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, size - i));
        body->append(data + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataEnd;
        continue;
      }
      status = TakeLineByte(data[i++], body, limit);
    }
    *used = i;
    if (status != Status::NeedMore) return status;
    return state_ == State::Done ? Status::Done : Status::NeedMore;
  }

  // Bytes of the current chunk announced and not yet received.
  uint64_t pending() const { return state_ == State::Data ? remaining_ : 0; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done };

  // Every part but chunk data is a line ending in CR LF.
  Status TakeLineByte(char c, std::string* body, uint64_t limit) {
    line_.push_back(c);
    if (++framing_bytes_ > MaxChunkFramingBytes) return Status::Malformed;
    if (c != '\n') return line_.size() > MaxChunkLineBytes ? Status::Malformed : Status::NeedMore;
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return Status::Malformed;
    std::string line = line_.substr(0, line_.size() - 2);
    line_.clear();
    if (line.find('\r') != std::string::npos) return Status::Malformed;
    return EndOfLine(line, body, limit);
  }

  Status EndOfLine(const std::string& line, std::string* body, uint64_t limit) {
    switch (state_) {
      case State::SizeLine: {
        int64_t size = ChunkSizeOfLine(line);
        if (size < 0) return Status::Malformed;
        if (static_cast<uint64_t>(size) > limit - body->size()) return Status::OverLimit;
        remaining_ = static_cast<uint64_t>(size);
        state_ = size == 0 ? State::Trailer : State::Data;
        return Status::NeedMore;
      }
      case State::DataEnd:
        if (!line.empty()) return Status::Malformed;
        state_ = State::SizeLine;
        return Status::NeedMore;
      case State::Trailer:
        if (line.empty()) state_ = State::Done;
        return state_ == State::Done ? Status::Done : Status::NeedMore;
      default:
        return Status::Malformed;
    }
  }

  // A size line (extensions included) or a trailer line; and all the
  // framing of one body, so that a client cannot send forever.
  static constexpr size_t MaxChunkLineBytes = 4096;
  static constexpr size_t MaxChunkFramingBytes = MaxHeadBytes;

  State state_ = State::SizeLine;
  std::string line_;
  uint64_t remaining_ = 0;
  size_t framing_bytes_ = 0;
};

RequestReader::RequestReader() = default;
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

size_t RequestReader::NextReadSize() const {
  if (!head_read_) return HeadReadPiece;
  if (!allowed_) return 0;
  if (framing_.chunked) return BodyReadPiece;
  uint64_t missing = static_cast<uint64_t>(framing_.content_length) - request_.body.size();
  return static_cast<size_t>(std::min<uint64_t>(BodyReadPiece, missing));
}

RequestReader::Step RequestReader::Append(const char* data, size_t size) {
  if (head_read_) return allowed_ ? TakeBody(data, size) : Step::Abandon;
  size_t searched = head_.size() >= 3 ? head_.size() - 3 : 0;
  head_.append(data, size);
  // The size test comes first: a read that takes the buffer past the limit
  // abandons the request even when it carried the end of the head.
  if (head_.size() > MaxHeadBytes) return Step::Abandon;
  size_t end = head_.find("\r\n\r\n", searched);
  if (end == std::string::npos) return Step::NeedMore;
  return ParseHead(end);
}

RequestReader::Step RequestReader::AllowBody(uint64_t limit) {
  if (!head_read_ || allowed_) return Step::Abandon;
  limit_ = std::min(limit, MaxBodyBytes);
  uint64_t announced = request_.body.size() + (chunks_ ? chunks_->pending() : 0);
  if (announced > limit_) return Step::Abandon;
  allowed_ = true;
  if (!framing_.chunked) {
    request_.body.reserve(static_cast<size_t>(std::min<uint64_t>(framing_.content_length, limit_)));
  }
  return Step::NeedMore;
}

RequestReader::Step RequestReader::ParseHead(size_t end) {
  std::string_view head(head_.data(), end);
  // Both blanks are searched in the whole head, not only its first line.
  size_t first = head.find(' ');
  if (first == std::string_view::npos) return Step::Abandon;
  size_t second = head.find(' ', first + 1);
  if (second == std::string_view::npos) return Step::Abandon;
  request_.method.assign(head.substr(0, first));
  std::string_view target = head.substr(first + 1, second - first - 1);
  size_t question = target.find('?');
  request_.path.assign(target.substr(0, question));
  if (question != std::string_view::npos) request_.query.assign(target.substr(question + 1));

  bool has_length = false;
  bool conflicting = false;
  std::string transfer_coding;
  bool has_coding = false;
  bool asks_keep = false;
  bool asks_close = false;
  size_t line_start = 0;
  while (line_start <= head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = LowerAscii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (name == "x-auth-token") {
      request_.authToken.assign(value);
    } else if (name == "content-length") {
      int64_t length = ParseLeadingInt64(value);
      conflicting = conflicting || (has_length && length != framing_.content_length);
      framing_.content_length = length;
      has_length = true;
    } else if (name == "transfer-encoding") {
      // Repeated headers make a list: "chunked" twice is not "chunked".
      if (has_coding) transfer_coding.append(",");
      transfer_coding.append(LowerAscii(TrimBlanks(value)));
      has_coding = true;
    } else if (name == "x-forwarded-for") {
      // Repeated headers make one list, in order.
      if (!request_.forwardedFor.empty()) request_.forwardedFor.append(",");
      request_.forwardedFor.append(TrimBlanks(value));
    } else if (name == "connection") {
      // A list of options, perhaps over several headers.
      std::string options = LowerAscii(value);
      for (std::string_view option : SplitList(options)) {
        asks_keep = asks_keep || option == "keep-alive";
        asks_close = asks_close || option == "close";
      }
    } else if (name == "expect") {
      framing_.expects_continue = LowerAscii(TrimBlanks(value)) == "100-continue";
    }
  }
  if (conflicting || (has_coding && (has_length || transfer_coding != "chunked"))) {
    return Step::Abandon;
  }
  // Unsigned comparison: a negative length is abandoned too.
  if (static_cast<uint64_t>(framing_.content_length) > MaxBodyBytes) return Step::Abandon;
  std::string_view version = head.substr(second + 1, head.find("\r\n") - second - 1);
  request_.keepAlive = asks_keep && !asks_close && (version == "HTTP/1.1" || version == "HTTP/1.0");
  framing_.chunked = has_coding;
  if (framing_.chunked) chunks_ = std::make_unique<ChunkedDecoder>();

  std::string early = head_.substr(end + 4);
  std::string().swap(head_);
  head_read_ = true;
  // The bytes that came with the head, under the largest limit; the
  // route's own is applied by AllowBody.
  limit_ = MaxBodyBytes;
  allowed_ = true;
  Step step = TakeBody(early.data(), early.size());
  allowed_ = step == Step::Complete;
  return step == Step::NeedMore ? Step::HeadRead : step;
}

RequestReader::Step RequestReader::TakeBody(const char* data, size_t size) {
  if (framing_.chunked) {
    size_t used = 0;
    switch (chunks_->Feed(data, size, &request_.body, limit_, &used)) {
      case ChunkedDecoder::Status::Done:
        leftover_.assign(data + used, size - used);
        return Step::Complete;
      case ChunkedDecoder::Status::NeedMore:
        return Step::NeedMore;
      default:
        return Step::Abandon;
    }
  }
  uint64_t length = static_cast<uint64_t>(framing_.content_length);
  // Exactly the declared length; whatever follows is not this body.
  size_t take = static_cast<size_t>(std::min<uint64_t>(size, length - request_.body.size()));
  request_.body.append(data, take);
  if (request_.body.size() != length) return Step::NeedMore;
  leftover_.assign(data + take, size - take);
  return Step::Complete;
}

std::string QueryParam(const HttpRequest& request, std::string_view key) {
  std::string pattern(key);
  pattern.push_back('=');
  size_t at = request.query.find(pattern);
  if (at == std::string::npos) return std::string();
  size_t start = at + pattern.size();
  size_t stop = request.query.find('&', start);
  return request.query.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace kelvra
