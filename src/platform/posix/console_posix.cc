// POSIX host name, environment and terminal behind platform/console.h.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"

namespace kelvra::platform {

std::string HostName() {
  char name[256] = {};
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if truncated.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> ReadSecret(const std::string& prompt) {
  // Reads from the controlling terminal, not stdin, so it still prompts when stdin is redirected.
  // Without a terminal it returns nullopt.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  bool is_terminal = tcgetattr(fd, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo is off, but ECHONL still echoes the Enter key, so the cursor moves to the next line.
    // TCSAFLUSH discards anything typed before the prompt.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = write(fd, prompt.data(), prompt.size());
  (void)ignored;
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c == '\n' || c == '\r') break;
    line.push_back(c);
  }
  if (is_terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  // End of input or a read error with nothing typed gives nullopt. A bare Enter gives an empty
  // string, and text typed before end of input is still returned.
  if (ended && line.empty()) return std::nullopt;
  return line;
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace kelvra::platform
