// Passes that are cut short: the client killed mid-upload and mid-download,
// the server killed and restarted mid-pass. The next pass picks up where
// the last one stopped, sends nothing the server already has, and no file
// is ever seen half-written under its real name.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "client/chunker.h"
#include "client_fixture.h"
#include "common/sha256.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using ResumeTest = ClientTest;

// Distinct chunks the client cuts `bytes` into.
int64_t DistinctChunks(const std::string& bytes) {
  std::set<std::string> hashes;
  size_t at = 0;
  for (size_t length : client::ChunkLengths(bytes)) {
    hashes.insert(Sha256Hex(std::string_view(bytes).substr(at, length)));
    at += length;
  }
  return static_cast<int64_t>(hashes.size());
}

int64_t UploadedChunks(const ClientResult& r) {
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("uploaded ([0-9]+) chunk"))) return -1;
  return std::stoll(m[1]);
}

// Polls `done` until it holds or a minute passes.
template <typename Condition>
bool WaitFor(Condition done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool HasPartFile(const std::string& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder + "/.kelvra/tmp", ignored)) {
    if (entry.is_regular_file(ignored) && entry.file_size(ignored) > 0) return true;
  }
  return false;
}

// Every file of `folder` is whole: the same bytes as in `reference`.
void ExpectOnlyWholeFiles(const std::map<std::string, std::string>& folder,
                          const std::map<std::string, std::string>& reference) {
  for (const auto& [path, bytes] : folder) {
    auto original = reference.find(path);
    ASSERT_NE(original, reference.end()) << path;
    EXPECT_TRUE(bytes == original->second) << path << " is not whole";
  }
}

TEST_F(ResumeTest, KilledMidUploadResumesWithoutSendingChunksAgain) {
  Link("laptop");
  Link("phone");
  std::string big = RandomBytes(32 << 20, 21);
  Put("laptop", "small.txt", "small");
  Put("laptop", "big.bin", big);
  int64_t total = DistinctChunks(big) + 1;

  std::unique_ptr<ClientProcess> pass = Start({"sync", Folder("laptop")});
  ASSERT_TRUE(WaitFor([&] { return StoredChunks() >= 1; }));
  ASSERT_EQ(pass->Kill().exit_code, -1) << "the pass ended before it could be cut short";
  int64_t stored_at_kill = StoredChunks();

  // Meanwhile the phone sees the new versions, but not all of big.bin's
  // chunks: that file waits, and nothing of it is written.
  ClientResult early = SyncOk("phone");
  EXPECT_NE(early.out.find("wait"), std::string::npos) << early.out;
  EXPECT_FALSE(PathExists(Folder("phone") + "/big.bin"));
  EXPECT_TRUE(fs::is_empty(Folder("phone") + "/.kelvra/tmp"));

  ClientResult resumed = SyncOk("laptop");
  EXPECT_EQ(StoredChunks(), total);
  EXPECT_GE(UploadedChunks(resumed), 1) << resumed.out;
  EXPECT_LE(UploadedChunks(resumed), total - stored_at_kill) << resumed.out;
  SyncOk("phone");
  ExpectSameFiles({"laptop", "phone"});
}

TEST_F(ResumeTest, KilledMidDownloadLeavesNoPartialFileAndResumes) {
  Link("laptop");
  Link("phone");
  Put("laptop", "big.bin", RandomBytes(32 << 20, 22));
  Put("laptop", "old.txt", "old");
  SyncOk("laptop");
  Put("phone", "old.txt", "old");  // the phone has the earlier file

  std::unique_ptr<ClientProcess> pass = Start({"sync", Folder("phone")});
  ASSERT_TRUE(WaitFor([&] { return HasPartFile(Folder("phone")); }));
  ASSERT_EQ(pass->Kill().exit_code, -1) << "the pass ended before it could be cut short";
  std::map<std::string, std::string> laptop = Snapshot(Folder("laptop"));
  ExpectOnlyWholeFiles(Snapshot(Folder("phone")), laptop);
  EXPECT_FALSE(PathExists(Folder("phone") + "/big.bin"));

  SyncOk("phone");
  ExpectSameFiles({"laptop", "phone"});
  EXPECT_TRUE(fs::is_empty(Folder("phone") + "/.kelvra/tmp"));
}

TEST_F(ResumeTest, AServerRestartedMidPassIsWaitedFor) {
  Link("laptop");
  Link("phone");
  Put("laptop", "big.bin", RandomBytes(32 << 20, 23));
  for (int i = 0; i < 20; ++i) Put("laptop", "many/" + std::to_string(i), std::to_string(i));

  std::unique_ptr<ClientProcess> pass = Start({"sync", Folder("laptop")});
  ASSERT_TRUE(WaitFor([&] { return StoredChunks() >= 1; }));
  int port_before = port();
  server_.Kill();
  server_.Spawn({dir_.path(), std::to_string(port_before)});
  ASSERT_TRUE(server_.WaitReady());

  std::optional<ClientResult> finished = pass->Wait(RunLimit);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->exit_code, 0) << finished->out << finished->err;
  EXPECT_NE(finished->err.find("trying again"), std::string::npos) << finished->err;
  SyncOk("phone");
  ExpectSameFiles({"laptop", "phone"});
}

}  // namespace
}  // namespace kelvra::test
