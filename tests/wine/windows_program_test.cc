// The Windows program (build/windows, from `make windows`) run under Wine,
// as a process over real sockets: its data directory and start-up line, the
// named-mutex guard, the bind failure, a file's whole trip, the status
// reports, non-ASCII names, quitting through its hidden window, and the
// platform contract against the Windows implementation.
//
// Wine runs headless with a prefix of its own inside the Windows build tree,
// made without network (Mono and Gecko are never fetched). What needs a
// real desktop (the icon in a notification area, its menu, the browser) is
// not covered here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/sha256.h"
#include "harness.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string WindowsBuild = KELVRA_WINDOWS_BUILD_DIR;
const std::string WineLoader = "/usr/lib/wine/wine64";

std::vector<std::string> WineEnvironment() {
  return {"WINEPREFIX=" + WindowsBuild + "/wineprefix", "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY="};
}

// A Linux path as the Windows program sees it (Wine maps / to Z:).
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Runs a Windows program to its end (at most `timeout`); its exit code, or
// -1 when it had to be killed.
int RunUnderWine(const std::vector<std::string>& args, std::chrono::seconds timeout = 60s) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> env = WineEnvironment();
    for (std::string& variable : env) putenv(variable.data());
    std::vector<std::string> argv_text{WineLoader};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(WineLoader.c_str(), argv.data());
    _exit(127);
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string Exe(const std::string& name) { return WindowsBuild + "/" + name; }
std::string ServerExe() { return Exe("kelvra-sync-server.exe"); }
std::string WindowHelper() { return Exe("tests/windows/post_window_message.exe"); }

class WindowsProgramTest : public ::testing::Test {
 protected:
  // The prefix and a lasting wine server come from tests/wine/prepare.sh,
  // which CTest runs before these tests (and `wineserver -k` after them).
  static void SetUpTestSuite() {
    if (fs::exists(ServerExe()) && !fs::exists(WindowsBuild + "/wineprefix/system.reg")) {
      RunUnderWine({"wineboot", "-i"}, 120s);
    }
  }
  void SetUp() override {
    if (WindowsBuild.empty() || !fs::exists(ServerExe())) {
      GTEST_SKIP() << "no Windows build: `make windows` makes it (`make test` does first)";
    }
  }
  void TearDown() override {
    for (auto& server : servers_) {
      if (server->running()) RunUnderWine({WindowHelper(), "close-all"});
    }
    for (auto& server : servers_) {
      if (server->running() && !server->WaitExit(20s)) server->Kill();
    }
  }

