// The HTTP front end over real sockets: framing, limits, routing and the
// authentication gate, with sessions written straight into relay.db.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

using namespace std::chrono_literals;

// Fixture that writes sessions straight into the sessions table and reads their expiry back, so
// each test can start from a known session and then check how the server renewed it.
class HttpTest : public ServerTest {
 protected:
  // A session for user 1 that expires `seconds_left` from now.
  std::string AddSession(int64_t seconds_left = 3600, const std::string& user = "1") {
    // Builds a 64-character token of 63 'a' and one digit taken from next_ modulo 10, so the first
    // call ends in '0' and the tenth in '9', and the eleventh repeats the first token.
    std::string token = std::string(63, 'a') + static_cast<char>('0' + (next_++ % 10));
    // The expiry is stored as the wall-clock second plus seconds_left, so a negative value creates
    // an already-expired session and zero creates one that expires in the current second.
    db()->Exec("INSERT INTO sessions(token,user_id,device,expires) VALUES(?,?,'d',?)",
               {token, user, std::to_string(WallSeconds() + seconds_left)});
    return token;
  }
  int64_t Expires(const std::string& token) {
    // Reads back the stored expiry so a test can see whether the server renewed the session.
    return std::stoll(db()->Scalar("SELECT expires FROM sessions WHERE token=?", {token}));
  }
  // Counter that supplies the last digit of each new token.
  int next_ = 0;
};

TEST_F(HttpTest, RefusedTokenGetsTheExact401Response) {
  HttpResponse r = Call(port(), "POST", "/api/heartbeat.php", "{}");
  // Compares the whole reply byte for byte: the status line text, the header order and a
  // Content-Length of 33, which is the length of the JSON body that follows.
  EXPECT_EQ(r.raw,
            "HTTP/1.1 401 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 33\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"err\":\"unauthorized\",\"ok\":false}");
}

TEST_F(HttpTest, UnknownPathWithAValidTokenGets404AndRenewsTheSession) {
  std::string token = AddSession(10);
  int64_t before = WallSeconds();
  HttpResponse r = Call(port(), "GET", "/api/nothing.php", "", token);
  EXPECT_EQ(r.raw,
            "HTTP/1.1 404 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 30\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"err\":\"not_found\",\"ok\":false}");
  // A renewal moves the expiry to 2592000 seconds (30 days) after the request; taking the wall
  // clock before and after the call gives both bounds.
  int64_t expires = Expires(token);
  EXPECT_GE(expires, before + 2592000);
  EXPECT_LE(expires, WallSeconds() + 2592000);
}

TEST_F(HttpTest, PublicRoutesNeedNoToken) {
  // Only these exact GET targets serve the HTML page, and that page is sent without Cache-Control.
  for (const char* target : {"/", "/status", "/status?refresh=1"}) {
    HttpResponse r = Call(port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.headers.count("cache-control"), 0u) << target;
  }
  // The status API stays public with a query string, and a token that matches no session does not
  // turn it into a 401.
  HttpResponse status = Call(port(), "GET", "/api/status.php?x=1", "", "ignored-token");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers["cache-control"], "no-store");
  // Reaching the handlers' own error codes shows that register and login POSTs pass without any
  // token.
  EXPECT_EQ(Call(port(), "POST", "/api/register.php", "{}").json()["err"], "invalid_input");
  EXPECT_EQ(Call(port(), "POST", "/api/login.php", "{}").json()["err"], "bad_credentials");
}

TEST_F(HttpTest, EverythingElseGoesThroughTheGate) {
  std::string token = AddSession();
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/status/"},
      {"GET", "/Status"},
      {"get", "/"},
      {"HEAD", "/"},
      {"OPTIONS", "/"},
      {"DELETE", "/api/chunk.php"},
      {"GET", "/api/login.php"},
      {"GET", "/api/register.php"},
      {"POST", "/api/status.php"},
      {"POST", "/"},
      {"PUT", "/status"},
  };
  // Each case is first refused with 401 without a token and then gets 404 with a valid one, so
  // matching is exact and case-sensitive on both method and path, and the gate runs before
  // routing.
  for (const Case& c : cases) {
    EXPECT_EQ(Call(port(), c.method, c.target).status, 401) << c.method << " " << c.target;
    EXPECT_EQ(Call(port(), c.method, c.target, "", token).status, 404)
        << c.method << " " << c.target;
  }
}

