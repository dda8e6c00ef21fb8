/*
 * Unit tests drive RequestReader, which parses an HTTP/1 request from bytes appended a piece at a
 * time, and check the Step it reports after each Append. A head with no body goes straight to
 * Complete. A head that declares a body stops at HeadRead: the caller reads head() and framing()
 * and must call AllowBody with a byte limit before more bytes are taken. After Complete,
 * TakeRequest yields the HttpRequest and TakeLeftover yields the bytes past it. NextReadSize says
 * how much the reader takes next, and every feeding loop here caps its pieces by it. The tables
 * cover header rules, head and body limits, chunked decoding, keep-alive, leftovers and
 * QueryParam.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "http/limits.h"

namespace kelvra {
namespace {

using Step = RequestReader::Step;

// Feeds `bytes` in pieces no larger than the reader asks for, at most
// `piece` at a time, and reports the final step.
Step Feed(RequestReader& reader, const std::string& bytes, size_t piece = 1 << 20) {
  size_t at = 0;
  Step step = Step::NeedMore;
  // Feeding stops at the first step other than NeedMore, and the bytes after that point are
  // dropped. Tests that need the tail or a body after HeadRead feed it separately or run their own
  // loop.
  while (at < bytes.size() && step == Step::NeedMore) {
    // NextReadSize is 0 while the reader waits for AllowBody, but the loop has already ended by
    // then, so n is never 0 here.
    size_t n = std::min({piece, reader.NextReadSize(), bytes.size() - at});
    step = reader.Append(bytes.data() + at, n);
    at += n;
  }
  return step;
}

TEST(RequestReader, ParsesRequestLineHeadersAndBodyInOnePiece) {
  RequestReader r;
  ASSERT_EQ(Feed(r,
                 "PUT /api/chunk.php?sha256=ab&size=2 HTTP/1.1\r\nContent-Length: 2\r\n"
                 "X-Auth-Token:   tok en \r\n\r\nhi"),
            Step::Complete);
  // The query is split off at the first '?', and only the leading blanks of the token value are
  // trimmed.
  HttpRequest req = r.TakeRequest();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/api/chunk.php");
  EXPECT_EQ(req.query, "sha256=ab&size=2");
  EXPECT_EQ(req.authToken, "tok en ");  // leading blanks go, trailing ones stay
  EXPECT_EQ(req.body, "hi");
}

// Header names match in any letter case, but only when the colon follows the name at once.
// Content-Length is read from its leading digits, so "12abc" gives 12. Repeats are accepted only
// when they give the same number ("5" and "05"); conflicting values abandon the request.
TEST(RequestReader, HeaderRulesTable) {
  struct Case {
    const char* headers;
    const char* token;
    int64_t length;  // -1: unreadable
  } cases[] = {
      {"content-length: 3\r\n", "", 3},
      {"CONTENT-LENGTH: 3\r\n", "", 3},
      {"Content-Length: 12abc\r\n", "", 12},
      {"Content-Length : 3\r\n", "", 0},  // a blank before the colon: another header
      {"x-Auth-Token: t\r\n", "t", 0},
      {"x-auth-token : t\r\n", "", 0},
      {"x-auth-token: a\r\nx-auth-token: b\r\n", "b", 0},      // the last one counts
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "", 5},   // repeated alike
      {"Content-Length: 5\r\nContent-Length: 1\r\n", "", -1},  // conflicting
      {"Content-Length: 5\r\ncontent-length: 05\r\n", "", 5},
      {"NoColonHere\r\nContent-Length:7\r\n", "", 7},
  };
  for (const Case& c : cases) {
    RequestReader r;
    // The blank line ends the head, so any nonzero length must pause at HeadRead with no body
    // bytes yet.
    std::string head = std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n";
    Step step = Feed(r, head);
    if (c.length < 0) {
      EXPECT_EQ(step, Step::Abandon) << c.headers;
      continue;
    }
    EXPECT_EQ(r.framing().content_length, c.length) << c.headers;
    // With no body to wait for, the reader reports Complete. Any declared length stops at
    // HeadRead.
    EXPECT_EQ(step, c.length == 0 ? Step::Complete : Step::HeadRead) << c.headers;
    EXPECT_EQ(r.head().authToken, c.token) << c.headers;
  }
}

TEST(RequestReader, TargetWithoutQueryAndRequestLineWithOneBlank) {
  RequestReader plain;
  ASSERT_EQ(Feed(plain, "GET /status HTTP/1.1\r\n\r\n"), Step::Complete);
  HttpRequest req = plain.TakeRequest();
  EXPECT_EQ(req.path, "/status");
  EXPECT_EQ(req.query, "");

  // The second blank is searched in the whole head, so the target runs
  // into the next line.
  RequestReader odd;
  ASSERT_EQ(Feed(odd, "GET /status\r\nHost: a b\r\n\r\n"), Step::Complete);
  EXPECT_EQ(odd.TakeRequest().path, "/status\r\nHost:");

  // A request line with no blank at all is abandoned.
  RequestReader none;
  EXPECT_EQ(Feed(none, "GARBAGE\r\n\r\n"), Step::Abandon);
  // Only one blank exists in the whole head, so no target and version can be split out.
  RequestReader one;
  EXPECT_EQ(Feed(one, "GET /\r\n\r\n"), Step::Abandon);
}

TEST(RequestReader, HeadLimitIsTestedAfterEveryRead) {
  // Builds a head of exactly `total` bytes. For total 100 the start is 21 bytes, the padding is 75
  // and the terminator is 4.
  auto head_of = [](size_t total) {
    std::string start = "GET / HTTP/1.1\r\nPad: ";
    return start + std::string(total - start.size() - 4, 'x') + "\r\n\r\n";
  };
  RequestReader exact;
  // A head that ends exactly at MaxHeadBytes is accepted. One byte more abandons it.
  EXPECT_EQ(Feed(exact, head_of(MaxHeadBytes)), Step::Complete);
  RequestReader over;
  EXPECT_EQ(Feed(over, head_of(MaxHeadBytes + 1)), Step::Abandon);
  // Still open at 65537 buffered bytes.
  RequestReader open;
  EXPECT_EQ(Feed(open, std::string(MaxHeadBytes + 1, 'a')), Step::Abandon);
  // A read that takes the buffer past the limit abandons the request even
  // when it carried the end of the head.
  RequestReader late;
  // The head ends 10 bytes before the limit, and 20 more bytes follow. Read in HeadReadPiece
  // pieces, the end of the head is reached while the buffer is still under the limit.
  std::string bytes = head_of(MaxHeadBytes - 10) + std::string(20, 'b');
  EXPECT_EQ(Feed(late, bytes, HeadReadPiece), Step::Complete);  // found before the limit
  RequestReader stuffed;
  std::string big = std::string("GET / HTTP/1.1\r\nPad: ") + std::string(MaxHeadBytes - 100, 'x');
  // 21 + MaxHeadBytes - 100 bytes are buffered with no end of head yet, so the reader still asks
  // for more.
  ASSERT_EQ(Feed(stuffed, big), Step::NeedMore);
  std::string tail = "\r\n\r\n" + std::string(200, 'b');
  // This single Append carries 204 bytes, taking the buffer to MaxHeadBytes + 125. The request is
  // abandoned even though the terminator is inside this read.
  EXPECT_EQ(stuffed.Append(tail.data(), tail.size()), Step::Abandon);
}

TEST(RequestReader, BodyLimitAndLengthRules) {
  struct Case {
    std::string length;
    Step step;
  } cases[] = {
      {"9437184", Step::HeadRead}, {"9437185", Step::Abandon}, {"-1", Step::Abandon},
      {"0", Step::Complete},       {"", Step::Complete},
  };
  for (const Case& c : cases) {
    RequestReader r;
    EXPECT_EQ(Feed(r, "POST /x HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n"), c.step)
        << c.length;
  }
  RequestReader full;
  std::string head = "POST /x HTTP/1.1\r\nContent-Length: 9437184\r\n\r\n";
  ASSERT_EQ(Feed(full, head), Step::HeadRead);
  // Allowed up to the limit, the reader asks for body bytes at most BodyReadPiece at a time.
  ASSERT_EQ(full.AllowBody(MaxBodyBytes), Step::NeedMore);
  EXPECT_EQ(full.NextReadSize(), BodyReadPiece);
  EXPECT_EQ(Feed(full, std::string(MaxBodyBytes, 'z')), Step::Complete);
  EXPECT_EQ(full.TakeRequest().body.size(), MaxBodyBytes);
}

// The head is judged before the body is read: until the body is allowed,
// the reader asks for nothing and takes nothing.
TEST(RequestReader, BodyWaitsUntilItIsAllowed) {
  RequestReader r;
  ASSERT_EQ(Feed(r, "PUT /x HTTP/1.1\r\nContent-Length: 70000\r\nExpect: 100-Continue\r\n\r\nab"),
            Step::HeadRead);
  EXPECT_TRUE(r.framing().expects_continue);
  EXPECT_EQ(r.head().method, "PUT");
  // Body bytes that arrived with the head are held and counted but not yet accepted as allowed.
  EXPECT_EQ(r.body_received(), 2u);  // what came with the head
  // Until AllowBody, the reader asks for nothing, and any byte appended anyway abandons the
  // request.
  EXPECT_EQ(r.NextReadSize(), 0u);
  EXPECT_EQ(r.Append("x", 1), Step::Abandon);
  RequestReader allowed;
  ASSERT_EQ(Feed(allowed, "PUT /x HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"), Step::HeadRead);
  ASSERT_EQ(allowed.AllowBody(70000), Step::NeedMore);
  EXPECT_EQ(allowed.NextReadSize(), BodyReadPiece);
  std::string piece(BodyReadPiece, 'q');
  ASSERT_EQ(allowed.Append(piece.data(), piece.size()), Step::NeedMore);
  // The next read asks only for what remains of the declared length, so a read never overshoots
  // the body.
  EXPECT_EQ(allowed.NextReadSize(), 70000u - BodyReadPiece);
}

// Exactly the Content-Length bytes, however the bytes arrive.
TEST(RequestReader, BodyIsExactlyTheDeclaredLength) {
  RequestReader none;
  // With neither Content-Length nor chunked framing, bytes after the head are not a body.
  ASSERT_EQ(Feed(none, "PUT /x HTTP/1.1\r\n\r\nraw bytes"), Step::Complete);
  EXPECT_EQ(none.TakeRequest().body, "");
  RequestReader longer;
  // Only the declared 2 bytes form the body; "cdef" stays outside it.
  ASSERT_EQ(Feed(longer, "PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef"), Step::Complete);
  EXPECT_EQ(longer.TakeRequest().body, "ab");
  for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
    RequestReader split;
    std::string bytes = "PUT /x HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    Step step = Feed(split, bytes, piece);
    // No body byte came with the head, so AllowBody answers NeedMore and the body is fed next.
    if (step == Step::HeadRead) step = split.AllowBody(4);
    std::string rest = "wxyz+more";
    // The "+more" tail lies past the 4 declared bytes. It must not enter the body whatever the
    // piece size.
    if (step == Step::NeedMore) step = Feed(split, rest, piece);
    ASSERT_EQ(step, Step::Complete) << piece;
    EXPECT_EQ(split.TakeRequest().body, "wxyz") << piece;
  }
}

// A whole request: its head alone, then (judged by the caller) its body,
// fed in pieces of `piece` bytes. Returns the final step and the body.
std::pair<Step, std::string> ReadWhole(const std::string& head, const std::string& body,
                                       uint64_t limit, size_t piece) {
  RequestReader r;
  Step step = Feed(r, head, piece);
  // A head that is already Complete or Abandoned yields no body.
  if (step != Step::HeadRead) return {step, std::string()};
  // AllowBody can itself end the request, so only NeedMore leads to feeding the body.
  step = r.AllowBody(limit);
  if (step == Step::NeedMore) step = Feed(r, body, piece);
  // The body is taken only on Complete. Any other step returns an empty body.
  return {step, step == Step::Complete ? r.TakeRequest().body : std::string()};
}

TEST(RequestReader, ChunkedBodiesAreDecoded) {
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sizes are hexadecimal ("A" is 10 bytes), and extensions after ';' and trailers are skipped.
  // `limit` is the AllowBody bound on the decoded body. In "over the limit", chunks of 4 and 1
  // make 5 decoded bytes against a limit of 4, which abandons. A size that alone exceeds the
  // limit, or does not fit in 64 bits, abandons before any data is read.
  struct Case {
    const char* name;
    std::string chunks;
    uint64_t limit;
    Step step;
    std::string body;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 100, Step::Complete, "hello"},
      {"many", "1\r\na\r\n2\r\nbc\r\nA\r\n0123456789\r\n0\r\n\r\n", 100, Step::Complete,
       "abc0123456789"},
      {"upper-case hex", "a\r\n0123456789\r\n0\r\n\r\n", 100, Step::Complete, "0123456789"},
      {"extensions", "3;name=value;x\r\nabc\r\n0;last\r\n\r\n", 100, Step::Complete, "abc"},
      {"blank before extension", "3 ;x\r\nabc\r\n0\r\n\r\n", 100, Step::Complete, "abc"},
      {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 100, Step::Complete, "abc"},
      {"empty body", "0\r\n\r\n", 100, Step::Complete, ""},
      {"bytes after the end", "1\r\na\r\n0\r\n\r\nGARBAGE", 100, Step::Complete, "a"},
      {"at the limit", "4\r\nabcd\r\n0\r\n\r\n", 4, Step::Complete, "abcd"},
      {"over the limit", "4\r\nabcd\r\n1\r\ne\r\n0\r\n\r\n", 4, Step::Abandon, ""},
      {"size over the limit", "ffffffffffff\r\n", 4, Step::Abandon, ""},
      {"huge size", "fffffffffffffffffff\r\n", MaxBodyBytes, Step::Abandon, ""},
      {"bad size line", "zz\r\nab\r\n0\r\n\r\n", 100, Step::Abandon, ""},
      {"no size", ";x\r\n\r\n", 100, Step::Abandon, ""},
      {"sign", "+3\r\nabc\r\n0\r\n\r\n", 100, Step::Abandon, ""},
      {"bare line feed", "3\nabc\r\n0\r\n\r\n", 100, Step::Abandon, ""},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 100, Step::Abandon, ""},
      {"endless size line", "1" + std::string(5000, '0'), MaxBodyBytes, Step::Abandon, ""},
      {"endless trailers", "0\r\n" + std::string(70000, 't'), 100, Step::Abandon, ""},
  };
  for (const Case& c : cases) {
    // Each case runs with pieces of 1, 7 and 100000 bytes, so size lines, CRLFs and chunk data are
    // split at every kind of boundary.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
      auto [step, body] = ReadWhole(head, c.chunks, c.limit, piece);
      EXPECT_EQ(step, c.step) << c.name << ", pieces of " << piece;
      EXPECT_EQ(body, c.body) << c.name << ", pieces of " << piece;
    }
  }
}

// Only a request that asks (HTTP/1.0 or 1.1, "keep-alive" among the
// Connection options, "close" not) keeps its connection.
TEST(RequestReader, KeepAliveIsWhatTheRequestAsksFor) {
  // Connection options are compared whole, in any letter case, after the blanks around the commas
  // are trimmed. A close in any Connection header wins over keep-alive, and only versions 1.0 and
  // 1.1 can keep the connection.
  struct Case {
    const char* version;
    const char* headers;
    bool keep;
  } cases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "connection:Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: Upgrade , keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alives\r\n", false},
      {"HTTP/1.1", "Keep-Alive: timeout=5\r\n", false},
      {"HTTP/2.0", "Connection: keep-alive\r\n", false},
      {"", "Connection: keep-alive\r\n", false},
  };
  for (const Case& c : cases) {
    RequestReader r;
    // With an empty version the line still has its second blank, so the request completes with an
    // empty version and no keep-alive.
    std::string head = std::string("GET /status ") + c.version + "\r\n" + c.headers + "\r\n";
    ASSERT_EQ(Feed(r, head), Step::Complete) << head;
    EXPECT_EQ(r.TakeRequest().keepAlive, c.keep) << head;
  }
}

// What follows a request, however its body was framed and the bytes split,
// is handed back whole: the next request on a kept connection.
TEST(RequestReader, BytesAfterTheRequestAreKeptForTheNext) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const std::string requests[] = {
      "GET /a HTTP/1.1\r\n\r\n",
      "PUT /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{100000}}) {
      std::string bytes = request + next;
      RequestReader r;
      size_t at = 0;
      Step step = Step::NeedMore;
      // Unlike Feed, this loop keeps track of `at`, so bytes the reader never took are not lost.
      while (step != Step::Complete && step != Step::Abandon && at < bytes.size()) {
        if (step == Step::HeadRead) {
          // Allowing the body consumes no bytes, so the loop goes round without advancing `at`.
          step = r.AllowBody(100);
          continue;
        }
        size_t n = std::min({piece, r.NextReadSize(), bytes.size() - at});
        step = r.Append(bytes.data() + at, n);
        at += n;
      }
      ASSERT_EQ(step, Step::Complete) << request << ", pieces of " << piece;
      // Bytes the reader took beyond the request, followed by the bytes never fed, must rebuild
      // the next request exactly.
      EXPECT_EQ(r.TakeLeftover() + bytes.substr(at), next) << request << ", pieces of " << piece;
    }
  }
}

TEST(RequestReader, FramingThatCannotBeReadIsAbandoned) {
  // Both framing headers together in either order, any coding other than a lone chunked, and a
  // repeated chunked header are all refused.
  const char* heads[] = {
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n",
  };
  for (const char* headers : heads) {
    RequestReader r;
    EXPECT_EQ(Feed(r, std::string("POST /x HTTP/1.1\r\n") + headers + "\r\nabcde"), Step::Abandon)
        << headers;
  }
  RequestReader spelled;
  // Transfer-Encoding is matched in any letter case, with the blanks around its value trimmed.
  EXPECT_EQ(Feed(spelled, "POST /x HTTP/1.1\r\ntransfer-encoding:  CHUNKED \r\n\r\n0\r\n\r\n"),
            Step::Complete);
  EXPECT_TRUE(spelled.framing().chunked);
}

TEST(QueryParam, FindsTheFirstKeyEqualsAnywhere) {
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=1&sha256=ff&b=2", "sha256", "ff"},
      {"sha256=", "sha256", ""},
      {"x=%41", "x", "%41"},  // never decoded
      {"q=a+b", "q", "a+b"},
      {"xsince=5&since=7", "since", "5"},  // the match need not start a parameter
      {"", "since", ""},
      {"size", "size", ""},
      {"size=1=2&size=3", "size", "1=2"},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.query = c.query;
    // QueryParam returns the text after the first "key=" found anywhere in the query, up to the
    // next '&' or the end. It returns "" when no "key=" appears, and it does no decoding.
    EXPECT_EQ(QueryParam(r, c.key), c.value) << c.query;
  }
}

}  // namespace
}  // namespace kelvra
