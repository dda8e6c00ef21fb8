// The contract of the platform layer: the behaviours the rest of the server
// relies on, written against src/platform's headers only, so that every
// implementation (POSIX, Windows) must pass the same tests. The client end
// of a connection is plain sockets of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_socket.h"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

std::string ProgramPath;  // this test program, for the guard's second process

class ScratchDir {
 public:
  ScratchDir() {
    std::mt19937_64 random(std::random_device{}());
    path_ = (fs::temp_directory_path() / ("kelvra-platform-" + std::to_string(random()))).string();
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return JoinPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PlatformFiles, PathsAreJoinedWithTheSeparatorAndNothingElse) {
  std::string sep(1, PathSeparator);
  EXPECT_EQ(JoinPath("data", "chunks"), "data" + sep + "chunks");
  EXPECT_EQ(JoinPath("data" + sep, "chunks"), "data" + sep + sep + "chunks");
  EXPECT_EQ(JoinPath("", "relay.db"), sep + "relay.db");
  EXPECT_EQ(ParentDirectory("opt" + sep + "kelvra" + sep + "server"), "opt" + sep + "kelvra");
  EXPECT_EQ(ParentDirectory(sep + "server"), sep);
  EXPECT_EQ(ParentDirectory("server"), "");
}

// The chunk store's write: create a temp file no one else has, write it,
// flush it, rename it over the final name, flush the directory.
TEST(PlatformFiles, DurableWriteThenReplace) {
  ScratchDir dir;
  std::string temp = dir / "chunk.bin.tmp", final_path = dir / "chunk.bin";
  std::ofstream(final_path) << "old";
  Status status;
  WritableFile file = WritableFile::CreateExclusive(temp, &status);
  ASSERT_TRUE(file.ok()) << status.ToString();
  ASSERT_TRUE(file.Append("new bytes", 9).ok());
  ASSERT_TRUE(file.Sync().ok());
  // Renamed while still open: the lock covers the rename.
  ASSERT_TRUE(RenameReplacing(temp, final_path).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_TRUE(SyncDirectory(dir.path()).ok());
  EXPECT_EQ(Contents(final_path), "new bytes");
  EXPECT_FALSE(StatPath(temp).exists);
  PathInfo info = StatPath(final_path);
  EXPECT_TRUE(info.exists && info.regular);
  EXPECT_EQ(info.size, 9u);
}

TEST(PlatformFiles, FailuresSayWhatWhereAndWhy) {
  ScratchDir dir;
  Status status;
  std::ofstream(dir / "taken") << "x";
  EXPECT_FALSE(WritableFile::CreateExclusive(dir / "taken", &status).ok());
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.path(), dir / "taken");
  EXPECT_FALSE(status.operation().empty());
  EXPECT_FALSE(status.error().empty());
  Status rename = RenameReplacing(dir / "missing", JoinPath(dir / "no-such-dir", "x"));
  EXPECT_FALSE(rename.ok());
  EXPECT_NE(rename.ToString().find("no-such-dir"), std::string::npos) << rename.ToString();
  EXPECT_FALSE(RemoveFile(dir / "missing").ok());
  EXPECT_FALSE(MakeDirectory(dir.path()).ok());  // exists already
  EXPECT_TRUE(MakeDirectory(dir / "sub").ok());
}

// A temp file being written is recognisable to a clean-up (in this or
// another process) by its lock, until it is closed.
TEST(PlatformFiles, LockMarksAFileBeingWritten) {
  ScratchDir dir;
  Status status;
  WritableFile live = WritableFile::CreateExclusive(dir / "live.tmp", &status);
  ASSERT_TRUE(live.ok());
  std::ofstream(dir / "left.tmp") << "left by a dead process";
  EXPECT_FALSE(RemoveIfUnlocked(dir / "live.tmp"));
  EXPECT_TRUE(RemoveIfUnlocked(dir / "left.tmp"));
  EXPECT_TRUE(StatPath(dir / "live.tmp").exists);
  ASSERT_TRUE(live.Close().ok());
  EXPECT_TRUE(RemoveIfUnlocked(dir / "live.tmp"));
  EXPECT_FALSE(RemoveIfUnlocked(dir / "never.tmp"));
}

TEST(PlatformFiles, ReadableFilesAndDirectoryListings) {
  ScratchDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << std::string(70000, 'a');
  MakeDirectory(dir / "sub");
  ReadableFile file = ReadableFile::OpenRegular(dir / "a.bin");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.size(), 70000u);
  EXPECT_FALSE(ReadableFile::OpenRegular(dir / "sub").ok());
  EXPECT_FALSE(ReadableFile::OpenRegular(dir / "missing").ok());
  // An open file may be renamed over and removed (healing and clean-ups
  // run while downloads stream).
  std::ofstream(dir / "b.bin") << "b";
  EXPECT_TRUE(RenameReplacing(dir / "b.bin", dir / "a.bin").ok());
  EXPECT_EQ(Contents(dir / "a.bin"), "b");
  EXPECT_TRUE(RemoveFile(dir / "a.bin").ok());
  EXPECT_FALSE(StatPath(dir / "a.bin").exists);
  // Once its reader is done, nothing of the replaced file remains.
  file = ReadableFile();
  std::vector<std::string> names = ListDirectory(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"sub"});
  EXPECT_TRUE(ListDirectory(dir / "missing").empty());
}

