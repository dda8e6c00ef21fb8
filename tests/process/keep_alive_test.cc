// Persistent connections: requests that say "Connection: keep-alive" keep
// their connection for the next request (pipelined ones included), answered
// one after the other in order; everything else is answered and closed as
// before; a request refused before its body was read, the request limit and
// the idle time end a kept connection; idle kept connections give their
// places up first at the connection bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

constexpr auto Patience = std::chrono::seconds(20);

std::string KeptRequest(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& token = "") {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
  if (!token.empty()) r += "x-auth-token: " + token + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads responses one at a time off a connection, by their Content-Length,
// keeping what came after one for the next.
class ResponseStream {
 public:
  explicit ResponseStream(Connection& connection) : connection_(connection) {}

  // The next whole response; received false when the connection ended first.
  HttpResponse Next() {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return HttpResponse{};
    }
    head_end += 4;
    HttpResponse head = ParseResponse(buffer_.substr(0, head_end));
    size_t length = std::stoul("0" + head.headers["content-length"]);
    while (buffer_.size() < head_end + length) {
      if (!ReadMore()) return HttpResponse{};
    }
    HttpResponse whole = ParseResponse(buffer_.substr(0, head_end + length));
    buffer_.erase(0, head_end + length);
    return whole;
  }
  bool drained() const { return buffer_.empty(); }

 private:
  bool ReadMore() {
    pollfd ready{connection_.fd(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(Patience.count() * 1000)) <= 0) return false;
    char piece[65536];
    ssize_t n = recv(connection_.fd(), piece, sizeof(piece), 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  Connection& connection_;
  std::string buffer_;
};

class KeepAliveTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    token_ = Register(port(), "kept", "laptop");
  }
  std::string token_;
};

// Mixed routes on one connection, an 8 MiB upload and a download read
// slowly (so the event loop finishes that reply) between small requests, a
// 401 and a 404 among them: each answered in order, kept; the last request,
// without the header, is answered with "close" and the connection ends.
TEST_F(KeepAliveTest, MixedRequestsOnOneConnectionAreAnsweredInOrder) {
  std::string chunk(8 << 20, 'k');
  for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(i / 4096);
  std::string hash = Sha256Hex(chunk);
  std::string missing(64, '0');
  Connection c(port());
  ResponseStream replies(c);
  struct Step {
    std::string request;
    int status;
    std::string contains;
  };
  const Step steps[] = {
      {KeptRequest("GET", "/api/status.php"), 200, "\"ok\":true"},
      {KeptRequest("POST", "/api/heartbeat.php", R"({"device":"laptop"})", token_), 200,
       "\"online\""},
      {KeptRequest("PUT", "/api/chunk.php?sha256=" + hash + "&size=" + std::to_string(chunk.size()),
                   chunk, token_),
       200, "\"ok\":true"},
      {KeptRequest("POST", "/api/heartbeat.php", R"({"device":"laptop"})", "wrong-token"), 401,
       "unauthorized"},
      {KeptRequest("GET", "/api/chunk.php?sha256=" + missing, "", token_), 404, "not_found"},
      {KeptRequest("GET", "/api/manifest.php?since=0", "", token_), 200, "\"files\":[]"},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(c.Send(step.request));
    HttpResponse r = replies.Next();
    ASSERT_TRUE(r.received) << step.request.substr(0, 60);
    EXPECT_EQ(r.status, step.status) << step.request.substr(0, 60);
    EXPECT_NE(r.body.find(step.contains), std::string::npos) << r.body;
    EXPECT_EQ(r.headers["connection"], "keep-alive");
  }
  ASSERT_TRUE(c.Send(KeptRequest("GET", "/api/chunk.php?sha256=" + hash, "", token_)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a slow reader
  HttpResponse download = replies.Next();
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == chunk) << "the download differs from the upload";
  EXPECT_EQ(download.headers["connection"], "keep-alive");

  ASSERT_TRUE(c.Send(BuildRequest("GET", "/api/status.php")));
  HttpResponse last = replies.Next();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed(Patience));
}

