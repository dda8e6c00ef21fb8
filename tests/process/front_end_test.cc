// The front end with real clients and hostile peers: heads judged before
// bodies, 100-continue, replies that reach clients still sending, chunked
// bodies, and the body budget shared fairly, over real sockets.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "harness.h"
#include "http/limits.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

using namespace std::chrono_literals;

const std::string InvalidInput = R"({"err":"invalid_input","ok":false})";
const std::string Unauthorized = R"({"err":"unauthorized","ok":false})";
const std::string NotFound = R"({"err":"not_found","ok":false})";
const std::string Stored = R"({"ok":true})";

// Runs a command line and returns its exit status and standard output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// CPU time (user + system) the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ChunkedOf(const std::vector<std::string>& pieces, const std::string& trailer = "") {
  std::string out;
  char size[32];
  for (const std::string& piece : pieces) {
    std::snprintf(size, sizeof(size), "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

class FrontEndTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    token_ = Register(port(), "front", "laptop");
  }
  std::string UploadHead(const std::string& bytes, const std::string& extra = "") {
    return "PUT /api/chunk.php?sha256=" + Sha256Hex(bytes) +
           "&size=" + std::to_string(bytes.size()) + " HTTP/1.1\r\nx-auth-token: " + token_ +
           "\r\n" + extra;
  }
  // A push head announcing a maximal body, none of which follows.
  std::string MaximalPushHead() {
    return "POST /api/push.php HTTP/1.1\r\nx-auth-token: " + token_ +
           "\r\nContent-Length: " + std::to_string(MaxBodyBytes) + "\r\n\r\n";
  }
  // Opens `count` connections from `from` that each send a maximal push
  // head (a live session's: they pass the gate and take budget) and then
  // nothing.
  std::vector<std::unique_ptr<Connection>> HoldBudget(int count, const std::string& from) {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<Connection>(port(), from));
      EXPECT_TRUE(held.back()->ok() && held.back()->Send(MaximalPushHead())) << from;
    }
    return held;
  }
  std::string token_;
};

// curl asks with "Expect: 100-continue" before any upload over 1 MiB and
// then waits for the server's go-ahead before it sends the body.
TEST_F(FrontEndTest, CurlGetsTheGoAheadBeforeItSendsTheBody) {
  std::string chunk(2 * 1024 * 1024, 'c');
  for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(i / 4096);
  WriteFile(dir_ / "chunk.bin", chunk);
  std::string trace = dir_ / "trace.txt";
  auto [status, out] = RunCommand(
      "curl -s --trace-ascii " + trace + " -X PUT -H 'x-auth-token: " + token_ +
      "' --data-binary @" + (dir_ / "chunk.bin") + " 'http://127.0.0.1:" + std::to_string(port()) +
      "/api/chunk.php?sha256=" + Sha256Hex(chunk) + "&size=" + std::to_string(chunk.size()) + "'");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, Stored);
  std::string log = ReadFile(trace);
  size_t expect = log.find("Expect: 100-continue");
  size_t go_ahead = log.find("HTTP/1.1 100 Continue");
  size_t body = log.find("=> Send data");
  ASSERT_NE(expect, std::string::npos) << "curl no longer asks";
  ASSERT_NE(go_ahead, std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(go_ahead, body) << "the body went out before the go-ahead";
}

// The protocol, step by step: the go-ahead comes with no byte of the body
// sent; a head that is refused gets its answer instead, and no go-ahead.
TEST_F(FrontEndTest, GoAheadComesBeforeTheBodyAndOnlyForHeadsThatPass) {
  std::string chunk(300000, 'x');
  Connection c(port());
  ASSERT_TRUE(c.Send(UploadHead(chunk, "Expect: 100-continue\r\nContent-Length: 300000\r\n\r\n")));
  std::string got;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", 10s, &got));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(chunk));
  HttpResponse r = ParseResponse(c.ReadAll(10s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Stored);

  Connection refused(port());
  ASSERT_TRUE(refused.Send(
      "PUT /api/chunk.php?sha256=" + Sha256Hex(chunk) +
      "&size=300000 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n"));
  HttpResponse no_token = ParseResponse(refused.ReadAll(10s));
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.raw.find("100 Continue"), std::string::npos);
}

