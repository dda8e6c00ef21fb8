// Everyday changes between devices of one account, through the real server
// and the real client: every kind of file and name, modifications, renames
// that upload nothing, deletions both ways, entries the client skips, and
// a large file whose one-byte edit sends at most two chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client_fixture.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using SyncTest = ClientTest;

// The steps run in order on shared folders, so each one builds on what the earlier ones left
// behind. In each step the acting device changes its folder and syncs first. The other device then
// syncs, and the laptop's and phone's folders must match.
TEST_F(SyncTest, EveryKindOfChangeReachesTheOtherDevices) {
  Link("laptop");
  Link("phone");
  struct Step {
    const char* name;
    const char* actor;  // the device whose folder changes and syncs first
    std::function<void()> change;
  };
  // Set inside the rename step's change, before any pass runs, so it holds the server's chunk
  // count from just before the rename pass.
  int64_t chunks_before_rename = 0;
  // Order matters: later steps rename, edit or delete files that the "create" step made, and the
  // phone removes a dotfile the laptop uploaded.
  const Step steps[] = {
      {"create", "laptop",
       [&] {
         Put("laptop", "plain.txt", "hello\n");
         Put("laptop", "nested/deeper/still/file.md", "# deep\n");
         Put("laptop", "empty", "");
         // The folder exists only because it holds an empty file.
         Put("laptop", "empty dir holder/also empty.txt", "");
         Put("laptop", "name with spaces.txt", "spaces\n");
         Put("laptop", "ünïcødé 文件.txt", "utf-8\n");
         Put("laptop", "report..v2.txt", "dots\n");
         Put("laptop", ".hidden", "dotfile\n");
         // 3 << 20 is 3,145,728 bytes from seed 1. The same seed gives the same bytes again, so
         // later steps and the final check can rebuild the expected content.
         Put("laptop", "several chunks.bin", RandomBytes(3 << 20, 1));
       }},
      {"modify, keeping the size", "laptop", [&] { Put("laptop", "plain.txt", "HELLO\n"); }},
      {"modify a large file and empty a small one", "laptop",
       [&] {
         // Rebuilds the same seed-1 bytes and appends four bytes, so only the end of the file
         // differs from the copy already stored.
         Put("laptop", "several chunks.bin", RandomBytes(3 << 20, 1) + "tail");
         Put("laptop", "report..v2.txt", "");
       }},
      {"rename into a new folder", "laptop",
       [&] {
         chunks_before_rename = StoredChunks();
         fs::create_directories(Folder("laptop") + "/moved");
         fs::rename(Folder("laptop") + "/several chunks.bin",
                    Folder("laptop") + "/moved/several chunks.bin");
         // Carries the "HELLO\n" content from the second step to a new name.
         fs::rename(Folder("laptop") + "/plain.txt", Folder("laptop") + "/renamed.txt");
       }},
      {"changes made on the other device", "phone",
       [&] {
         Put("phone", "nested/deeper/still/file.md", "# changed on the phone\n");
         Put("phone", "from the phone.txt", "new\n");
         fs::remove(Folder("phone") + "/.hidden");
       }},
      {"delete", "laptop",
       [&] {
         fs::remove(Folder("laptop") + "/name with spaces.txt");
         fs::remove(Folder("laptop") + "/empty");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Steps have only these two actors, so the other device is whichever one did not act.
    std::string other = std::string(step.actor) == "laptop" ? "phone" : "laptop";
    SyncOk(step.actor);
    // The pull's output is kept for the rename step, which reads its download count.
    ClientResult pulled = SyncOk(other);
    ExpectSameFiles({"laptop", "phone"});
    // Matched by the step's name string, so renaming that step silently drops these checks.
    if (std::string(step.name) == "rename into a new folder") {
      // An unchanged count means the rename pass stored no new chunk on the server.
      EXPECT_EQ(StoredChunks(), chunks_before_rename) << "a rename uploads nothing";
      // The phone rebuilt the moved files from its own copies.
      EXPECT_NE(pulled.out.find("(0 chunks downloaded"), std::string::npos) << pulled.out;
    }
  }
  // Final state on the laptop: deletions from both devices are gone, the moved file kept its last
  // content, and the phone's edit arrived.
  std::map<std::string, std::string> files = Snapshot(Folder("laptop"));
  EXPECT_EQ(files.count("name with spaces.txt"), 0u);
  EXPECT_EQ(files.count(".hidden"), 0u);
  EXPECT_EQ(files.at("moved/several chunks.bin"), RandomBytes(3 << 20, 1) + "tail");
  EXPECT_EQ(files.at("nested/deeper/still/file.md"), "# changed on the phone\n");

  // A device linked later gets everything, and everyone stays in step.
  Link("tablet");
  // The tablet's first pass pulls the whole accumulated state.
  SyncOk("tablet");
  ExpectSameFiles({"laptop", "phone", "tablet"});
}

// Only "kept.txt" may reach the phone and the server. Every other entry must be named exactly once
// on stderr.
TEST_F(SyncTest, LinksSpecialFilesAndRefusedNamesAreReportedNotSynced) {
  Link("laptop");
  Link("phone");
  // The links point outside the synced folder.
  TempDir outside;
  WriteFile(outside / "secret", "outside the folder");
  Put("laptop", "kept.txt", "synced\n");
  fs::create_symlink(outside / "secret", Folder("laptop") + "/file link");
  fs::create_directory_symlink(outside.path(), Folder("laptop") + "/folder link");
  ASSERT_EQ(mkfifo((Folder("laptop") + "/a pipe").c_str(), 0644), 0);
  // The warning names this file with the byte escaped, as "bell\x07.txt".
  Put("laptop", std::string("bell\x07.txt"), "control byte\n");
  Put("laptop", "back\\slash.txt", "the server would read a folder\n");
  // Each name fits the file system; together they are over the server's
  // 1000 bytes.
  Put("laptop",
      std::string(250, 'n') + "/" + std::string(250, 'o') + "/" + std::string(250, 'p') + "/" +
          std::string(250, 'q') + "/f",
      "path too long\n");

  ClientResult r = SyncOk("laptop");
  for (const char* expected :
       {"\"file link\"", "\"folder link\"", "\"a pipe\"", "\"bell\\x07.txt\"",
        "\"back\\slash.txt\"", "longer than 1000 bytes"}) {
    // Finds the first warning, then searches again past it, to prove the entry is named only once.
    size_t first = r.err.find(expected);
    EXPECT_NE(first, std::string::npos) << expected << " in:\n" << r.err;
    EXPECT_EQ(r.err.find(expected, first + 1), std::string::npos) << "one warning each";
  }
  SyncOk("phone");
  EXPECT_EQ(KeysOf(Snapshot(Folder("phone"))), std::vector<std::string>{"kept.txt"});
  // The server holds one live file, so none of the skipped entries was recorded there.
  EXPECT_EQ(LiveFiles(), 1);
}

TEST_F(SyncTest, OneByteInsertedInALargeFileUploadsAtMostTwoChunks) {
  Link("laptop");
  Link("phone");
  // 64 << 20 is 67,108,864 bytes from seed 7.
  std::string big = RandomBytes(64 << 20, 7);
  Put("laptop", "video.raw", big);
  SyncOk("laptop");
  int64_t before = StoredChunks();
  // The file spans more than 16 chunks, so two new chunks are a small share of it.
  EXPECT_GT(before, 16);

  // Inserting at byte 33,554,432 shifts every later byte by one. Even so, at most two new chunks
  // are allowed, so chunks after the edit must be recognised again despite the shift.
  big.insert(big.size() / 2, 1, '!');
  Put("laptop", "video.raw", big);
  ClientResult pushed = SyncOk("laptop");
  EXPECT_LE(StoredChunks() - before, 2) << pushed.out;
  // At least one chunk must be new, since the content did change.
  EXPECT_GE(StoredChunks() - before, 1) << pushed.out;
  SyncOk("phone");
  // Compared with EXPECT_TRUE, so a failure does not print two 64 MiB strings.
  EXPECT_TRUE(Get("phone", "video.raw") == big);
  ExpectSameFiles({"laptop", "phone"});
}

}  // namespace
}  // namespace kelvra::test
