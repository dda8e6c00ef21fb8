// `kelvra-sync watch`: the real client watching a real folder with inotify
// against the real server. Local creates, edits, renames and deletions and
// remote changes arrive without anyone running a pass; SIGTERM mid-transfer
// stops it cleanly; the watch limit falls back to rescans; the mass-delete
// guard pauses it until a pass is allowed. Every wait is for a condition,
// bounded; none asserts a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client/change_batch.h"
#include "client_fixture.h"
#include "common/sha256.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using client::ChangeBatch;

// Times are in milliseconds. A change sets the batch due ChangeQuietMs after the latest change. A
// deletion's due time is not pulled earlier by a later change. MaxBatchDelayMs after the batch's
// first event caps the wait.
TEST(ChangeBatches, WaitForQuietAndLongerAfterDeletions) {
  ChangeBatch batch;
  EXPECT_FALSE(batch.pending());
  batch.Change(1000);
  EXPECT_TRUE(batch.pending());
  EXPECT_EQ(batch.DueAt(), 1000 + client::ChangeQuietMs);
  batch.Change(1500);  // still writing: the pass moves on
  EXPECT_EQ(batch.DueAt(), 1500 + client::ChangeQuietMs);
  batch.Deletion(1600);
  EXPECT_EQ(batch.DueAt(), 1600 + client::DeletionQuietMs);
  batch.Change(1700);  // a deletion still waits its own time
  EXPECT_EQ(batch.DueAt(), 1600 + client::DeletionQuietMs);
  // A folder that never falls quiet is synced all the same.
  for (int64_t t = 2000; t < 30000; t += 100) batch.Change(t);
  // The cap counts from the batch's first event at 1000, not from the deletion or the latest
  // change.
  EXPECT_EQ(batch.DueAt(), 1000 + client::MaxBatchDelayMs);
  // After Clear, the next event starts a new batch with its own first event, here 50000.
  batch.Clear();
  EXPECT_FALSE(batch.pending());
  batch.Deletion(50000);
  EXPECT_EQ(batch.DueAt(), 50000 + client::DeletionQuietMs);
}

class WatchTest : public ClientTest {
 protected:
  std::unique_ptr<ClientProcess> Watch(const std::string& name,
                                       const std::vector<std::string>& environment = {}) {
    // The interval is in seconds. The rescan message in the watch-limit test reports "every 1 s".
    return Start({"watch", Folder(name), "--interval", "1"}, environment);
  }
  // SIGTERM, and the exit that must follow.
  ClientResult Stop(ClientProcess& watch) {
    watch.Signal(SIGTERM);
    // Waiting is bounded by RunLimit. On timeout the process is killed, so no watch outlives the
    // test, and its result is still checked.
    std::optional<ClientResult> ended = watch.Wait(RunLimit);
    EXPECT_TRUE(ended.has_value()) << "watch did not stop";
    ClientResult r = ended ? *ended : watch.Kill();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stopped watching"), std::string::npos) << r.out;
    return r;
  }
  bool TempFolderEmpty(const std::string& name) {
    // Transfers in progress leave their bytes under .kelvra/tmp. An empty folder means no partial
    // file is left.
    return fs::is_empty(Folder(name) + "/.kelvra/tmp");
  }
};

