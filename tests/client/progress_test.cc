// What a pass prints: on a terminal (a real pseudo-terminal here) a
// progress line redrawn in place while data moves, then the summary;
// elsewhere only the summary line.
#include "client/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_fixture.h"

namespace kelvra::test {
namespace {

using client::TransferProgress;

TEST(ProgressLine, SaysFilesBytesRateAndTimeLeft) {
  EXPECT_EQ(TransferProgress::Line(0, 3, 0, 3 << 20, 0.1), "syncing: 0 of 3 files, 0 B of 3.0 MiB");
  EXPECT_EQ(TransferProgress::Line(1, 3, 1 << 20, 3 << 20, 2.0),
            "syncing: 1 of 3 files, 1.0 MiB of 3.0 MiB, 512.0 KiB/s, 4 s left");
  EXPECT_EQ(TransferProgress::Line(0, 1, 5ull << 30, 10ull << 30, 100),
            "syncing: 0 of 1 file, 5.0 GiB of 10.0 GiB, 51.2 MiB/s, 1 min 40 s left");
  // Figures that overshoot (a file grew meanwhile) are shown at their total.
  EXPECT_EQ(TransferProgress::Line(4, 3, 4000, 3000, 1),
            "syncing: 3 of 3 files, 2.9 KiB of 2.9 KiB, 2.9 KiB/s, less than a second left");
  EXPECT_EQ(client::ByteSize(1023), "1023 B");
  EXPECT_EQ(client::Duration(7300), "2 h 1 min");
}

// Runs the client with a pseudo-terminal as its standard input and
// output; returns all it wrote there once it ended.
std::string RunOnTerminal(const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
  std::string terminal = ptsname(master);
  std::vector<std::string> argv_text{KELVRA_CLIENT_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::string password = std::string("KELVRA_PASSWORD=") + ClientPassword;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int t = open(terminal.c_str(), O_RDWR);
    int null = open("/dev/null", O_WRONLY);
    dup2(t, 0);
    dup2(t, 1);
    dup2(null, 2);
    putenv(password.data());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) break;  // the terminal's last user closed it: the client ended
    screen.append(buffer, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);  // a no-op when it ended, as it should have
  waitpid(pid, nullptr, 0);
  close(master);
  return screen;
}

using ProgressTest = ClientTest;

TEST_F(ProgressTest, ATerminalShowsProgressAndAnythingElseOnlyTheSummary) {
  Link("laptop");
  Link("phone");
  Put("laptop", "big.bin", RandomBytes(16 << 20, 51));
  std::string screen = RunOnTerminal({"sync", Folder("laptop")});
  EXPECT_NE(screen.find("\r\x1b[Ksyncing: 0 of 1 file, 0 B of 16.0 MiB"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("synced: 1 up, 0 down, 0 conflicts, 0 errors"), std::string::npos)
      << screen;
  // The line is gone before the summary is written.
  EXPECT_LT(screen.rfind("\r\x1b[K"), screen.find("synced: ")) << screen;

  ClientResult piped = SyncOk("phone");
  EXPECT_EQ(piped.out.find("syncing:"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.rfind("synced: 0 up, 1 down, 0 conflicts, 0 errors (", 0), 0u) << piped.out;
  ExpectSameFiles({"laptop", "phone"});
}

}  // namespace
}  // namespace kelvra::test