// Requests sent all at once, bodies and a chunked one among them, are
// answered in order; the bytes after each body are the next request, never
// part of it; the last, without the header, closes.
TEST_F(KeepAliveTest, PipelinedRequestsAreAnsweredInOrder) {
  std::string all;
  std::vector<std::string> devices;
  for (int i = 0; i < 12; ++i) {
    devices.push_back("device-" + std::to_string(i));
    Json beat = {{"device", devices.back()}, {"env", "pipe"}};
    if (i % 3 == 2) {
      std::string body = beat.dump();
      all +=
          "POST /api/heartbeat.php HTTP/1.1\r\nConnection: keep-alive\r\nx-auth-token: " + token_ +
          "\r\nTransfer-Encoding: chunked\r\n\r\n";
      char size[16];
      std::snprintf(size, sizeof(size), "%zx", body.size());
      all += std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      all += KeptRequest("POST", "/api/heartbeat.php", beat.dump(), token_);
    }
    if (i % 4 == 3) all += KeptRequest("GET", "/api/status.php");
  }
  all += BuildRequest("GET", "/api/manifest.php?since=0", "", token_);
  Connection c(port());
  ASSERT_TRUE(c.Send(all));
  ResponseStream replies(c);
  for (int i = 0; i < 12; ++i) {
    HttpResponse beat = replies.Next();
    ASSERT_EQ(beat.status, 200) << "heartbeat " << i;
    EXPECT_EQ(beat.headers["connection"], "keep-alive");
    // Each reply lists the devices seen so far: this one is the newest.
    Json online = beat.json()["online"];
    bool listed = false;
    for (const Json& device : online) listed = listed || device["name"] == devices[i];
    EXPECT_TRUE(listed) << "heartbeat " << i << " answered out of order: " << beat.body;
    if (i % 4 == 3) {
      HttpResponse status = replies.Next();
      EXPECT_EQ(status.status, 200);
      EXPECT_TRUE(status.json().contains("chunkBytes")) << status.body;
    }
  }
  HttpResponse manifest = replies.Next();
  EXPECT_EQ(manifest.status, 200);
  EXPECT_TRUE(manifest.json()["files"].is_array()) << manifest.body;
  EXPECT_EQ(manifest.headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed(Patience));
  EXPECT_TRUE(replies.drained());
}

// A kept connection whose next request is refused before its body was read
// ends after that answer: the body never read cannot be told from a next
// request.
TEST_F(KeepAliveTest, ARequestRefusedBeforeItsBodyEndsTheKeptConnection) {
  Connection c(port());
  ResponseStream replies(c);
  ASSERT_TRUE(c.Send(KeptRequest("GET", "/api/status.php")));
  EXPECT_EQ(replies.Next().headers["connection"], "keep-alive");
  ASSERT_TRUE(c.Send("PUT /api/chunk.php?sha256=" + std::string(64, 'a') +
                     "&size=5000000 HTTP/1.1\r\nConnection: keep-alive\r\nx-auth-token: nobody\r\n"
                     "Content-Length: 5000000\r\n\r\n"));
  HttpResponse refused = replies.Next();
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.headers["connection"], "keep-alive");
  EXPECT_TRUE(c.WaitClosed(Patience));
}

// The thousandth request of a connection is its last; a kept connection
// left idle is closed, without a byte.
TEST_F(KeepAliveTest, TheRequestLimitAndTheIdleTimeEndAConnection) {
  constexpr int Limit = 1000;
  Connection c(port());
  ResponseStream replies(c);
  for (int i = 1; i <= Limit; ++i) {
    ASSERT_TRUE(
        c.Send(KeptRequest("POST", "/api/heartbeat.php", R"({"device":"laptop"})", token_)));
    HttpResponse r = replies.Next();
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_EQ(r.headers["connection"], i < Limit ? "keep-alive" : "close") << "request " << i;
  }
  EXPECT_TRUE(c.WaitClosed(Patience));

  Connection idle(port());
  ASSERT_TRUE(idle.Send(KeptRequest("GET", "/api/status.php")));
  ResponseStream idle_replies(idle);
  EXPECT_EQ(idle_replies.Next().headers["connection"], "keep-alive");
  bool closed = false;
  EXPECT_EQ(idle.ReadAll(Patience, &closed), "");
  EXPECT_TRUE(closed);
}

// At the connection bound, a new connection is served by closing the kept
// connection that has waited longest; the others stay.
TEST_F(KeepAliveTest, AtTheConnectionBoundTheIdlestKeptConnectionMakesRoom) {
  constexpr size_t Bound = 2048;  // MaxConnections
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < Bound + 64) GTEST_SKIP() << "needs " << Bound + 64 << " descriptors";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<std::unique_ptr<Connection>> kept;
  for (size_t i = 0; i < Bound; ++i) {
    kept.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(kept.back()->Send(KeptRequest("GET", "/api/status.php"))) << i;
    ResponseStream replies(*kept.back());
    ASSERT_EQ(replies.Next().headers["connection"], "keep-alive") << i;
  }
  HttpResponse answered = HttpExchange(port(), BuildRequest("GET", "/api/status.php"));
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(kept.front()->WaitClosed(Patience)) << "the idlest kept connection stayed";
  size_t still_open = 0;
  for (size_t i = Bound / 2; i < Bound; ++i) still_open += kept[i]->ClosedNow() ? 0 : 1;
  // Idle time-outs may have ended early ones on a slow machine; the newest
  // half must not have been closed to make room.
  EXPECT_GT(still_open, Bound / 2 - 16);
}

}  // namespace
}  // namespace kelvra::test