  // Starts the Windows program on `data` (a Linux path) and a free port.
  ServerProcess& Start(const std::string& data, int port = 0) {
    servers_.push_back(std::make_unique<ServerProcess>());
    ServerProcess& server = *servers_.back();
    server.SetLauncher({WineLoader});
    server.SetEnvironment(WineEnvironment());
    server.Spawn({WindowsPath(data), std::to_string(port != 0 ? port : PickFreePort())},
                 dir_ / "wine-stderr.txt", ServerExe());
    return server;
  }
  ServerProcess& StartReady(const std::string& data) {
    ServerProcess& server = Start(data);
    EXPECT_TRUE(server.WaitReady(60s)) << "the Windows program never listened";
    return server;
  }
  static std::string Log(const std::string& data) {
    return ReadFile(data + "/logs/KelvraSyncServer.log");
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(WindowsProgramTest, DataDirectoryAndStartUpLineWithCrLf) {
  std::string data = dir_ / "data";
  ServerProcess& server = StartReady(data);
  EXPECT_TRUE(fs::is_directory(data + "/chunks"));
  EXPECT_TRUE(fs::exists(data + "/relay.db"));
  std::regex line("\\[[0-2]\\d:[0-5]\\d:[0-5]\\d\\] Kelvra 同步服务端 v1\\.0\\.0 启动, 端口 " +
                  std::to_string(server.port()) + "\r\n");
  EXPECT_TRUE(std::regex_match(Log(data), line)) << Log(data);
}

TEST_F(WindowsProgramTest, SecondInstanceOnThePortExitsZeroAndWritesNothingAnotherPortRuns) {
  std::string data = dir_ / "data";
  ServerProcess& first = StartReady(data);
  std::string log = Log(data);
  ServerProcess& second = Start(data, first.port());
  EXPECT_EQ(second.WaitExit(60s), std::optional<int>(0));
  EXPECT_EQ(Log(data), log);
  ServerProcess& beside = StartReady(data);
  EXPECT_EQ(Call(beside.port(), "GET", "/api/status.php").status, 200);
  EXPECT_EQ(Call(first.port(), "GET", "/api/status.php").status, 200);
}

TEST_F(WindowsProgramTest, PortHeldElsewhereGivesTheBindFailureLineAndExitOne) {
  std::string data = dir_ / "data";
  int port = PickFreePort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  ServerProcess& server = Start(data, port);
  EXPECT_EQ(server.WaitExit(60s), std::optional<int>(1));
  close(holder);
  EXPECT_NE(Log(data).find("端口 " + std::to_string(port) + " 绑定失败\r\n"), std::string::npos)
      << Log(data);
}

// Register, push, upload, manifest, download; the bytes come back whole,
// and the chunk file has its name in the store.
TEST_F(WindowsProgramTest, FileTravelsFromOneDeviceToAnother) {
  std::string data = dir_ / "数据 ü";  // non-ASCII data directory
  ServerProcess& server = StartReady(data);
  int port = server.port();
  std::string token = Register(port, "用户甲", "笔记本");
  std::string bytes(300000, 'x');
  for (size_t i = 0; i < bytes.size(); i += 777) bytes[i] = static_cast<char>(i);
  std::string sha = Sha256Hex(bytes);
  Json change = {{"path", "文档/a.bin"},
                 {"size", bytes.size()},
                 {"mtime", 1},
                 {"sha256", sha},
                 {"chunks", Json::array({{{"sha256", sha}, {"size", bytes.size()}}})}};
  Json push = PostJson(port, "/api/push.php", {{"device", "笔记本"}, {"changes", {change}}}, token);
  ASSERT_EQ(push["needChunks"], Json({sha}));
  EXPECT_EQ(Call(port, "PUT", "/api/chunk.php?sha256=" + sha + "&size=300000", bytes, token).body,
            R"({"ok":true})");
  EXPECT_TRUE(fs::exists(data + "/chunks/" + sha + ".bin"));

  std::string phone =
      PostJson(port, "/api/login.php",
               {{"account", "用户甲"}, {"password", "secret-password"}, {"device", "手机"}})
          .value("token", "");
  Json manifest = Call(port, "GET", "/api/manifest.php?since=0", "", phone).json();
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["path"], "文档/a.bin");
  HttpResponse download = Call(port, "GET", "/api/chunk.php?sha256=" + sha, "", phone);
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == bytes);
  EXPECT_NE(Log(data).find("注册账号: 用户甲 设备: 笔记本\r\n"), std::string::npos) << Log(data);
}

TEST_F(WindowsProgramTest, StatusPageAndStatusDocument) {
  std::string data = dir_ / "data";
  ServerProcess& server = StartReady(data);
  Register(server.port(), "alice", "laptop");
  Json status = Call(server.port(), "GET", "/api/status.php").json();
  EXPECT_EQ(status["users"], 1);
  EXPECT_EQ(status["version"], "1.0.0");
  HttpResponse page = Call(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("端口 " + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(page.body.find("laptop <em>other</em>"), std::string::npos);
}

// The quit sequence as the tray's "退出" starts it: WM_CLOSE to the hidden
// window. The program ends with exit code 0, relay.db whole, the port free.
TEST_F(WindowsProgramTest, CloseMessageToTheHiddenWindowQuitsInOrder) {
  std::string data = dir_ / "data";
  ServerProcess& server = StartReady(data);
  Register(server.port(), "quitter", "laptop");
  // A mouse move over the icon opens no menu and changes nothing.
  ASSERT_EQ(RunUnderWine({WindowHelper(), "tray", "512"}), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server.running());
  EXPECT_EQ(Call(server.port(), "GET", "/api/status.php").json()["users"], 1);

  ASSERT_EQ(RunUnderWine({WindowHelper(), "close"}), 0);
  EXPECT_EQ(server.WaitExit(30s), std::optional<int>(0)) << ReadFile(dir_ / "wine-stderr.txt");
  EXPECT_EQ(Database(data + "/relay.db").Scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Database(data + "/relay.db").Scalar("SELECT account FROM users"), "quitter");
  // Free for a new server, which binds as this one did (address reuse:
  // the closed connections may still linger in TIME_WAIT).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "port still held";
  EXPECT_EQ(listen(probe, 4), 0);
  close(probe);
}

TEST_F(WindowsProgramTest, PlatformContractHoldsOnWindows) {
  EXPECT_EQ(RunUnderWine({Exe("tests/windows/platform_contract_tests.exe")}, 120s), 0);
}

}  // namespace
}  // namespace kelvra::test