TEST_F(HttpTest, GateLengthLookupAndExpiry) {
  std::string live = AddSession();
  std::string upper = live;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string token;
    int status;
  } cases[] = {
      {live, 404},  {live.substr(0, 63), 401},   {live + "a", 401},
      {upper, 401}, {std::string(64, 'f'), 401},  // right length, no session
      {"", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(port(), "GET", "/x", "", c.token).status, c.status) << c.token;
  }
  // One second in the past is refused; the current second is still accepted.
  std::string past = AddSession(-1);
  EXPECT_EQ(Call(port(), "GET", "/x", "", past).status, 401);
  std::string now = AddSession(0);
  HttpResponse r = Call(port(), "GET", "/x", "", now);
  // If the wall clock moved past the session's second during the call, the refused-or-accepted
  // outcome is undecided, so the test is skipped.
  if (Expires(now) < WallSeconds()) GTEST_SKIP() << "the second turned over meanwhile";
  EXPECT_EQ(r.status, 404);
  // The two-second slack absorbs clock movement between the request and this check.
  EXPECT_GE(Expires(now), WallSeconds() + 2592000 - 2);
  // A negative user id is refused, after the renewal.
  std::string negative = AddSession(100, "-4");
  EXPECT_EQ(Call(port(), "GET", "/x", "", negative).status, 401);
  // The session was still renewed, so the expiry is extended before the user id is rejected.
  EXPECT_GE(Expires(negative), WallSeconds() + 2592000 - 2);
}

TEST_F(HttpTest, TokenHeaderSpellings) {
  std::string token = AddSession();
  auto status_with = [&](const std::string& header) {
    // Sends a raw request whose only header is the given line, so the exact header spelling
    // reaches the server unchanged.
    return HttpExchange(port(), "GET /x HTTP/1.1\r\n" + header + "\r\n\r\n").status;
  };
  EXPECT_EQ(status_with("x-auth-token: " + token), 404);
  EXPECT_EQ(status_with("X-AUTH-TOKEN: " + token), 404);
  EXPECT_EQ(status_with("x-Auth-Token:" + token), 404);
  EXPECT_EQ(status_with("x-auth-token:     " + token), 404);    // leading blanks go
  EXPECT_EQ(status_with("x-auth-token: " + token + " "), 401);  // trailing blanks stay
  EXPECT_EQ(status_with("x-auth-token : " + token), 401);       // not the header we read
}

TEST_F(HttpTest, HeadAtTheLimitIsServedAndOneByteMoreIsDropped) {
  // Builds a head of exactly total bytes. The start is 35 bytes and the final CRLF CRLF adds 4, so
  // head_of(65536) pads with 65497 'x'.
  auto head_of = [](size_t total) {
    std::string start = "GET /api/status.php HTTP/1.1\r\nPad: ";
    return start + std::string(total - start.size() - 4, 'x') + "\r\n\r\n";
  };
  // A head of exactly 65536 bytes is served; one more byte and the connection closes with no
  // reply.
  EXPECT_EQ(HttpExchange(port(), head_of(65536)).status, 200);
  HttpResponse over = HttpExchange(port(), head_of(65537));
  EXPECT_FALSE(over.received);
  // Bytes that never reach the end of a head are dropped once they pass the same limit.
  HttpResponse open = HttpExchange(port(), std::string(65537, 'G'));
  EXPECT_FALSE(open.received);
}

