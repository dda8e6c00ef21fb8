// A fixture for the sync client's tests: the real server (ServerTest) and
// the real kelvra-sync binary run as child processes on folders in a
// temporary directory, with what they print captured, and the folders
// compared byte for byte.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "server_test.h"

namespace kelvra::test {

inline constexpr const char* ClientPassword = "client-test-password";

// `size` pseudo-random bytes (xorshift64*), the same for the same seed.
inline std::string RandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15 + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    uint64_t word = x * 0x2545f4914f6cdd1d;
    for (size_t b = 0; b < 8 && i + b < size; ++b)
      bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

struct ClientResult {
  int exit_code = -2;  // -1: ended by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// One run of the client binary, in the background until waited for.
class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& args, const std::string& output_dir,
                const std::vector<std::string>& environment = {}) {
    static int counter = 0;
    std::string stem = output_dir + "/run-" + std::to_string(++counter);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    std::vector<std::string> argv_text{KELVRA_CLIENT_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env = environment;
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(err, 2);
      setsid();  // no terminal: the password prompt is never reached
      for (std::string& variable : env) putenv(variable.data());
      std::vector<char*> argv;
      for (std::string& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ClientProcess() {
    if (!result_) Kill();
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
  // What it printed so far, while it runs.
  std::string OutputSoFar() const { return ReadFile(out_path_); }
  std::string ErrorsSoFar() const { return ReadFile(err_path_); }
  // Sends `signal` (SIGTERM, SIGINT) unless it has ended.
  void Signal(int signal) {
    if (!result_) kill(pid_, signal);
  }
  // The result once the process ended within `timeout`.
  std::optional<ClientResult> Wait(std::chrono::milliseconds timeout) {
    if (result_) return result_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ClientResult r;
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(out_path_);
        r.err = ReadFile(err_path_);
        result_ = r;
        return result_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // SIGKILL, as a crash or a power cut would end it, and reap.
  ClientResult Kill() {
    if (!result_) kill(pid_, SIGKILL);
    return *Wait(std::chrono::seconds(30));
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::optional<ClientResult> result_;
};

class ClientTest : public ServerTest {
 protected:
  // The longest any one run may take before the test calls it hung.
  static constexpr auto RunLimit = std::chrono::seconds(90);

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string Folder(const std::string& name) const { return folders_ / name; }
  std::vector<std::string> Environment() const {
    return {std::string("KELVRA_PASSWORD=") + ClientPassword};
  }

  ClientResult Run(const std::vector<std::string>& args) {
    ClientProcess process(args, outputs_.path(), Environment());
    std::optional<ClientResult> result = process.Wait(RunLimit);
    EXPECT_TRUE(result.has_value()) << "the client did not end";
    return result ? *result : process.Kill();
  }
  std::unique_ptr<ClientProcess> Start(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra_environment = {}) {
    std::vector<std::string> environment = Environment();
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    return std::make_unique<ClientProcess>(args, outputs_.path(), environment);
  }

  // Polls `done` until it holds, for at most `limit`; false on time-out.
  template <typename Condition>
  static bool WaitUntil(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The SHA-256 of the live version the server holds at `path`, or "" when
  // it holds none (never pushed, or deleted).
  std::string ServerContent(const std::string& path) {
    return db()->Scalar("SELECT sha256 FROM files WHERE path=? AND deleted=0", {path});
  }

  // Links folder `name` as device `name` to the test account (registered
  // by the first device linked).
  std::string Link(const std::string& name) {
    std::vector<std::string> args{"init",      Folder(name), "--server", Url(),
                                  "--account", "owner",      "--device", name};
    if (!registered_) args.push_back("--register");
    ClientResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    registered_ = true;
    return Folder(name);
  }
  ClientResult Sync(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"sync", Folder(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // A pass that must complete.
  ClientResult SyncOk(const std::string& name, const std::vector<std::string>& extra = {}) {
    ClientResult r = Sync(name, extra);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return r;
  }

  void Put(const std::string& folder, const std::string& path, const std::string& bytes) {
    std::filesystem::path full = std::filesystem::path(Folder(folder)) / path;
    std::filesystem::create_directories(full.parent_path());
    WriteFile(full.string(), bytes);
  }
  std::string Get(const std::string& folder, const std::string& path) {
    return ReadFile(Folder(folder) + "/" + path);
  }

  // Every regular file under a folder (its state folder aside), by
  // relative path, with its bytes.
  static std::map<std::string, std::string> Snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".kelvra" && it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && !it->is_symlink()) {
        files[fs::relative(it->path(), root).string()] = ReadFile(it->path().string());
      }
    }
    return files;
  }
  // Every named folder holds exactly the same files, byte for byte.
  void ExpectSameFiles(const std::vector<std::string>& names) {
    std::map<std::string, std::string> first = Snapshot(Folder(names[0]));
    for (size_t i = 1; i < names.size(); ++i) {
      std::map<std::string, std::string> other = Snapshot(Folder(names[i]));
      EXPECT_EQ(KeysOf(other), KeysOf(first)) << names[i] << " vs " << names[0];
      EXPECT_TRUE(other == first) << names[i] << " differs from " << names[0];
    }
  }
  static std::vector<std::string> KeysOf(const std::map<std::string, std::string>& files) {
    std::vector<std::string> keys;
    for (const auto& [path, bytes] : files) keys.push_back(path);
    return keys;
  }

  // Distinct chunks the server stores, and its live files.
  int64_t StoredChunks() { return std::stoll(db()->Scalar("SELECT COUNT(*) FROM chunks")); }
  int64_t LiveFiles() {
    return std::stoll(db()->Scalar("SELECT COUNT(*) FROM files WHERE deleted=0"));
  }

  TempDir folders_;
  TempDir outputs_;
  bool registered_ = false;
};

}  // namespace kelvra::test