TEST(PlatformFiles, LinesAreAppendedWholeWithTheLineEnd) {
  ScratchDir dir;
  std::string log = dir / "log.txt";
  ASSERT_TRUE(AppendLineToFile(log, "first").ok());
  ASSERT_TRUE(AppendLineToFile(log, "二 second").ok());
  std::string text = Contents(log);
  EXPECT_TRUE(text == "first\n二 second\n" || text == "first\r\n二 second\r\n") << text;
  EXPECT_FALSE(AppendLineToFile(JoinPath(dir / "missing", "log.txt"), "x").ok());
}

// The guard: a second process asking for the same name learns that it is
// held; another name is free; the name is free again once released.
int GuardInChild(const std::string& name) {
  std::string command = "\"" + ProgramPath + "\" --guard " + name;
  int status = std::system(command.c_str());
#ifdef _WIN32
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST(PlatformProcess, InstanceGuardIsHeldForOtherProcesses) {
  std::string name = "KelvraContract_" + std::to_string(ProcessId());
  ASSERT_EQ(AcquireInstanceGuard(name), GuardResult::Acquired);
  EXPECT_EQ(GuardInChild(name), 1);             // held elsewhere
  EXPECT_EQ(GuardInChild(name + "_other"), 0);  // acquired
  ReleaseInstanceGuard();
  EXPECT_EQ(GuardInChild(name), 0);
}

TEST(PlatformProcess, RandomBytesClockAndTime) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(SystemRandomBytes(a, sizeof(a)));
  ASSERT_TRUE(SystemRandomBytes(b, sizeof(b)));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  int64_t before = MonotonicMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(MonotonicMillis() - before, 15);
  TimeOfDay now = LocalTimeOfDay();
  EXPECT_TRUE(now.hour >= 0 && now.hour < 24 && now.minute >= 0 && now.minute < 60);
  EXPECT_FALSE(ExecutablePath().empty());
}

