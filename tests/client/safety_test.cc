// What a pass never does: delete most of an account's files without being
// told to, read an unmounted folder as "everything deleted", write outside
// its folder for a hostile server, or go on with a session that ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client_fixture.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using SafetyTest = ClientTest;

TEST_F(SafetyTest, MassDeletionStopsBeforeDeletingAnythingUnlessAllowed) {
  Link("laptop");
  Link("phone");
  for (int i = 0; i < 4; ++i) Put("laptop", "file " + std::to_string(i), std::to_string(i));
  SyncOk("laptop");
  SyncOk("phone");
  // Removing 3 of the 4 files touches 75% of the synced set, enough for the guard to refuse.
  for (int i = 1; i < 4; ++i) fs::remove(Folder("laptop") + "/file " + std::to_string(i));

  // Deleted here: the server keeps every file until told otherwise.
  ClientResult refused = Sync("laptop");
  // Exit 1 with 4 live files still on the server shows the check runs before any deletion is
  // pushed.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("would delete 3 of the 4"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--allow-mass-delete"), std::string::npos) << refused.err;
  EXPECT_EQ(LiveFiles(), 4);
  // The flag lets the same three deletions through, leaving one live file.
  SyncOk("laptop", {"--allow-mass-delete"});
  EXPECT_EQ(LiveFiles(), 1);

  // Deleted on the server: the phone keeps its files until told otherwise.
  refused = Sync("phone");
  // The phone now meets three server deletions of its four files, the same share from the other
  // side, so its pass also stops with every file kept.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("--allow-mass-delete"), std::string::npos) << refused.err;
  EXPECT_EQ(Snapshot(Folder("phone")).size(), 4u);
  SyncOk("phone", {"--allow-mass-delete"});
  ExpectSameFiles({"laptop", "phone"});
}

TEST_F(SafetyTest, MoreThanAThousandDeletionsStopEvenWhenFewerThanHalf) {
  Link("laptop");
  constexpr int Files = 2004;
  for (int i = 0; i < Files; ++i) Put("laptop", "many/" + std::to_string(i), "same bytes");
  SyncOk("laptop");
  EXPECT_EQ(LiveFiles(), Files);
  // 1001 of 2004 is one under half (1002), so only the count above 1000 can stop this pass.
  for (int i = 0; i < 1001; ++i) fs::remove(Folder("laptop") + "/many/" + std::to_string(i));
  ClientResult refused = Sync("laptop");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("would delete 1001 of the 2004"), std::string::npos) << refused.err;
  EXPECT_EQ(LiveFiles(), Files);
}

TEST_F(SafetyTest, AFolderWithoutItsStateIsNeverReadAsEverythingDeleted) {
  Link("laptop");
  Link("phone");
  for (int i = 0; i < 3; ++i) Put("laptop", "f" + std::to_string(i), "data");
  SyncOk("laptop");
  SyncOk("phone");

  // The disk that held the folder is not mounted: an empty folder, or none.
  fs::rename(Folder("laptop"), Folder("laptop-disk"));
  fs::create_directory(Folder("laptop"));
  ClientResult empty = Sync("laptop");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("not mounted"), std::string::npos) << empty.err;
  // Then no folder at all, with the same refusal.
  fs::remove(Folder("laptop"));
  ClientResult missing = Sync("laptop");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("not mounted"), std::string::npos) << missing.err;

  // Three live files on the server, and three on the phone after its pass, show neither refused
  // pass pushed a deletion.
  EXPECT_EQ(LiveFiles(), 3);
  SyncOk("phone");
  EXPECT_EQ(Snapshot(Folder("phone")).size(), 3u);
  fs::rename(Folder("laptop-disk"), Folder("laptop"));
  SyncOk("laptop");
  ExpectSameFiles({"laptop", "phone"});
}

TEST_F(SafetyTest, HostileServerPathsWriteNothingOutsideTheFolder) {
  Link("laptop");
  Link("phone");
  TempDir outside;
  WriteFile(outside / "untouched", "outside");
  // This link inside the phone's folder points outside it, so any write through link/ would
  // escape.
  fs::create_directory_symlink(outside.path(), Folder("phone") + "/link");
  std::string state_before = ReadFile(Folder("phone") + "/.kelvra/state.db");

  // Real versions pushed by the laptop, then given hostile paths in the
  // server's database, as a compromised server could serve them.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"h1", "../escaped.txt"},
      {"h2", outside / "absolute.txt"},
      {"h3", "link/through-the-link.txt"},
      {"h4", ".kelvra/state.db"},
      {"h5", "deep/../../escaped-too.txt"},
      {"h6", "..\\backslash-escape.txt"},
      {"h7", "link"},
      {"h8", "ctl\x01.txt"},
  };
  // Each hostile entry is first pushed under a harmless name, so the server holds real versions
  // with stored chunks. Only the path in its database is then rewritten.
  for (const auto& [name, path] : hostile) Put("laptop", name, "hostile " + name);
  Put("laptop", "fine.txt", "an ordinary file");
  SyncOk("laptop");
  {
    // The handle lives in this block, so the Database object is destroyed before the phone's pass
    // begins.
    std::unique_ptr<Database> relay = db();
    for (const auto& [name, path] : hostile) {
      relay->Exec("UPDATE files SET path=? WHERE path=?", {path, name});
    }
  }

  // The pass still succeeds: a refused server file is a warning on stderr, not a failure.
  ClientResult r = SyncOk("phone");
  // These are the paths as warnings print them; the 0x01 byte appears escaped as \x01.
  const std::vector<std::string> shown_paths = {"../escaped.txt",
                                                outside / "absolute.txt",
                                                ".kelvra/state.db",
                                                "deep/../../escaped-too.txt",
                                                "..\\backslash-escape.txt",
                                                "ctl\\x01.txt",
                                                "link/through-the-link.txt",
                                                "link"};
  for (const std::string& shown : shown_paths) {
    // Paths the rules refuse, and paths a local link stands in the way of.
    bool in_the_way = shown.rfind("link", 0) == 0;
    std::string warning =
        (in_the_way ? "did not write the server's file \"" : "refused the server's file \"") +
        shown + "\"";
    size_t first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << warning << " in:\n" << r.err;
    // A second search, starting past the first hit, checks that each warning appears exactly once.
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "once: " << warning;
  }
  EXPECT_FALSE(PathExists(folders_ / "escaped.txt"));
  EXPECT_FALSE(PathExists(folders_ / "escaped-too.txt"));
  EXPECT_FALSE(PathExists(folders_ / "backslash-escape.txt"));
  EXPECT_FALSE(PathExists(outside / "absolute.txt"));
  EXPECT_FALSE(PathExists(outside / "through-the-link.txt"));
  EXPECT_EQ(KeysOf(Snapshot(outside.path())), std::vector<std::string>{"untouched"});
  // The symlink itself stays, so the server's file named link did not replace it.
  EXPECT_TRUE(fs::is_symlink(Folder("phone") + "/link"));
  EXPECT_EQ(Get("phone", "fine.txt"), "an ordinary file");
  EXPECT_EQ(KeysOf(Snapshot(Folder("phone"))), std::vector<std::string>{"fine.txt"});
  // No partial download of a refused file is left in tmp.
  EXPECT_TRUE(fs::is_empty(Folder("phone") + "/.kelvra/tmp"));
  // Its own state was not written by the server: the next pass works.
  SyncOk("phone");
}

