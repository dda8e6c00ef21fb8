// `kelvra-sync status`: what is pending each way, the last pass with its
// conflicts and errors, read from a real folder after real passes, with
// the server up and down.
#include <gtest/gtest.h>

#include <regex>

#include "client/paths.h"
#include "client_fixture.h"

namespace kelvra::test {
namespace {

using StatusTest = ClientTest;

TEST(ConflictCopyNames, AreRecognisedByTheirShape) {
  constexpr int64_t Stamp = 1797084344000;
  const std::string made[] = {
      client::ConflictCopyPath("notes.txt", "phone", Stamp),
      client::ConflictCopyPath("dir/archive.tar.gz", "my (old) laptop", Stamp, 3),
      client::ConflictCopyPath(".profile", "tablet", Stamp),
  };
  for (const std::string& path : made) EXPECT_TRUE(client::IsConflictCopyPath(path)) << path;
  const char* not_copies[] = {
      "notes.txt",
      "notes (conflict).txt",
      "notes (conflict phone).txt",
      "notes (conflict phone 2026-12-12 1405).txt",
      "notes (conflict phone 2026-12-12 140544).txt.bak (x)",
      "a (conflict phone 2026-12-12 140544)/inside.txt",
  };
  for (const char* path : not_copies) EXPECT_FALSE(client::IsConflictCopyPath(path)) << path;
}

// The lines of one section ("pending up: N" and the lines under it).
std::string SectionOf(const std::string& out, const std::string& title) {
  size_t start = out.find("\n" + title + ": ");
  if (start == std::string::npos) return "";
  size_t end = start + 1;
  for (;;) {
    end = out.find('\n', end);
    if (end == std::string::npos || end + 1 >= out.size() || out[end + 1] != ' ') break;
    ++end;
  }
  return out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST_F(StatusTest, TellsPendingWorkConflictsAndErrorsOfTheLastPass) {
  Link("laptop");
  Link("phone");
  Put("laptop", "notes.txt", "the original\n");
  Put("laptop", "old.txt", "to be deleted on the laptop\n");
  Put("laptop", "kept.txt", "stays\n");
  SyncOk("laptop");
  SyncOk("phone");
  ClientResult fresh = Run({"status", Folder("phone")});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("pending up: 0\npending down: 0\nconflicts: 0\n"), std::string::npos)
      << fresh.out;

  // A conflict, and a name the server refuses: the phone's pass completes
  // with one of each.
  Put("laptop", "notes.txt", "edited on the laptop\n");
  SyncOk("laptop");
  Put("phone", "notes.txt", "edited on the phone\n");
  Put("phone", std::string("bell\x07.txt"), "a control character in its name\n");
  ClientResult pass = SyncOk("phone");
  EXPECT_NE(pass.out.find("synced: 2 up, 0 down, 1 conflict, 1 error"), std::string::npos)
      << pass.out;

  // Then work waits both ways.
  Put("laptop", "from the laptop.txt", "new on the laptop\n");
  std::filesystem::remove(Folder("laptop") + "/old.txt");
  SyncOk("laptop");
  Put("phone", "unsent.txt", "new on the phone\n");
  Put("phone", "kept.txt", "changed on the phone\n");

  ClientResult status = Run({"status", Folder("phone")});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::string& out = status.out;
  EXPECT_NE(out.find("server: reached; 2 new versions not pulled by a pass yet"), std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("last completed pass: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC, .* ago: 2 up, 0 "
                                                "down, 1 conflict, 1 error")))
      << out;
  EXPECT_EQ(SectionOf(out, "pending up"),
            "pending up: 2\n  changed \"kept.txt\"\n  new \"unsent.txt\"");
  EXPECT_EQ(SectionOf(out, "pending down"),
            "pending down: 2\n  new \"from the laptop.txt\"\n  deleted \"old.txt\"");
  std::string conflicts = SectionOf(out, "conflicts");
  EXPECT_EQ(conflicts.rfind("conflicts: 1\n  copy \"notes (conflict laptop ", 0), 0u) << out;
  std::string errors = SectionOf(out, "errors of the last pass");
  EXPECT_EQ(errors.rfind("errors of the last pass: 1\n  not synced: \"bell\\x07.txt\"", 0), 0u)
      << out;
  // Looking changed nothing: the next pass still has all of it to do.
  ClientResult next = SyncOk("phone");
  EXPECT_NE(next.out.find("synced: 2 up, 2 down, 0 conflicts, 1 error"), std::string::npos)
      << next.out;

  // A pass that stops is the last pass, not the last completed one.
  db()->Exec("DELETE FROM sessions");
  EXPECT_EQ(Sync("phone").exit_code, 1);
  ClientResult ended = Run({"status", Folder("phone")});
  EXPECT_NE(ended.out.find("last completed pass: "), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("\nlast pass: "), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("stopped: the server no longer accepts this device's session"),
            std::string::npos)
      << ended.out;

  // Without the server it says so at once and shows what the folder knew.
  Put("phone", "offline.txt", "written while the server is down\n");
  ASSERT_EQ(server_.Stop(), std::optional<int>(0));
  ClientResult offline = Run({"status", Folder("phone")});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  EXPECT_NE(offline.out.find("server: not reached"), std::string::npos) << offline.out;
  EXPECT_EQ(SectionOf(offline.out, "pending up"), "pending up: 1\n  new \"offline.txt\"");
  EXPECT_EQ(SectionOf(offline.out, "pending down"), "pending down: 0");

  ClientResult unlinked = Run({"status", Folder("nowhere")});
  EXPECT_EQ(unlinked.exit_code, 1);
}

}  // namespace
}  // namespace kelvra::test
