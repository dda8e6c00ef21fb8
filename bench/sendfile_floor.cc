// The sendfile floor for the GET row: the least an HTTP server can do to
// send a file, to compare our download and nginx's with.
//
//   sendfile_floor PORT FILE [THREADS]
//
// Listens on 127.0.0.1:PORT. THREADS threads (4 by default, one per
// connection of the GET row) each accept a connection, read its request
// head (up to the blank line, whatever it asks for), send a fixed minimal
// head (status line, Content-Length, Connection: close) and then FILE with
// blocking sendfile(2) until all of it is sent, and close: one request per
// connection. No parsing, no event loop, no file lookup (FILE is opened
// once). Runs until killed.
//
// The head is sent on its own, as nginx sends it. Sent with MSG_MORE
// instead (held back to go out with the file's first bytes), the same
// downloads ran about 10% slower here (2460 against 2760 MB/s, 6 rounds
// each, 4 connections, 8 MiB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads until the end of the request head; false when the peer closed first.
bool ReadHead(int s) {
  char buffer[4096];
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(s, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || seen.size() > 65536) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void Serve(int listener, int file, off_t size, const std::string& head) {
  for (;;) {
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    if (ReadHead(s) &&
        send(s, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      off_t at = 0;
      while (at < size) {
        ssize_t n = sendfile(s, file, &at, static_cast<size_t>(size - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
    }
    close(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: sendfile_floor PORT FILE [THREADS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = argc == 4 ? std::atoi(argv[3]) : 4;
  int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0 || threads < 1) {
    std::fprintf(stderr, "sendfile_floor: cannot open %s\n", argv[2]);
    return 1;
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                     "\r\nConnection: close\r\n\r\n";

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 512) != 0) {
    std::fprintf(stderr, "sendfile_floor: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(Serve, listener, file, st.st_size, head);
  }
  for (auto& w : workers) w.join();
  return 0;
}