TEST_F(SafetyTest, AnEndedSessionSaysToLinkAgainAndKeepsTheFolderState) {
  Link("laptop");
  Put("laptop", "a.txt", "a");
  SyncOk("laptop");
  // Deleting every sessions row ends the session on the server side, while the folder keeps its
  // state.
  db()->Exec("DELETE FROM sessions");

  ClientResult ended = Sync("laptop");
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("session"), std::string::npos) << ended.err;
  // The message spells out the full init command, with this folder, the server URL and the
  // account, for linking again.
  EXPECT_NE(ended.err.find("kelvra-sync init " + Folder("laptop") + " --server " + Url() +
                           " --account owner"),
            std::string::npos)
      << ended.err;

  // Linking again keeps the folder state, so the pass finds a.txt in step and pushes and writes
  // nothing.
  Link("laptop");
  ClientResult again = SyncOk("laptop");
  EXPECT_NE(again.out.find("pushed 0 files"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("wrote 0 files"), std::string::npos) << again.out;
}

// The server answers an upload whose session ended at its head, before
// reading the chunk: the client takes that answer instead of failing to
// send the rest.
TEST_F(SafetyTest, ASessionEndingMidUploadStopsThePassWithItsReason) {
  Link("laptop");
  Put("laptop", "big.bin", RandomBytes(32 << 20, 31));
  std::unique_ptr<ClientProcess> pass = Start({"sync", Folder("laptop")});
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // This waits until a chunk is stored, so the upload is under way when the sessions go. Running
  // out of the minute does not fail the test by itself.
  while (StoredChunks() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  db()->Exec("DELETE FROM sessions");
  std::optional<ClientResult> ended = pass->Wait(RunLimit);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 1) << ended->out;
  // The pass exits 1 with the server's reason instead of a send error from the rest of the upload.
  EXPECT_NE(ended->err.find("no longer accepts this device's session"), std::string::npos)
      << ended->err;
}

TEST_F(SafetyTest, BadCommandLinesExitWithTwoAndWrongPasswordsWithOne) {
  std::string dir = Folder("x");
  // These cover a missing or unknown command, missing or extra arguments, a value on a flag that
  // takes none, and init lacking --server, --account or a value. They also cover a sync-only flag
  // given to init.
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"frobnicate"},
      {"sync"},
      {"sync", dir, "--unknown"},
      {"sync", dir, "extra"},
      {"sync", dir, "--allow-mass-delete=yes"},
      {"init", dir},
      {"init", dir, "--server", Url()},
      {"init", dir, "--account", "owner"},
      {"init", dir, "--server"},
      {"init", dir, "--server", Url(), "--account", "owner", "--allow-mass-delete"},
  };
  for (const std::vector<std::string>& args : usage_errors) {
    ClientResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_EQ(Run({"help"}).exit_code, 0);

  Link("laptop");
  // A wrong password in KELVRA_PASSWORD exits 1 and creates no .kelvra in the phone's folder.
  ClientProcess wrong({"init", Folder("phone"), "--server", Url(), "--account", "owner"},
                      outputs_.path(), {"KELVRA_PASSWORD=not-the-password"});
  std::optional<ClientResult> r = wrong.Wait(RunLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("wrong account name or password"), std::string::npos) << r->err;
  EXPECT_FALSE(PathExists(Folder("phone") + "/.kelvra"));
  // Without the variable and without a terminal there is no password.
  ClientProcess no_password({"init", Folder("phone"), "--server", Url(), "--account", "owner"},
                            outputs_.path());
  r = no_password.Wait(RunLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  // The error names KELVRA_PASSWORD, the place the password is read from when no terminal can
  // prompt.
  EXPECT_NE(r->err.find("KELVRA_PASSWORD"), std::string::npos) << r->err;
  // The password is never stored.
  EXPECT_EQ(ReadFile(Folder("laptop") + "/.kelvra/state.db").find(ClientPassword),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::test