TEST_F(WatchTest, BadIntervalsAndMisplacedOptionsAreUsageErrors) {
  std::string dir = Folder("x");
  // Each case must exit with code 2 and print "usage:". The cases cover a missing folder, a
  // missing interval value, zero, negative and fractional intervals, 86401, "--allow-mass-delete"
  // given to watch, and "--interval" given to status or sync.
  const std::vector<std::vector<std::string>> usage_errors = {
      {"watch"},
      {"watch", dir, "--interval"},
      {"watch", dir, "--interval", "0"},
      {"watch", dir, "--interval", "-5"},
      {"watch", dir, "--interval", "1.5"},
      {"watch", dir, "--interval=86401"},
      {"watch", dir, "--allow-mass-delete"},
      {"status"},
      {"status", dir, "--interval", "5"},
      {"sync", dir, "--interval", "5"},
  };
  for (const std::vector<std::string>& args : usage_errors) {
    ClientResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  // A folder that is not linked is refused before anything is watched.
  ClientResult unlinked = Run({"watch", dir, "--interval=86400"});
  EXPECT_EQ(unlinked.exit_code, 1);
  EXPECT_NE(unlinked.err.find("not a folder"), std::string::npos) << unlinked.err;
}

TEST_F(WatchTest, LocalAndRemoteChangesArriveWithoutAPass) {
  Link("laptop");
  Link("phone");
  // Enough files that one deletion is no mass deletion.
  for (int i = 0; i < 3; ++i) Put("laptop", "other " + std::to_string(i), "x");
  SyncOk("laptop");
  std::unique_ptr<ClientProcess> watch = Watch("laptop");
  // Builds a condition that holds when the server's content for the path equals the SHA-256 hex of
  // the bytes. Empty bytes instead mean the server lists no content for the path.
  auto holds = [this](const std::string& path, const std::string& bytes) {
    return [this, path, bytes] {
      return ServerContent(path) == (bytes.empty() ? "" : Sha256Hex(bytes));
    };
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    // Conditions are waited for one after another, each with its own bounded wait.
    std::vector<std::function<bool()>> then;
  };
  const Step steps[] = {
      {"create", [&] { Put("laptop", "new.txt", "created"); }, {holds("new.txt", "created")}},
      {"create in a new folder",
       [&] { Put("laptop", "fresh folder/deeper/file.txt", "in a folder made just now"); },
       {holds("fresh folder/deeper/file.txt", "in a folder made just now")}},
      {"modify", [&] { Put("laptop", "new.txt", "modified"); }, {holds("new.txt", "modified")}},
      {"rename",
       [&] { fs::rename(Folder("laptop") + "/new.txt", Folder("laptop") + "/renamed.txt"); },
       {holds("renamed.txt", "modified"), holds("new.txt", "")}},
      {"delete",
       [&] { fs::remove(Folder("laptop") + "/renamed.txt"); },
       {holds("renamed.txt", "")}},
      {"remote change",
       [&] {
         // The phone pushes with an ordinary pass. No pass runs on the laptop, so only its watch
         // can pull the file.
         Put("phone", "from the phone.txt", "written on the phone");
         SyncOk("phone");
       },
       {[&] { return PathExists(Folder("laptop") + "/from the phone.txt"); }}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const auto& condition : step.then) {
      // On timeout the watch's output so far is printed.
      ASSERT_TRUE(WaitUntil(condition)) << watch->OutputSoFar() << watch->ErrorsSoFar();
    }
  }
  EXPECT_EQ(Get("laptop", "from the phone.txt"), "written on the phone");
  ClientResult stopped = Stop(*watch);
  // Beyond Stop's checks, no line of stderr may report an error.
  EXPECT_EQ(stopped.err.find("error:"), std::string::npos) << stopped.err;
  // The phone pulls what the laptop's watch uploaded before the folders are compared.
  SyncOk("phone");
  ExpectSameFiles({"laptop", "phone"});
}

// The phone's watch stops while downloading the laptop's 64 MiB file, and the tablet's watch stops
// while uploading its own. Each case runs its own watch, one after the other.
TEST_F(WatchTest, SigtermMidTransferStopsCleanly) {
  struct Case {
    const char* name;
    const char* watcher;  // the device whose watch is stopped
  };
  const Case cases[] = {{"mid-download", "phone"}, {"mid-upload", "tablet"}};
  Link("laptop");
  Link("phone");
  Link("tablet");
  Put("laptop", "download.bin", RandomBytes(64 << 20, 41));
  SyncOk("laptop");
  // The tablet's file is not synced beforehand, so its watch's first pass must upload it.
  Put("tablet", "upload.bin", RandomBytes(64 << 20, 42));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.watcher;
    int64_t chunks_before = StoredChunks();
    std::unique_ptr<ClientProcess> watch = Watch(name);
    bool downloading = name == "phone";
    ASSERT_TRUE(WaitUntil([&] {
      // Upload progress shows as the server's chunk count rising.
      if (!downloading) return StoredChunks() > chunks_before;
      // The temp folder may not exist yet when polling starts, so errors are ignored and polling
      // goes on.
      std::error_code ignored;
      for (const auto& e : fs::directory_iterator(Folder(name) + "/.kelvra/tmp", ignored)) {
        if (e.file_size(ignored) > 0) return true;
      }
      return false;
    })) << watch->OutputSoFar()
        << watch->ErrorsSoFar();
    Stop(*watch);
    // Nothing half-written anywhere: the file is whole or not there.
    EXPECT_TRUE(TempFolderEmpty(name));
    // The download may have finished before SIGTERM arrived. If the file is there, it must equal
    // the laptop's copy.
    if (downloading && PathExists(Folder(name) + "/download.bin")) {
      EXPECT_TRUE(Get(name, "download.bin") == Get("laptop", "download.bin"));
    }
    // The next pass goes on from there.
    SyncOk(name);
  }
  // The laptop pulls the tablet's upload, and the phone then pulls the state it still lacks.
  SyncOk("laptop");
  SyncOk("phone");
  ExpectSameFiles({"laptop", "phone", "tablet"});
}