// Heads are judged before bodies: a refusal comes at once, whole, to a
// client that has sent part of its body and goes on sending the rest.
TEST_F(FrontEndTest, RefusalsReachAClientThatIsStillSendingItsBody) {
  struct Case {
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"PUT /api/chunk.php?sha256=" + std::string(64, 'a') + "&size=4000000 HTTP/1.1\r\n", 401,
       Unauthorized},
      {"POST /api/nowhere.php HTTP/1.1\r\nx-auth-token: " + token_ + "\r\n", 404, NotFound},
      {"POST /api/register.php HTTP/1.1\r\n", 200, InvalidInput},
  };
  const std::string part(256 * 1024, 'p');
  for (const Case& c : cases) {
    Connection conn(port());
    ASSERT_TRUE(conn.Send(c.head + "Content-Length: 4000000\r\n\r\n" + part.substr(0, 100000)));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; i < 15 && !stop; ++i) {
        if (!conn.Send(part)) break;
      }
    });
    HttpResponse r = ParseResponse(conn.ReadAll(10s));
    stop = true;
    sender.join();
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.body, c.body) << c.head;
  }
}

// curl without the 100-continue handshake sends its whole body at once;
// refused at the head, it must still read the refusal, not a reset.
TEST_F(FrontEndTest, CurlSendingABodyToARefusedRouteReadsTheRefusal) {
  WriteFile(dir_ / "big.bin", std::string(8 * 1024 * 1024, 'b'));
  const std::string url = "'http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string target, token, body;
  } cases[] = {
      {"/api/chunk.php?sha256=" + std::string(64, 'a') + "&size=8388608", "", Unauthorized},
      {"/api/nowhere.php", token_, NotFound},
      {"/api/chunk.php?sha256=" + std::string(64, 'a') + "&size=5", token_,
       R"({"err":"size_mismatch","ok":false})"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      auto [status, out] =
          RunCommand("curl -sS -X PUT -H 'Expect:' -H 'x-auth-token: " + c.token +
                     "' --data-binary @" + (dir_ / "big.bin") + " " + url + c.target + "' 2>&1");
      EXPECT_EQ(status, 0) << c.target << ": " << out;
      EXPECT_EQ(out, c.body) << c.target;
    }
  }
}

TEST_F(FrontEndTest, OversizedSmallDocumentIsRefusedWithoutItsBody) {
  for (const char* path : {"/api/register.php", "/api/login.php", "/api/heartbeat.php"}) {
    Connection c(port());
    ASSERT_TRUE(c.Send(std::string("POST ") + path + " HTTP/1.1\r\nx-auth-token: " + token_ +
                       "\r\nContent-Length: " + std::to_string(SmallBodyLimitBytes + 1) +
                       "\r\n\r\n"));
    // Nothing of the body was sent: the answer cannot have waited for it.
    HttpResponse r = ParseResponse(c.ReadAll(10s));
    EXPECT_EQ(r.body, InvalidInput) << path;
  }
  // At the limit, the body is read.
  std::string doc = R"({"device":"laptop","pad":")";
  doc += std::string(SmallBodyLimitBytes - doc.size() - 2, ' ') + "\"}";
  ASSERT_EQ(doc.size(), SmallBodyLimitBytes);
  EXPECT_EQ(Call(port(), "POST", "/api/heartbeat.php", doc, token_).json()["ok"], true);
}

