// The durable-write floor for the PUT row: what our upload of a chunk does
// to keep it, and nothing else (no HTTP, no request parsing, no database
// row, no free-space or existence checks).
//
//   durable_floor DIR [--threads 4] [--files 32] [--size 8388608]
//
// THREADS threads (one per connection of the PUT row) share FILES chunks of
// SIZE bytes, each with content of its own (a random base whose first 16
// bytes are a per-run salt and the chunk's number, as loadgen's distinct
// bodies). For each chunk, as src/chunkstore/chunk_store.cc and
// src/platform/posix/fs_posix.cc do:
//   - a second thread creates a temp file next to the final name
//     (O_CREAT|O_EXCL, flock), writes the chunk in 256 KiB pieces and
//     fdatasync()s it, while this thread computes the SHA-256 of every byte
//     (OpenSSL EVP, one call) and compares its hex form with the expected one;
//   - once both are done: rename(2) to <sha256>.bin, close, and fsync(2) of
//     the directory.
// The expected hashes and the buffers are prepared before the clock starts.
// Prints one JSON line: {"files":..,"bytes":..,"seconds":..,"mbps":..}
// (mbps: 10^6 bytes per second, as loadgen). The files stay in DIR; the
// caller deletes them between runs, as it does for the PUT row.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t WritePiece = 256 * 1024;  // as WritableFile::Append
constexpr size_t OverlapBytes = 1 << 20;   // as VerifyAndStore

const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

std::string Sha256Hex(const char* data, size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, Sha256Algorithm(), nullptr) != 1) return "";
  static const char* digits = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return out;
}

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "durable_floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

// Create, lock, write in pieces, fdatasync; returns the open descriptor.
int WriteTemp(const std::string& path, const char* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create", path);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) Fail("lock", path);
  while (size > 0) {
    ssize_t n = write(fd, data, std::min(size, WritePiece));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write", path);
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (fdatasync(fd) != 0) Fail("fdatasync", path);
  return fd;
}

void StoreOne(const std::string& dir, const std::vector<char>& chunk, const std::string& expected,
              long number) {
  std::string final_path = dir + "/" + expected + ".bin";
  std::string temp_path =
      final_path + "." + std::to_string(getpid()) + "-" + std::to_string(number) + ".tmp";
  int fd = -1;
  bool matches = false;
  if (chunk.size() >= OverlapBytes) {
    std::thread writer([&] { fd = WriteTemp(temp_path, chunk.data(), chunk.size()); });
    matches = Sha256Hex(chunk.data(), chunk.size()) == expected;
    writer.join();
  } else {
    matches = Sha256Hex(chunk.data(), chunk.size()) == expected;
    if (matches) fd = WriteTemp(temp_path, chunk.data(), chunk.size());
  }
  if (!matches) {
    std::fprintf(stderr, "durable_floor: hash mismatch on chunk %ld\n", number);
    std::exit(1);
  }
  if (rename(temp_path.c_str(), final_path.c_str()) != 0) Fail("rename", final_path);
  if (close(fd) != 0) Fail("close", temp_path);
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) Fail("open", dir);
  if (fsync(dir_fd) != 0) Fail("fsync", dir);
  close(dir_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: durable_floor DIR [--threads N] [--files N] [--size BYTES]\n");
    return 2;
  }
  std::string dir = argv[1];
  int threads = 4;
  long files = 32;
  size_t size = 8388608;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (key == "--files") {
      files = std::atol(argv[i + 1]);
    } else if (key == "--size") {
      size = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "durable_floor: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (threads < 1 || files < 1 || size < 16) return 2;
  mkdir(dir.c_str(), 0755);

  // A random base; chunk i is the base with its first 16 bytes replaced by
  // the salt and i. Each thread fills its own copy in place.
  std::mt19937_64 random(std::random_device{}());
  std::vector<char> base(size);
  for (auto& b : base) b = static_cast<char>(random());
  uint64_t salt = random();
  auto stamp = [&](std::vector<char>& chunk, long i) {
    uint64_t n = static_cast<uint64_t>(i);
    std::memcpy(chunk.data(), &salt, 8);
    std::memcpy(chunk.data() + 8, &n, 8);
  };
  std::vector<std::string> expected;
  {
    std::vector<char> chunk = base;
    for (long i = 0; i < files; ++i) {
      stamp(chunk, i);
      expected.push_back(Sha256Hex(chunk.data(), chunk.size()));
    }
  }
  std::vector<std::vector<char>> buffers(static_cast<size_t>(threads), base);

  std::atomic<long> next{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<char>& chunk = buffers[static_cast<size_t>(t)];
      for (long i; (i = next.fetch_add(1)) < files;) {
        stamp(chunk, i);
        StoreOne(dir, chunk, expected[static_cast<size_t>(i)], i);
      }
    });
  }
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double bytes = static_cast<double>(files) * static_cast<double>(size);
  std::printf("{\"files\":%ld,\"bytes\":%.0f,\"seconds\":%.3f,\"mbps\":%.1f}\n", files, bytes,
              seconds, bytes / seconds / 1e6);
  return 0;
}