TEST_F(HttpTest, BodyAtTheLimitIsReadAndLargerOrNegativeAreDropped) {
  std::string token = AddSession();
  // 9437184 bytes is 9 MiB, the largest body that is read; a body of only spaces yields an empty
  // push result.
  std::string body(9437184, ' ');
  HttpResponse full = Call(port(), "POST", "/api/push.php", body, token);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, R"({"accepted":0,"needChunks":[],"ok":true,"skipped":0})");
  // A length one byte over the limit and a negative length both close the connection without a
  // reply.
  for (const char* length : {"9437185", "-1"}) {
    HttpResponse r =
        HttpExchange(port(), "POST /api/heartbeat.php HTTP/1.1\r\nx-auth-token: " + token +
                                 "\r\nContent-Length: " + length + "\r\n\r\n{}");
    EXPECT_FALSE(r.received) << length;
  }
}

TEST_F(HttpTest, ContentLengthReadsLeadingDigits) {
  std::string token = AddSession();
  std::string chunk = "hello world!";
  Connection c(port());
  // A Content-Length of "12abc" is read as 12 from its leading digits.
  ASSERT_TRUE(c.Send("PUT /api/chunk.php?sha256=" + Sha256Hex(chunk) +
                     "&size=12 HTTP/1.1\r\nx-auth-token: " + token +
                     "\r\nContent-Length: 12abc\r\n\r\n"));
  // The server waits for the 12 announced bytes before it answers.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(chunk));
  HttpResponse r = ParseResponse(c.ReadAll(10s));
  EXPECT_EQ(r.body, "{\"ok\":true}");
}

// The body is exactly the Content-Length bytes after the head, however they
// arrive: no length, no body; bytes beyond it are not part of it.
TEST_F(HttpTest, BodyIsExactlyTheContentLengthBytesHoweverTheyArrive) {
  std::string token = AddSession();
  std::string put = "PUT /api/chunk.php?sha256=" + Sha256Hex("hello") +
                    "&size=5 HTTP/1.1\r\nx-auth-token: " + token + "\r\n";
  // With no Content-Length the body is empty, so the trailing "hello" does not count and the
  // stored size does not match.
  EXPECT_EQ(HttpExchange(port(), put + "\r\nhello").body, R"({"err":"size_mismatch","ok":false})");
  // Bytes after the announced five are ignored and are not part of the chunk.
  EXPECT_EQ(HttpExchange(port(), put + "Content-Length: 5\r\n\r\nhelloEXTRA").body,
            R"({"ok":true})");
  // A registration with Content-Length 0 and a document after it: the same
  // outcome in one segment and in two.
  std::string doc = R"({"account":"framed","password":"secret-password","device":"d"})";
  std::string head = "POST /api/register.php HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  // With a length of zero the document is not read as the body, so registration sees no fields;
  // the two-segment run below must give the same result, and the row count shows no user was
  // created.
  EXPECT_EQ(HttpExchange(port(), head + doc).body, R"({"err":"invalid_input","ok":false})");
  Connection c(port());
  ASSERT_TRUE(c.Send(head));
  std::this_thread::sleep_for(50ms);
  c.Send(doc);
  EXPECT_EQ(ParseResponse(c.ReadAll(10s)).body, R"({"err":"invalid_input","ok":false})");
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM users"), "0");
}

TEST_F(HttpTest, UnreadableRequestsAreClosedWithoutAReply) {
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /\r\n\r\n", "GET / HTTP/1.1\r\n"}) {
    // The three inputs are an unknown request line, a request line without a version, and a head
    // that never ends. Half-closing tells the server no more bytes will come.
    HttpResponse r = HttpExchange(port(), raw, 10s, /*half_close=*/true);
    EXPECT_FALSE(r.received) << raw;
  }
  // The server is still serving.
  EXPECT_EQ(Call(port(), "GET", "/api/status.php").status, 200);
}

