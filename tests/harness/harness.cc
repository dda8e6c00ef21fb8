/*
 * Implements the test helpers: scratch directories and whole-file I/O, child processes started
 * with fork and execv and watched by polling waitpid, raw HTTP over loopback sockets, and direct
 * SQLite access to a database file. ServerProcess keeps its child's pid, port and data directory
 * from Spawn, and caches the exit status once the child is reaped, so that running, Stop, Kill and
 * the destructor never wait on a pid twice or signal one already reaped. Start chains Spawn and
 * WaitReady. Requests flow from BuildRequest through HttpExchange, which reads until the server
 * closes, into ParseResponse.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kelvra::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp needs a writable, NUL-terminated template ending in XXXXXX and fills in the Xs in place;
// a failure throws, so a constructed TempDir always has a real path.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvra-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* made = mkdtemp(buffer.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Undo permission changes a test made, so that removal can proceed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // A directory without owner permissions cannot be emptied, so they are restored before
    // removal; every error is ignored so the destructor never throws.
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates any existing file; write failures are not reported.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return fs::exists(fs::symlink_status(path, ignored));
}

int PickFreePort() {
  // The generator is static and seeded from the pid and the clock, so parallel test processes draw
  // different sequences of ports.
  static std::mt19937 random(static_cast<unsigned>(getpid()) * 7919u +
                             static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000..31999; for example random() = 12345 gives 12345 % 12000 = 345, so port 20345.
    int port = 20000 + static_cast<int>(random() % 12000);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed right after the bind, so the port can be taken again before the server
    // binds it; this is why Start retries.
    bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(s);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

uint64_t ProcStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix match on "NAME:"; stoull skips the padding and stops at " kB", so "VmRSS:   2048
    // kB" gives 2048 * 1024 = 2097152. A missing field or unreadable file gives 0.
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // given in kB
    }
  }
  return 0;
}

// Errors are ignored, so a missing directory yields an empty list.
std::vector<std::string> TempFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().extension() == ".tmp") found.push_back(it->path().string());
  }
  return found;
}

int64_t WallSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// Both paths are compile-time macros supplied by the build.
std::string ServerBinary() { return KELVRA_SERVER_BINARY; }
std::string AdminBinary() { return KELVRA_ADMIN_BINARY; }

ProgramResult RunProgram(const std::vector<std::string>& argv_text, const std::string& input,
                         std::chrono::seconds limit) {
  TempDir io;
  // Input goes through a file rather than a pipe, and output goes to files too, so a program that
  // writes a lot can never block on a full pipe while the parent waits.
  WriteFile(io / "in", input);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((io / "in").c_str(), O_RDONLY);
    int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv needs mutable char pointers, so argv is built over a copy. The path is not searched in
    // PATH.
    std::vector<std::string> copy = argv_text;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips destructors, so the child cannot remove the parent's io directory when TempDir
    // unwinds; 127 signals that exec failed.
    _exit(127);
  }
  ProgramResult result;
  auto until = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= until) {
      // After SIGKILL, a blocking wait reaps the child, and its status then reports the signal,
      // giving exit_code -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(io / "out");
  result.err = ReadFile(io / "err");
  return result;
}

ServerProcess::~ServerProcess() {
  // A child that is still unreaped is killed and reaped here.
  if (pid_ > 0 && !exit_code_) Kill();
}

void ServerProcess::Spawn(const std::vector<std::string>& args, const std::string& stderr_path,
                          const std::string& binary) {
  // Clears the previous run's status so that running and WaitExit treat the new pid as live.
  exit_code_.reset();
  data_dir_ = args.empty() ? "" : args[0];
  // Without a second argument the port defaults to 18260.
  port_ = args.size() >= 2 ? std::atoi(args[1].c_str()) : 18260;
  std::vector<std::string> argv_text = launcher_;
  argv_text.push_back(binary);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // When a launcher is set, its first entry is the program executed and the binary becomes one of
  // its arguments.
  const std::string program = argv_text[0];
  pid_ = fork();
  if (pid_ == 0) {
    std::string err = stderr_path.empty() ? "/dev/null" : stderr_path;
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // putenv keeps a pointer into environment_, which is enough here because execv replaces the
    // image right after.
    for (std::string& variable : environment_) putenv(variable.data());
    if (address_space_limit_ != 0) {
      // Sets both the soft and the hard limit, so the server cannot raise the limit itself.
      rlimit limit{address_space_limit_, address_space_limit_};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

bool ServerProcess::Start(const std::string& data_dir) {
  // Each attempt picks a new port. The default rounds option is appended after the caller's
  // options.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> args{data_dir, std::to_string(PickFreePort())};
    args.insert(args.end(), options_.begin(), options_.end());
    if (std::find(options_.begin(), options_.end(), "--password-rounds") == options_.end()) {
      args.insert(args.end(), {"--password-rounds", "1000"});
    }
    Spawn(args);
    if (WaitReady()) return true;
    // Retrying makes sense only when the child has already exited, for example because another
    // process took the port in between.
    if (running()) return false;  // up but never listening: a real failure
  }
  return false;
}

bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // Gives up as soon as the child exits, instead of waiting out the timeout.
    if (!running()) return false;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // Each probe is a connection that is opened and closed without sending anything, so the server
    // sees empty connections while starting.
    bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // Once the child is reaped its pid cannot be waited on again, so the cached code is the only
  // record of its exit.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_code_;
    }
    // With a zero timeout this is a single non-blocking check.
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ServerProcess::Stop(std::chrono::milliseconds timeout) {
  // On timeout this returns nothing and leaves the process running.
  if (running()) Signal(SIGTERM);
  return WaitExit(timeout);
}

void ServerProcess::Signal(int signal) {
  // The check avoids signalling a reaped pid that the system may have reused.
  if (pid_ > 0 && !exit_code_) kill(pid_, signal);
}

void ServerProcess::Kill() {
  Signal(SIGKILL);
  WaitExit(std::chrono::seconds(30));
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exit_code_) return false;
  // This check can reap the child and record its exit code as a side effect.
  return !WaitExit(std::chrono::milliseconds(0));
}

std::string ServerProcess::LogText() const {
  return ReadFile(data_dir_ + "/logs/KelvraSyncServer.log");
}

// With exceptions off, a body that is not JSON parses to a discarded value instead of throwing.
Json HttpResponse::json() const { return Json::parse(body, nullptr, false); }

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  r.raw = raw;
  // Without the blank line that ends the head, only raw and received are set.
  r.received = !raw.empty();
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  // The <= condition also handles a last line with no CRLF; after that line pos becomes
  // head.size() + 2 and the loop ends.
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      r.status_line = line;
      // In "HTTP/1.1 200 OK" the code starts at offset 9.
      if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
      first = false;
      continue;
    }
    r.header_lines.push_back(line);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    // A repeated name keeps its last value here, while header_lines keeps every line. Leading
    // spaces are trimmed but trailing spaces are kept.
    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  return r;
}

Connection::Connection(int port, const std::string& from) {
  // CLOEXEC keeps a server that is spawned later from inheriting this client socket.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    // Binding first fixes the source address. Any failure leaves fd_ at -1, so ok() is false.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Connection::ReadAll(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto until = Clock::now() + timeout;
  if (closed) *closed = false;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    // When poll times out or fails, the loop recomputes the time left and stops once it reaches
    // zero.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    // Both EOF and a receive error count as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool Connection::ReadUntil(const std::string& text, std::chrono::milliseconds timeout,
                           std::string* out) {
  auto until = Clock::now() + timeout;
  char buffer[65536];
  // Searches all of *out, so text that was already there, or that spans two reads, is found.
  while (out->find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool Connection::ClosedNow() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte;
  // MSG_PEEK leaves any pending data unread. Readable data means not closed; EOF or an error means
  // closed.
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void Connection::Reset() {
  linger hard{1, 0};
  // A zero linger time makes close send a reset instead of a normal FIN.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(fd_);
  fd_ = -1;
}

bool Connection::WaitClosed(std::chrono::milliseconds timeout) {
  bool closed = false;
  ReadAll(timeout, &closed);
  return closed;
}

HttpResponse HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout,
                          bool half_close) {
  Connection c(port);
  if (!c.ok()) return HttpResponse{};
  c.Send(request);
  // Shutting down the write side lets the server see end of input after the request.
  if (half_close) shutdown(c.fd(), SHUT_WR);
  return ParseResponse(c.ReadAll(timeout));
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& token) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "x-auth-token: " + token + "\r\n";
  // Content-Length is always sent, so an empty body gives "Content-Length: 0" and "{}" gives 2.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

HttpResponse Call(int port, const std::string& method, const std::string& target,
                  const std::string& body, const std::string& token) {
  return HttpExchange(port, BuildRequest(method, target, body, token));
}

Json PostJson(int port, const std::string& path, const Json& doc, const std::string& token) {
  return Call(port, "POST", path, doc.dump(), token).json();
}

std::string Register(int port, const std::string& account, const std::string& device,
                     const std::string& password) {
  Json reply = PostJson(port, "/api/register.php",
                        {{"account", account}, {"password", password}, {"device", device}});
  // EXPECT rather than ASSERT, so the test goes on, and an empty token comes back on failure.
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("token", "");
}

Database::Database(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path);
  }
  // While the server holds a lock, SQLite retries for up to 10 s instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
}

Database::~Database() { sqlite3_close(db_); }

Database::Rows Database::Query(const std::string& sql, const std::vector<std::string>& params) {
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is prepared; the rest is ignored.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_) + ": " + sql);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters bind as text at positions 1, 2 and so on; SQLITE_TRANSIENT makes SQLite copy
    // them.
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      // Every column is read as text, and NULL becomes an empty string.
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, c)) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
  return rows;
}

std::string Database::Scalar(const std::string& sql, const std::vector<std::string>& params) {
  Rows rows = Query(sql, params);
  // Returns "" when there are no rows, so an empty result, an empty value and NULL all look the
  // same.
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

void Database::Exec(const std::string& sql, const std::vector<std::string>& params) {
  Query(sql, params);
}

}  // namespace kelvra::test
