// What guards the accounts, seen from outside: stored hashes that move to
// the salted slow form (at start-up and at login), guessing throttled per
// client address (also behind a trusted reverse proxy) without locking the
// owner out, closed registration, a burst of logins that keeps within its
// memory and leaves other routes served, and the listening address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

using namespace std::chrono_literals;

std::string LoginRequest(const std::string& account, const std::string& password,
                         const std::string& forwarded_for = "") {
  std::string body =
      Json({{"account", account}, {"password", password}, {"device", "laptop"}}).dump();
  std::string head = "POST /api/login.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  if (!forwarded_for.empty()) head += "X-Forwarded-For: " + forwarded_for + "\r\n";
  return head + "\r\n" + body;
}

// A login sent from the local address `from`, its reply not read yet.
std::unique_ptr<Connection> SendLogin(int port, const std::string& from, const std::string& account,
                                      const std::string& password,
                                      const std::string& forwarded_for = "") {
  auto c = std::make_unique<Connection>(port, from);
  EXPECT_TRUE(c->ok() && c->Send(LoginRequest(account, password, forwarded_for)));
  return c;
}

Json ReplyOf(Connection& c) { return ParseResponse(c.ReadAll(60s)).json(); }

Json LoginFrom(int port, const std::string& from, const std::string& account,
               const std::string& password, const std::string& forwarded_for = "") {
  return ReplyOf(*SendLogin(port, from, account, password, forwarded_for));
}