// A listener on a free port, found by trying.
Socket FreeListener(uint16_t* port) {
  std::mt19937 random(static_cast<unsigned>(ProcessId()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    *port = static_cast<uint16_t>(20000 + random() % 12000);
    Socket s = OpenListener("", *port, 16);
    if (s.valid()) return s;
  }
  return InvalidSocket;
}

bool HasEvent(const std::vector<Poller::Event>& events, Socket s, bool Poller::Event::*flag) {
  for (const Poller::Event& e : events) {
    if (e.socket == s && e.*flag) return true;
  }
  return false;
}

std::string Hex(const Sha256Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// The first 32 bytes of RFC 7914's PBKDF2-HMAC-SHA256 vectors.
TEST(PlatformDigest, Pbkdf2MatchesPublishedVectors) {
  Sha256Bytes key{};
  ASSERT_TRUE(Pbkdf2Sha256("passwd", "salt", 1, &key));
  EXPECT_EQ(Hex(key), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  ASSERT_TRUE(Pbkdf2Sha256("Password", "NaCl", 80000, &key));
  EXPECT_EQ(Hex(key), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  Sha256Bytes digest{};
  ASSERT_TRUE(Sha256Once("abc", 3, &digest));
  EXPECT_EQ(Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlatformNet, PollerReportsReadinessHangUpsAndWakes) {
  StartNetworking();
  uint16_t port = 0;
  Socket listener = FreeListener(&port);
  ASSERT_TRUE(listener.valid());
  Poller poller;
  ASSERT_TRUE(poller.ok());
  ASSERT_TRUE(poller.Add(listener));
  EXPECT_TRUE(poller.Wait(0).empty());
  EXPECT_EQ(AcceptConnection(listener).status, AcceptStatus::NoneWaiting);

  test::ClientSocket client(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(HasEvent(poller.Wait(5000), listener, &Poller::Event::readable));
  AcceptResult accepted = AcceptConnection(listener);
  ASSERT_EQ(accepted.status, AcceptStatus::Accepted);
  EXPECT_EQ(accepted.peer, "127.0.0.1");
  // A kept connection's reply must not wait for the acknowledgement of the
  // one before it (tens of milliseconds with delayed acknowledgements).
  EXPECT_TRUE(test::SendsWithoutDelay(accepted.socket.native()));
  Socket s = accepted.socket;
  char buffer[16];
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)).status, RecvStatus::WouldBlock);
  ASSERT_TRUE(poller.Add(s));
  ASSERT_TRUE(client.Send("ping"));
  ASSERT_TRUE(HasEvent(poller.Wait(5000), s, &Poller::Event::readable));
  RecvResult got = Receive(s, buffer, sizeof(buffer));
  ASSERT_EQ(got.status, RecvStatus::Data);
  EXPECT_EQ(std::string(buffer, got.bytes), "ping");

  // A wake from another thread ends a wait that would last forever.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller.Wake();
  });
  std::vector<Poller::Event> woken = poller.Wait(-1);
  waker.join();
  EXPECT_FALSE(HasEvent(woken, s, &Poller::Event::readable));

  // Watched for nothing, a socket still reports its client's reset.
  ASSERT_TRUE(poller.SetInterest(s, false));
  client.Reset();
  ASSERT_TRUE(HasEvent(poller.Wait(5000), s, &Poller::Event::hangup));
  poller.Remove(s);
  EXPECT_NE(Receive(s, buffer, sizeof(buffer)).status, RecvStatus::Data);
  CloseSocket(s);
  poller.Remove(listener);
  CloseSocket(listener);
}

TEST(PlatformNet, FilesAndBytesAreSentAndTheSendingSideShutsDown) {
  StartNetworking();
  ScratchDir dir;
  std::string content(300000, 'f');
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>(i / 1000);
  std::ofstream(dir / "file.bin", std::ios::binary) << content;
  uint16_t port = 0;
  Socket listener = FreeListener(&port);
  ASSERT_TRUE(listener.valid());
  test::ClientSocket client(port);
  Socket s = InvalidSocket;
  for (int i = 0; i < 500 && !s.valid(); ++i) {
    AcceptResult r = AcceptConnection(listener);
    if (r.status == AcceptStatus::Accepted) s = r.socket;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(s.valid());
  std::string received;
  std::thread reader([&] { received = client.ReadToEnd(); });
  SendResult head = SendSome(s, "HEAD", 4, true);
  ASSERT_FALSE(head.failed);
  ReadableFile file = ReadableFile::OpenRegular(dir / "file.bin");
  ASSERT_TRUE(file.ok());
  uint64_t offset = 0;
  while (offset < file.size()) {
    SendResult r = SendFileSome(s, file, &offset, file.size() - offset);
    ASSERT_FALSE(r.failed);
    if (r.would_block) {
      ASSERT_TRUE(WaitWritable(s, 5000));
    }
  }
  ShutdownSend(s);
  reader.join();
  EXPECT_EQ(received.size(), 4 + content.size());
  EXPECT_TRUE(received == "HEAD" + content);
  CloseSocket(s);
  CloseSocket(listener);
}

}  // namespace
}  // namespace kelvra::platform

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--guard") {
    using kelvra::platform::GuardResult;
    GuardResult r = kelvra::platform::AcquireInstanceGuard(argv[2]);
    return r == GuardResult::Acquired ? 0 : r == GuardResult::HeldElsewhere ? 1 : 2;
  }
  kelvra::platform::ProgramPath = kelvra::platform::ExecutablePath();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
