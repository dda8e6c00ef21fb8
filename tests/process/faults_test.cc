// Faults from outside the server: a full disk, a file-size limit, a chunk
// directory that cannot be written, directories deleted under a running
// server, a database that cannot be opened, and clients that vanish in the
// middle of a request or a download. Each must end in a refusal ("io") or a
// silent close for the one request concerned, leave no `chunks` row and no
// temp file behind, and leave the server serving everyone else.
//
// The disk-full and read-only cases mount a tmpfs over the chunk directory,
// which needs CAP_SYS_ADMIN (tests usually run as root here); without it
// they are skipped, and the file-size limit case, which needs no privilege,
// still covers a write that fails half-way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
const std::string OkReply = R"({"ok":true})";
const std::string IoReply = R"({"err":"io","ok":false})";

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string UploadHead(const std::string& token, const std::string& sha256, size_t size) {
  return "PUT /api/chunk.php?sha256=" + sha256 + "&size=" + std::to_string(size) +
         " HTTP/1.1\r\nx-auth-token: " + token + "\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n";
}

std::string Upload(int port, const std::string& token, const std::string& bytes) {
  return HttpExchange(port, UploadHead(token, Sha256Hex(bytes), bytes.size()) + bytes).body;
}

// Makes the next close of `fd` send a reset instead of an orderly FIN: the
// client that crashes or loses its network.
void ResetOnClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

// A tmpfs mounted over a directory for the life of the object; unmounted
// (lazily, so open files do not keep it) in every case.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size, bool read_only) : dir_(dir) {
    unsigned long flags = read_only ? MS_RDONLY : 0;
    std::string options = "size=" + size;
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

class FaultTest : public ServerTest {
 protected:
  void SetUp() override {
    // No reserve of free space: these faults are the file system's own.
    server_.SetOptions({"--disk-reserve", "0"});
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    token_ = Register(port(), "fault-owner", "laptop");
  }
  void TearDown() override {
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    ServerTest::TearDown();
  }

  std::string ChunkFile(const std::string& bytes) {
    return dir_ / ("chunks/" + Sha256Hex(bytes) + ".bin");
  }
  std::vector<std::string> TempFiles() { return TempFilesUnder(dir_.path()); }
  bool HasRow(const std::string& bytes) {
    return db()->Scalar("SELECT COUNT(*) FROM chunks WHERE sha256=?", {Sha256Hex(bytes)}) == "1";
  }
  // The server still answers both a public and a protected request.
  void ExpectServing() {
    ASSERT_TRUE(server_.running());
    EXPECT_EQ(Call(port(), "GET", "/api/status.php").status, 200);
    EXPECT_EQ(PostJson(port(), "/api/heartbeat.php", {{"device", "laptop"}}, token_)["ok"], true);
  }

  std::string token_;
};

// Uploads fill a 2 MiB file system until one no longer fits. That one is
// refused with "io" and leaves nothing; the chunks stored before it stay
// whole; once space is freed the same upload succeeds.
TEST_F(FaultTest, DiskFullDuringAnUploadAnswersIoAndLeavesNoRowNoTempFile) {
  TmpfsMount small(dir_ / "chunks", "2m", /*read_only=*/false);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
  // Space the test can give back later without touching the store.
  WriteFile(dir_ / "chunks/ballast", std::string(MiB, 'b'));
  ASSERT_EQ(fs::file_size(dir_ / "chunks/ballast"), MiB);

  std::vector<std::string> stored;
  std::string refused;
  for (uint32_t i = 0; i < 12 && refused.empty(); ++i) {
    std::string bytes = RandomBytes(256 * KiB, 100 + i);
    std::string reply = Upload(port(), token_, bytes);
    if (reply == OkReply) {
      stored.push_back(bytes);
    } else {
      EXPECT_EQ(reply, IoReply);
      refused = bytes;
    }
  }
  ASSERT_FALSE(refused.empty()) << "the file system never filled";
  EXPECT_FALSE(stored.empty());
  EXPECT_FALSE(HasRow(refused));
  EXPECT_FALSE(PathExists(ChunkFile(refused)));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  for (const std::string& bytes : stored) {
    EXPECT_TRUE(HasRow(bytes));
    EXPECT_EQ(ReadFile(ChunkFile(bytes)), bytes);
  }
  ExpectServing();

  fs::remove(dir_ / "chunks/ballast");
  EXPECT_EQ(Upload(port(), token_, refused), OkReply);
  EXPECT_TRUE(HasRow(refused));
  EXPECT_EQ(ReadFile(ChunkFile(refused)), refused);
  HttpResponse back =
      Call(port(), "GET", "/api/chunk.php?sha256=" + Sha256Hex(stored[0]), "", token_);
  EXPECT_EQ(back.body, stored[0]);
}