// True when the server has sent something on `c` (or closed it) by now.
bool Answered(Connection& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Servers with the real cost of a password (the harness gives others less).
class LoginGuardTest : public ServerTest {
 protected:
  void SetUp() override {
    server_.SetOptions({"--password-rounds", "600000"});
    ServerTest::SetUp();
  }
  std::string PassHash(const std::string& account) {
    return db()->Scalar("SELECT pass_hash FROM users WHERE account=?", {account});
  }
  void AddLegacyAccount(const std::string& account, const std::string& password) {
    db()->Exec("INSERT INTO users(account,pass_hash,created_at) VALUES(?,?,1)",
               {account, Sha256Hex(password)});
  }
};

TEST_F(LoginGuardTest, ALegacyAccountLogsInAndItsRowThenHoldsTheNewForm) {
  AddLegacyAccount("veteran", "old-secret");
  EXPECT_EQ(LoginFrom(port(), "", "veteran", "old-secreT")["err"], "bad_credentials");
  EXPECT_EQ(PassHash("veteran"), Sha256Hex("old-secret")) << "a failed login changes nothing";
  EXPECT_EQ(LoginFrom(port(), "", "veteran", "old-secret")["ok"], true);
  std::string renewed = PassHash("veteran");
  EXPECT_EQ(renewed.rfind("$pbkdf2-sha256$i=600000$", 0), 0u) << renewed;
  EXPECT_EQ(LoginFrom(port(), "", "veteran", "old-secret")["ok"], true);
  EXPECT_EQ(PassHash("veteran"), renewed) << "a current form stays as it is";
}

// Accounts that never log in are protected too: at start-up every legacy
// hash is wrapped (the slow form of the old hash), and the wrapped form
// still takes the same password, then gives way to the plain new form.
TEST_F(LoginGuardTest, LegacyHashesAreWrappedAtStartUp) {
  const char* accounts[] = {"dormant-1", "dormant-2", "dormant-3"};
  for (const char* account : accounts) AddLegacyAccount(account, std::string(account) + "-pw");
  Restart();
  for (const char* account : accounts) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (PassHash(account).size() == 64 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::string wrapped = PassHash(account);
    EXPECT_EQ(wrapped.rfind("$pbkdf2-sha256-legacy$i=600000$", 0), 0u) << wrapped;
    EXPECT_EQ(wrapped.find(Sha256Hex(std::string(account) + "-pw")), std::string::npos);
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (server_.LogText().find("已加固 3 个旧密码哈希") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(server_.LogText().find("已加固 3 个旧密码哈希"), std::string::npos);
  EXPECT_EQ(LoginFrom(port(), "", "dormant-1", "wrong-pw")["err"], "bad_credentials");
  EXPECT_EQ(LoginFrom(port(), "", "dormant-1", "dormant-1-pw")["ok"], true);
  EXPECT_EQ(PassHash("dormant-1").rfind("$pbkdf2-sha256$i=600000$", 0), 0u);
  EXPECT_EQ(PassHash("dormant-2").rfind("$pbkdf2-sha256-legacy$", 0), 0u);
}

// A hash of fewer rounds than the server now gives is renewed at login.
TEST(LoginGuardRounds, AHashOfFewerRoundsIsRenewedAtLogin) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));  // the harness's 1000 rounds
  Register(server.port(), "thrifty", "laptop", "right-password");
  ASSERT_EQ(server.Stop(), std::optional<int>(0));
  server.SetOptions({"--password-rounds", "50000"});
  ASSERT_TRUE(server.Start(dir.path()));
  auto stored = [&] {
    return Database(dir / "relay.db").Scalar("SELECT pass_hash FROM users WHERE account='thrifty'");
  };
  EXPECT_EQ(stored().rfind("$pbkdf2-sha256$i=1000$", 0), 0u);
  EXPECT_EQ(LoginFrom(server.port(), "", "thrifty", "right-password")["ok"], true);
  EXPECT_EQ(stored().rfind("$pbkdf2-sha256$i=50000$", 0), 0u) << stored();
  EXPECT_EQ(LoginFrom(server.port(), "", "thrifty", "right-password")["ok"], true);
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// Guessing, all at once: fifty wrong passwords from one address; twelve
// through the trusted reverse proxy (127.0.0.1) for a client 10.0.0.66
// that claims other addresses before that; twelve from another address
// whose X-Forwarded-For is its own word, ignored. Then the right password
// from each guessing client is refused still, while from other clients it
// succeeds, and at once: those replies come while the guessers' delayed
// refusals are still held back (no worker waits for them).
TEST(LoginGuard, GuessingLocksOutTheGuessersAddressNotTheOwner) {
  TempDir dir;
  ServerProcess server;
  server.SetOptions({"--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(server.Start(dir.path()));
  int port = server.port();
  for (const char* account : {"target", "proxied", "direct"}) {
    Register(port, account, "laptop", "right-password");
  }
  std::vector<std::unique_ptr<Connection>> guesses;
  for (int i = 0; i < 50; ++i) {
    guesses.push_back(SendLogin(port, "127.0.0.2", "target", "guess-" + std::to_string(i)));
  }
  for (int i = 0; i < 12; ++i) {
    std::string claimed = "192.0.2." + std::to_string(i) + ", 10.0.0.66";
    std::string guess = "guess-" + std::to_string(i);
    guesses.push_back(SendLogin(port, "127.0.0.1", "proxied", guess, claimed));
    guesses.push_back(SendLogin(port, "127.0.0.4", "direct", guess, "10.9.9." + std::to_string(i)));
  }
  for (auto& guess : guesses) EXPECT_EQ(ReplyOf(*guess)["err"], "bad_credentials");

  std::unique_ptr<Connection> refused[] = {
      SendLogin(port, "127.0.0.2", "target", "right-password"),
      SendLogin(port, "127.0.0.1", "proxied", "right-password", "10.0.0.66"),
      SendLogin(port, "127.0.0.4", "direct", "right-password", "10.9.9.200"),
  };
  EXPECT_EQ(LoginFrom(port, "127.0.0.3", "target", "right-password")["ok"], true);
  EXPECT_EQ(LoginFrom(port, "127.0.0.1", "proxied", "right-password", "10.0.0.67")["ok"], true);
  EXPECT_EQ(LoginFrom(port, "127.0.0.3", "direct", "right-password")["ok"], true);
  for (auto& c : refused) EXPECT_FALSE(Answered(*c)) << "a refusal came before the owners' logins";
  for (auto& c : refused) EXPECT_EQ(ReplyOf(*c)["err"], "bad_credentials");
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// A login without an account name or with a password shorter than any
// account can have cannot match: however many come, they are not counted
// against the address, and the owner's own login goes through after them.
TEST(LoginGuard, LoginsThatCannotMatchAreNotCountedAsGuesses) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  Register(server.port(), "owner", "laptop", "right-password");
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(LoginFrom(server.port(), "", "owner", "12345")["err"], "bad_credentials");
    EXPECT_EQ(LoginFrom(server.port(), "", "", "right-password")["err"], "bad_credentials");
  }
  EXPECT_EQ(LoginFrom(server.port(), "", "owner", "right-password")["ok"], true);
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

TEST(LoginGuardRegistration, ClosedRegistrationRefusesAndTheAdminToolCreatesAccounts) {
  TempDir dir;
  ServerProcess server;
  server.SetOptions({"--closed-registration"});
  ASSERT_TRUE(server.Start(dir.path()));
  Json refused = PostJson(server.port(), "/api/register.php",
                          {{"account", "walk-in"}, {"password", "secret-pw"}, {"device", "pc"}});
  EXPECT_EQ(refused.dump(), R"({"err":"invalid_input","ok":false})");

  ProgramResult added =
      RunProgram({AdminBinary(), dir.path(), "add-account", "invited"}, "invited-pw\n");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "add-account\tinvited\n");
  EXPECT_EQ(LoginFrom(server.port(), "", "invited", "invited-pw")["ok"], true);
  EXPECT_EQ(
      RunProgram({AdminBinary(), dir.path(), "add-account", "invited"}, "other-pw\n").exit_code, 1);
  EXPECT_EQ(RunProgram({AdminBinary(), dir.path(), "add-account", "short"}, "abc\n").exit_code, 1);
  EXPECT_EQ(LoginFrom(server.port(), "", "invited", "invited-pw")["ok"], true);
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// Logins hash on a small pool of their own: a burst of them queues there,
// holding only its small requests, while heartbeats are answered.
TEST_F(LoginGuardTest, ABurstOfLoginsKeepsWithinItsMemoryAndLeavesHeartbeatsServed) {
  constexpr int Burst = 20;
  constexpr uint64_t MemoryBound = 32ull << 20;  // above the idle server's peak
  std::string token = Register(port(), "crowd", "laptop", "right-password");
  uint64_t before = ProcStatusBytes(server_.pid(), "VmHWM");
  std::vector<std::unique_ptr<Connection>> logins;
  for (int i = 0; i < Burst; ++i) {
    logins.push_back(SendLogin(port(), "", "crowd", "right-password"));
  }
  // Heartbeats are answered while the logins still queue for their pool.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(PostJson(port(), "/api/heartbeat.php", {{"device", "laptop"}}, token)["ok"], true);
  }
  EXPECT_FALSE(Answered(*logins.back())) << "the heartbeats waited for the logins";
  for (auto& login : logins) EXPECT_EQ(ReplyOf(*login)["ok"], true);
  uint64_t after = ProcStatusBytes(server_.pid(), "VmHWM");
  if (!SanitizedBuild) {
    EXPECT_LT(after - before, MemoryBound) << before << " -> " << after;
  }
}

// With --listen the server takes connections on that address only.
TEST(LoginGuardListen, ListensOnlyOnTheGivenAddress) {
  TempDir dir;
  ServerProcess server;
  int port = PickFreePort();
  server.Spawn({dir.path(), std::to_string(port), "--listen", "127.0.0.2"});
  auto connects = [&](const char* address) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    close(s);
    return ok;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!connects("127.0.0.2") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(connects("127.0.0.2"));
  EXPECT_FALSE(connects("127.0.0.1"));
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace kelvra::test