// Chunked bodies are decoded for every route that reads a body; broken
// chunking, and a chunked body over the route's limit, end the connection
// without a reply.
TEST_F(FrontEndTest, ChunkedBodiesOnEveryRouteThatReadsOne) {
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  std::string doc = R"({"account":"chunky","password":"secret-password","device":"d"})";
  HttpResponse reg = HttpExchange(port(), "POST /api/register.php HTTP/1.1\r\n" + te +
                                              ChunkedOf({doc.substr(0, 10), doc.substr(10)}));
  EXPECT_NE(reg.body.find("\"token\""), std::string::npos) << reg.raw;

  std::string bytes = "chunked upload bytes";
  std::string upload = UploadHead(bytes, te);
  EXPECT_EQ(HttpExchange(port(), upload + ChunkedOf({bytes})).body, Stored);
  EXPECT_EQ(HttpExchange(port(), upload + ChunkedOf({"chunked ", "upload", " bytes!"})).body,
            R"({"err":"size_mismatch","ok":false})");

  std::string push = R"({"device":"d","changes":[{"path":"c.txt","deleted":1}]})";
  std::string push_head = "POST /api/push.php HTTP/1.1\r\nx-auth-token: " + token_ + "\r\n" + te;
  // Extensions and trailers, sent a few bytes at a time.
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", push.size() - 3);
  std::string framed = "3;ext=1\r\n" + push.substr(0, 3) + "\r\n" + size + " ; b\r\n" +
                       push.substr(3) + "\r\n0\r\nX-Checksum: none\r\n\r\n";
  Connection slow(port());
  ASSERT_TRUE(slow.Send(push_head));
  for (size_t i = 0; i < framed.size(); i += 7) {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(slow.Send(framed.substr(i, 7)));
  }
  EXPECT_EQ(ParseResponse(slow.ReadAll(10s)).json()["accepted"], 1);

  for (const std::string& broken :
       {std::string("zz\r\nab\r\n0\r\n\r\n"), std::string("5\nhello\r\n0\r\n\r\n"),
        std::string("3\r\nabcdef\r\n0\r\n\r\n")}) {
    EXPECT_FALSE(HttpExchange(port(), push_head + broken, 10s, true).received) << broken;
  }
  std::string over(SmallBodyLimitBytes + 1, ' ');
  EXPECT_FALSE(HttpExchange(port(), "POST /api/register.php HTTP/1.1\r\n" + te +
                                        ChunkedOf({over.substr(0, 40000), over.substr(40000)}))
                   .received);
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM files WHERE path='c.txt'"), "1");
}

TEST_F(FrontEndTest, NodeFetchStreamingABodyRegisters) {
  std::string script = dir_ / "stream.mjs";
  WriteFile(script, R"(
const body = new ReadableStream({
  start(controller) {
    for (const part of ['{"account":"streamed",', '"password":"secret-password",',
                        '"device":"node"}']) {
      controller.enqueue(new TextEncoder().encode(part));
    }
    controller.close();
  }
});
const r = await fetch(process.argv[2], {method: 'POST', body, duplex: 'half'});
process.stdout.write(await r.text());
)");
  auto [status, out] = RunCommand("node " + script + " http://127.0.0.1:" + std::to_string(port()) +
                                  "/api/register.php");
  ASSERT_EQ(status, 0) << "node: " << out;
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM users WHERE account='streamed'"), "1");
}

TEST_F(FrontEndTest, AmbiguousFramingIsClosedWithoutAReply) {
  const char* framings[] = {
      "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
      "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
      "Transfer-Encoding: gzip\r\n\r\n{}",
  };
  for (const char* framing : framings) {
    HttpResponse r = HttpExchange(
        port(), "POST /api/heartbeat.php HTTP/1.1\r\nx-auth-token: " + token_ + "\r\n" + framing,
        10s, true);
    EXPECT_FALSE(r.received) << framing;
  }
}