// A file-size limit makes the chunk write fail part of the way through
// (EFBIG; the server ignores SIGXFSZ). Needs no privilege: a process may
// lower the limits of its own child.
TEST_F(FaultTest, FileSizeLimitHitMidWriteAnswersIoAndLeavesNoRowNoTempFile) {
  rlimit limit{MiB, MiB};
  ASSERT_EQ(prlimit(server_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

  std::string too_big = RandomBytes(2 * MiB, 1);
  EXPECT_EQ(Upload(port(), token_, too_big), IoReply);
  EXPECT_NE(server_.LogText().find("存储失败: write "), std::string::npos) << server_.LogText();
  EXPECT_FALSE(HasRow(too_big));
  EXPECT_FALSE(PathExists(ChunkFile(too_big)));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  ASSERT_TRUE(server_.running()) << "SIGXFSZ ended the server";

  std::string fits = RandomBytes(512 * KiB, 2);
  EXPECT_EQ(Upload(port(), token_, fits), OkReply);
  EXPECT_TRUE(HasRow(fits));
  EXPECT_EQ(ReadFile(ChunkFile(fits)), fits);
  ExpectServing();
}

// For root the mode bits do not stop a write; a read-only mount does.
TEST_F(FaultTest, ReadOnlyChunkDirectoryAnswersIoAndServingGoesOn) {
  std::string bytes = RandomBytes(64 * KiB, 3);
  {
    TmpfsMount read_only(dir_ / "chunks", "1m", /*read_only=*/true);
    if (!read_only.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << read_only.error();
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(Upload(port(), token_, bytes), IoReply);
    }
    EXPECT_FALSE(HasRow(bytes));
    // The operator learns why, once: the other failures of the minute are
    // only counted.
    std::string log = server_.LogText();
    size_t first = log.find("存储失败: create " + dir_ / "chunks/");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Read-only file system", first), std::string::npos) << log;
    EXPECT_EQ(log.find("存储失败", first + 1), std::string::npos) << log;
    ExpectServing();
  }
  EXPECT_EQ(Upload(port(), token_, bytes), OkReply);
  EXPECT_EQ(ReadFile(ChunkFile(bytes)), bytes);
}

// Both directories are created again by the first request that needs them:
// the chunk directory by an upload, the log directory by the next line.
TEST_F(FaultTest, ChunkAndLogDirectoriesDeletedWhileRunningAreCreatedAgain) {
  std::string before = RandomBytes(4 * KiB, 4);
  ASSERT_EQ(Upload(port(), token_, before), OkReply);
  ASSERT_TRUE(PathExists(dir_ / "logs/KelvraSyncServer.log"));
  fs::remove_all(dir_ / "chunks");
  fs::remove_all(dir_ / "logs");

  std::string after = RandomBytes(4 * KiB, 5);
  EXPECT_EQ(Upload(port(), token_, after), OkReply);
  EXPECT_EQ(ReadFile(ChunkFile(after)), after);
  Register(port(), "after-the-loss", "phone");
  EXPECT_EQ(server_.LogText().substr(11), "注册账号: after-the-loss 设备: phone\n");
  ExpectServing();
}

// relay.db is a directory: nothing can be stored, and the server says so
// instead of failing. Public reads answer with zeros; every protected
// request, whatever its token, is refused by the gate.
TEST(FaultsWithoutDatabase, UnopenableDatabaseAnswersZerosAndRefusesEveryProtectedRequest) {
  TempDir dir;
  fs::create_directories(dir / "relay.db");
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  int port = server.port();

  Json status = Call(port, "GET", "/api/status.php").json();
  EXPECT_EQ(status["ok"], true);
  for (const char* figure : {"users", "files", "chunks", "chunkBytes"}) {
    EXPECT_EQ(status[figure], 0) << figure;
  }
  EXPECT_EQ(Call(port, "GET", "/").status, 200);
  Json doc = {{"account", "nobody"}, {"password", "secret-password"}, {"device", "d"}};
  EXPECT_EQ(PostJson(port, "/api/register.php", doc).dump(), R"({"err":"io","ok":false})");
  Json login = PostJson(port, "/api/login.php", doc);
  EXPECT_EQ(login["ok"], false);
  EXPECT_FALSE(login.contains("token"));

  const std::string chunk = "some bytes";
  struct Request {
    const char* method;
    std::string target;
    std::string body;
  } requests[] = {
      {"GET", "/api/manifest.php?since=0", ""},
      {"PUT", "/api/chunk.php?sha256=" + Sha256Hex(chunk) + "&size=10", chunk},
      {"GET", "/api/chunk.php?sha256=" + Sha256Hex(chunk), ""},
      {"POST", "/api/heartbeat.php", R"({"device":"d"})"},
      {"POST", "/api/push.php", R"({"changes":[]})"},
      {"GET", "/api/no-such-route.php", ""},
      {"DELETE", "/api/chunk.php", ""},
  };
  for (const Request& r : requests) {
    for (const std::string& token : {std::string(), std::string(64, 'a'), std::string(64, '0')}) {
      HttpResponse reply = Call(port, r.method, r.target, r.body, token);
      EXPECT_EQ(reply.status, 401) << r.method << " " << r.target;
      EXPECT_EQ(reply.body, R"({"err":"unauthorized","ok":false})");
    }
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// Clients that give up half-way, politely (FIN) or not (reset), while
// others go on using the server. Nothing of theirs may stay behind: no
// temp file, no row, no share of the body budget (more large uploads are
// abandoned than the budget holds, and a large upload still gets through).
TEST_F(FaultTest, ClientsVanishingMidHeadMidBodyOrMidDownloadLeaveNothingBehind) {
  const std::string stored = RandomBytes(8 * MiB, 6);
  ASSERT_EQ(Upload(port(), token_, stored), OkReply);
  const std::string abandoned = RandomBytes(8 * MiB, 7);
  // The abandoned uploads announce the largest body, so that each takes the
  // largest share of the budget while it lasts.
  const std::string abandoned_head = "PUT /api/chunk.php?sha256=" + Sha256Hex(abandoned) +
                                     "&size=" + std::to_string(abandoned.size()) +
                                     " HTTP/1.1\r\nx-auth-token: " + token_ +
                                     "\r\nContent-Length: 9437184\r\n\r\n";

  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::jthread bystander([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Json r = PostJson(port(), "/api/heartbeat.php", {{"device", "bystander"}}, token_);
      ++(r.is_object() && r.value("ok", false) ? served : failed);
    }
  });

  constexpr int Rounds = 70;  // above the 64 maximal bodies the budget holds
  for (int i = 0; i < Rounds; ++i) {
    bool reset = i % 2 == 0;
    {  // mid-head
      Connection c(port());
      EXPECT_TRUE(c.Send("GET /api/status.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: abc"));
      if (reset) ResetOnClose(c.fd());
    }
    {  // mid-body of the largest upload
      Connection c(port());
      EXPECT_TRUE(c.Send(abandoned_head));
      EXPECT_TRUE(c.Send(abandoned.substr(0, (i % 4 + 1) * 512 * KiB)));
      if (reset) ResetOnClose(c.fd());
    }
    if (i % 7 == 0) {  // mid-download of an 8 MiB chunk
      Connection c(port());
      EXPECT_TRUE(
          c.Send(BuildRequest("GET", "/api/chunk.php?sha256=" + Sha256Hex(stored), "", token_)));
      char some[4096];
      EXPECT_GT(recv(c.fd(), some, sizeof(some), 0), 0);
      if (reset) ResetOnClose(c.fd());
    }
  }
  bystander.request_stop();
  bystander.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);

  EXPECT_FALSE(HasRow(abandoned));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  ExpectServing();
  // Every abandoned body gave its budget share back: the largest upload is
  // read and stored, and the stored chunk comes back whole.
  EXPECT_EQ(Upload(port(), token_, abandoned), OkReply);
  EXPECT_TRUE(HasRow(abandoned));
  HttpResponse whole =
      Call(port(), "GET", "/api/chunk.php?sha256=" + Sha256Hex(stored), "", token_);
  EXPECT_EQ(whole.body.size(), stored.size());
  EXPECT_TRUE(whole.body == stored);
}

// The reserve of free space: on a small file system holding the whole data
// directory, uploads stop while the reserve is still free, answering "io"
// before writing, and the database beside them still commits a large push.
TEST(DiskReserve, UploadsStopAtTheReserveWhileTheDatabaseStillCommits) {
  TempDir dir;
  TmpfsMount small(dir.path(), "24m", /*read_only=*/false);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
  constexpr uint64_t Reserve = 8 * MiB;
  ServerProcess server;
  server.SetOptions({"--disk-reserve", std::to_string(Reserve)});
  ASSERT_TRUE(server.Start(dir.path()));
  std::string token = Register(server.port(), "reserve-owner", "laptop");

  std::vector<std::string> stored;
  bool refused = false;
  for (uint32_t i = 0; i < 30 && !refused; ++i) {
    std::string bytes = RandomBytes(MiB, 300 + i);
    std::string reply = Upload(server.port(), token, bytes);
    if (reply == OkReply) {
      stored.push_back(bytes);
      continue;
    }
    EXPECT_EQ(reply, IoReply);
    refused = true;
    struct statvfs fs_info {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs_info), 0);
    uint64_t free_bytes = static_cast<uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    EXPECT_LT(free_bytes, Reserve + MiB);
    EXPECT_GE(free_bytes, Reserve - MiB) << "uploads ate into the reserve";
    EXPECT_FALSE(PathExists(dir / ("chunks/" + Sha256Hex(bytes) + ".bin")));
  }
  ASSERT_TRUE(refused) << "the reserve was never reached";
  EXPECT_GE(stored.size(), 10u);
  EXPECT_NE(server.LogText().find("free space is below the disk reserve"), std::string::npos);

  // A push of thousands of versions, all referencing stored chunks.
  Json changes = Json::array();
  for (int i = 0; i < 3000; ++i) {
    const std::string& bytes = stored[i % stored.size()];
    changes.push_back({{"path", "many/file-" + std::to_string(i)},
                       {"size", bytes.size()},
                       {"mtime", i},
                       {"sha256", Sha256Hex(bytes)},
                       {"chunks", Json::array({{{"sha256", Sha256Hex(bytes)}, {"size", MiB}}})}});
  }
  Json reply =
      PostJson(server.port(), "/api/push.php", {{"device", "laptop"}, {"changes", changes}}, token);
  EXPECT_EQ(reply["accepted"], 3000);
  EXPECT_EQ(reply["needChunks"], Json::array());
  EXPECT_EQ(Call(server.port(), "GET", "/api/status.php").json()["files"], 3000);
  EXPECT_EQ(TempFilesUnder(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace kelvra::test