TEST_F(HttpTest, StatusDocumentOnAFreshServer) {
  HttpResponse r = Call(port(), "GET", "/api/status.php");
  // The regex fixes the key order and the zero counts on a fresh server, and captures serverTime
  // in milliseconds.
  std::regex shape(
      R"(^\{"chunkBytes":0,"chunks":0,"files":0,"ok":true,"serverTime":(\d+),"users":0,)"
      R"("version":"1\.0\.0"\}$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  int64_t server_ms = std::stoll(m[1].str());
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The server's clock must be within five seconds of the test's clock.
  EXPECT_LE(std::abs(now_ms - server_ms), 5000);
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
}

TEST_F(HttpTest, StatusDocumentCountsRows) {
  auto d = db();
  d->Exec("INSERT INTO users(account) VALUES('a'),('b')");
  d->Exec("INSERT INTO files(user_id,path,deleted) VALUES(1,'x',0),(1,'y',1),(2,'x',0)");
  // The two sizes add up to more than a signed 32-bit integer can hold.
  d->Exec("INSERT INTO chunks(sha256,size) VALUES('h1',3000000000),('h2',5)");
  Json s = Call(port(), "GET", "/api/status.php").json();
  EXPECT_EQ(s["users"], 2);
  EXPECT_EQ(s["files"], 2);  // the deleted one is not counted
  EXPECT_EQ(s["chunks"], 2);
  EXPECT_EQ(s["chunkBytes"], 3000000005LL);  // 64-bit sum
}

// Reads the request counter from the home page: the digits after the marker text and before '<',
// or -1 when the marker is missing.
int RequestCountOnPage(int port) {
  std::string page = Call(port, "GET", "/").body;
  std::smatch m;
  std::regex count("请求 (\\d+)<");
  if (!std::regex_search(page, m, count)) return -1;
  return std::stoi(m[1].str());
}

TEST_F(HttpTest, EveryConnectionIsCountedEvenWithoutARequest) {
  int first = RequestCountOnPage(port());
  // The page load that reads the counter is counted, so the count is at least 1.
  ASSERT_GE(first, 1);
  {
    Connection silent(port());
    ASSERT_TRUE(silent.ok());
  }
  HttpExchange(port(), "NOT A REQUEST\r\n\r\n", 10s, true);
  // The page load itself counts too.
  EXPECT_EQ(RequestCountOnPage(port()), first + 3);
}

TEST_F(HttpTest, WrongJsonTypesReadAsDefaults) {
  std::string token = AddSession();
  // "device" given as a number reads as empty: nothing is recorded.
  Json r = PostJson(port(), "/api/heartbeat.php", {{"device", 5}, {"env", 1}}, token);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["online"], Json::array());
  r = PostJson(port(), "/api/heartbeat.php", {{"device", "pc"}, {"env", nullptr}}, token);
  // A null env is reported as "other".
  EXPECT_EQ(r["online"][0]["env"], "other");
  // A body that is not an object reads as no fields at all.
  EXPECT_EQ(Call(port(), "POST", "/api/heartbeat.php", "[{\"device\":\"x\"}]", token)
                .json()["online"]
                .size(),
            1u);
}

TEST_F(HttpTest, InvalidUtf8FromTheDatabaseIsReplaced) {
  std::string token = AddSession();
  db()->Exec("INSERT INTO devices(user_id,name,env,last_seen) VALUES(1,?,'e',1)",
             {std::string("bad\xff")});
  HttpResponse r = Call(port(), "POST", "/api/heartbeat.php", "{}", token);
  EXPECT_EQ(r.status, 200);
  // The invalid byte 0xFF is sent as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.json()["online"][0]["name"], "bad\xEF\xBF\xBD");
}

// A client that says nothing is closed after the idle time-out, and many of
// them do not keep anyone else from being served meanwhile.
TEST_F(HttpTest, IdleConnectionsAreClosedAndDoNotBlockOthers) {
  // Three hundred connections are opened and then left silent.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  // Other clients are still served while the silent connections stay open.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(port(), "GET", "/api/status.php").status, 200);
  // Half a head is no better than nothing.
  ASSERT_TRUE(idle[0]->Send("GET /api/status.php HTTP/1.1\r\n"));
  bool closed = false;
  // Waits up to 40 seconds: the partial head gets no bytes at all, only the close.
  std::string got = idle[0]->ReadAll(40s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // The next silent connection has been idle at least as long, so it should close within a few
  // more seconds.
  EXPECT_TRUE(idle[1]->WaitClosed(5s));
}

}  // namespace
}  // namespace kelvra::test