TEST_F(WatchTest, AtTheWatchLimitItWarnsOnceAndRescans) {
  Link("laptop");
  for (const char* dir : {"a", "b", "c", "d/e"}) Put("laptop", std::string(dir) + "/f", dir);
  // A limit of 2 is below the number of folders made above, so some folders cannot be watched.
  std::unique_ptr<ClientProcess> watch = Watch("laptop", {"KELVRA_WATCH_LIMIT=2"});
  // Waits for the warning that mentions sysctl before changing anything.
  ASSERT_TRUE(WaitUntil([&] { return watch->ErrorsSoFar().find("sysctl") != std::string::npos; }))
      << watch->ErrorsSoFar();
  // Changes anywhere, watched or not, are found by the rescans.
  Put("laptop", "d/e/new.txt", "found by a rescan");
  ASSERT_TRUE(
      WaitUntil([&] { return ServerContent("d/e/new.txt") == Sha256Hex("found by a rescan"); }));
  Put("laptop", "a/f", "changed");
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("a/f") == Sha256Hex("changed"); }));
  ClientResult stopped = Stop(*watch);
  const std::string warning = "cannot watch every folder";
  size_t first = stopped.err.find(warning);
  ASSERT_NE(first, std::string::npos) << stopped.err;
  // The warning appears once for the whole run, not once per rescan.
  EXPECT_EQ(stopped.err.find(warning, first + 1), std::string::npos) << "one warning";
  EXPECT_NE(stopped.err.find("fs.inotify.max_user_watches=524288"), std::string::npos)
      << stopped.err;
  // The fallback rescan runs at the watch interval set by Watch.
  EXPECT_NE(stopped.out.find("found by a full rescan every 1 s"), std::string::npos) << stopped.out;
}

TEST_F(WatchTest, AMassDeletionPausesSyncingUntilAPassIsAllowed) {
  Link("laptop");
  // With four files, deleting three trips the mass-delete guard.
  for (int i = 0; i < 4; ++i) Put("laptop", "file " + std::to_string(i), std::to_string(i));
  SyncOk("laptop");
  std::unique_ptr<ClientProcess> watch = Watch("laptop");
  // Deletions start only once the watch reports it is watching, so the watch sees them.
  ASSERT_TRUE(
      WaitUntil([&] { return watch->OutputSoFar().find("watching") != std::string::npos; }));
  for (int i = 1; i < 4; ++i) fs::remove(Folder("laptop") + "/file " + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] {
    return watch->ErrorsSoFar().find("syncing is paused") != std::string::npos;
  })) << watch->OutputSoFar()
      << watch->ErrorsSoFar();
  EXPECT_NE(watch->ErrorsSoFar().find("--allow-mass-delete"), std::string::npos);
  // The server still holds all four files, so the watch pushed none of the deletions.
  EXPECT_EQ(LiveFiles(), 4);

  // A separate pass with the flag pushes the deletions, leaving one live file.
  SyncOk("laptop", {"--allow-mass-delete"});
  EXPECT_EQ(LiveFiles(), 1);
  // The watch reports "goes on" and syncs again without being restarted.
  ASSERT_TRUE(WaitUntil([&] { return watch->OutputSoFar().find("goes on") != std::string::npos; }));
  Put("laptop", "after.txt", "synced by watch again");
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("after.txt") != ""; }));
  ClientResult stopped = Stop(*watch);
  // The pause message must appear only once over the whole run.
  size_t first = stopped.err.find("syncing is paused");
  EXPECT_EQ(stopped.err.find("syncing is paused", first + 1), std::string::npos) << "said once:\n"
                                                                                 << stopped.err;
}

}  // namespace
}  // namespace kelvra::test