// Heads to a public route cannot hold the body budget (their limit is
// small), and the connections of one address hold at most a share of it:
// an upload from another address is answered while they wait.
TEST_F(FrontEndTest, OneAddressCannotHoldTheWholeBodyBudget) {
  std::vector<std::unique_ptr<Connection>> publics;
  for (int i = 0; i < 64; ++i) {
    publics.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(publics.back()->Send("POST /api/register.php HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(MaxBodyBytes) + "\r\n\r\n"));
  }
  std::vector<std::unique_ptr<Connection>> held = HoldBudget(64, "127.0.0.1");
  for (auto& c : publics) EXPECT_EQ(ParseResponse(c->ReadAll(10s)).body, InvalidInput);

  std::string bytes(100 * 1024, 'u');
  Connection other(port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.Send(UploadHead(bytes, "Content-Length: 102400\r\n\r\n") + bytes));
  EXPECT_EQ(ParseResponse(other.ReadAll(20s)).body, Stored);
}

// While someone waits for the budget, the bodies that crawl give theirs
// back, slowest first; the waiting upload is answered while the others
// still crawl on.
TEST_F(FrontEndTest, CrawlingBodiesMakeRoomForAWaitingOne) {
  std::vector<std::unique_ptr<Connection>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (auto& c : HoldBudget(16, from)) held.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread crawl([&] {  // a byte a second each: never idle, always slow
    while (!stop) {
      for (auto& c : held) c->Send("{");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Their heads are judged and their budget taken before the next one comes.
  std::this_thread::sleep_for(1s);
  std::string bytes(100 * 1024, 'w');
  Connection waiting(port(), "127.0.0.5");
  ASSERT_TRUE(waiting.Send(UploadHead(bytes, "Content-Length: 102400\r\n\r\n") + bytes));
  std::string reply = waiting.ReadAll(30s);
  stop = true;
  crawl.join();
  EXPECT_EQ(ParseResponse(reply).body, Stored);
  int closed = 0;
  for (auto& c : held) closed += c->ClosedNow() ? 1 : 0;
  EXPECT_GE(closed, 1);
  EXPECT_LT(closed, 64);
}

// A connection waiting for budget that its client resets is closed, and
// the event loop does not spin on its hang-up.
TEST_F(FrontEndTest, WaitingConnectionResetByItsClientCostsNoCpu) {
  std::vector<std::unique_ptr<Connection>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (auto& c : HoldBudget(16, from)) held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);  // their heads judged, the budget taken
  auto waiting = std::make_unique<Connection>(port(), "127.0.0.5");
  ASSERT_TRUE(waiting->Send(MaximalPushHead()));
  std::this_thread::sleep_for(300ms);  // judged and parked
  waiting->Reset();
  std::this_thread::sleep_for(200ms);
  double before = CpuSeconds(server_.pid());
  std::this_thread::sleep_for(1500ms);
  double used = CpuSeconds(server_.pid()) - before;
  EXPECT_LT(used, 0.5) << "the event loop spun";
  EXPECT_EQ(Call(port(), "GET", "/api/status.php").status, 200);
}

// Under an address-space limit, heads announcing the largest bodies are
// judged and wait for budget without memory reserved for them: the server
// stays up and answers. (Sanitizers need the address space themselves.)
TEST(FrontEndLimits, ManyMaximalHeadsUnderAnAddressSpaceLimitLeaveTheServerServing) {
  if (SanitizedBuild) GTEST_SKIP() << "sanitizers need the address space";
  TempDir dir;
  ServerProcess server;
  server.SetAddressSpaceLimit(1200000ull * 1024);
  ASSERT_TRUE(server.Start(dir.path()));
  std::string token = Register(server.port(), "limited", "laptop");
  std::vector<std::unique_ptr<Connection>> heads;
  for (int i = 0; i < 200; ++i) {
    heads.push_back(std::make_unique<Connection>(server.port()));
    heads.back()->Send("POST /api/push.php HTTP/1.1\r\nx-auth-token: " + token +
                       "\r\nContent-Length: " + std::to_string(MaxBodyBytes) + "\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(Call(server.port(), "GET", "/api/status.php").status, 200);
  heads.clear();
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace kelvra::test
