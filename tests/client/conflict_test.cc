// Both sides of a conflict are kept: concurrent edits in either order of
// the devices' passes, a deletion against an edit either way, and a folder
// that held files before it was linked.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_fixture.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using ConflictTest = ClientTest;

// The paths of a folder's conflict copies.
std::vector<std::string> ConflictCopies(const std::map<std::string, std::string>& files) {
  // Picks conflict copies by the " (conflict " marker in their names; the map yields them in path
  // order.
  std::vector<std::string> copies;
  for (const auto& [path, bytes] : files) {
    if (path.find(" (conflict ") != std::string::npos) copies.push_back(path);
  }
  return copies;
}

TEST_F(ConflictTest, ConcurrentEditsKeepBothVersionsOnEveryDeviceInEitherOrder) {
  Link("laptop");
  Link("phone");
  Link("tablet");
  const std::vector<std::string> all{"laptop", "phone", "tablet"};
  struct Order {
    const char* first;
    const char* second;
  };
  const Order orders[] = {{"laptop", "phone"}, {"phone", "laptop"}};
  for (const Order& order : orders) {
    SCOPED_TRACE(std::string(order.first) + " syncs first");
    // The name differs per round, so the second round starts from a fresh file and not from the
    // first round's copies.
    std::string path = std::string("notes/") + order.first + " first.txt";
    Put("laptop", path, "the original\n");
    SyncOk("laptop");
    // Every device syncs, so all three hold the same base version before the concurrent edits.
    for (const std::string& d : all) SyncOk(d);

    Put(order.first, path, std::string("edited on ") + order.first + "\n");
    Put(order.second, path, std::string("edited on ") + order.second + ", at length\n");
    SyncOk(order.first);
    ClientResult second = SyncOk(order.second);
    // Only the device syncing second meets the other's edit, so its output must mention the
    // conflict.
    EXPECT_NE(second.out.find("conflict"), std::string::npos) << second.out;
    // A further round carries both versions to the device that synced first and to the tablet.
    for (const std::string& d : all) SyncOk(d);

    ExpectSameFiles(all);
    std::map<std::string, std::string> files = Snapshot(Folder("tablet"));
    std::vector<std::string> copies = ConflictCopies(files);
    ASSERT_EQ(copies.size(), 1u);
    // The device that synced second kept its version under the name; the
    // first one's is beside it, named after the device that wrote it.
    EXPECT_EQ(files.at(path), std::string("edited on ") + order.second + ", at length\n");
    EXPECT_EQ(files.at(copies[0]), std::string("edited on ") + order.first + "\n");
    // rfind(prefix, 0) == 0 is a starts-with test. In the first round the prefix is "notes/laptop
    // first (conflict laptop ".
    EXPECT_EQ(copies[0].rfind(
                  std::string("notes/") + order.first + " first (conflict " + order.first + " ", 0),
              0u)
        << copies[0];
    EXPECT_EQ(copies[0].substr(copies[0].size() - 5), ").txt");
    // Deleting the copy and syncing everywhere clears it, so the next round's count of one sees
    // only its own copy.
    fs::remove(Folder("laptop") + "/" + copies[0]);
    SyncOk("laptop");
    for (const std::string& d : all) SyncOk(d);
  }
}

TEST_F(ConflictTest, AnEditSurvivesADeletionOnTheOtherDeviceEitherWay) {
  Link("laptop");
  Link("phone");
  struct Case {
    const char* name;
    const char* editor;
    const char* deleter;
    const char* syncs_first;
  };
  const Case cases[] = {
      {"the deletion reaches the editing device", "phone", "laptop", "laptop"},
      {"the edit reaches the deleting device", "phone", "laptop", "phone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "doc " + std::to_string(++n) + ".txt";
    // Other files, so that one deletion is no mass deletion.
    for (int i = 0; i < 3; ++i) Put("laptop", "other " + std::to_string(n * 10 + i), "x");
    Put("laptop", path, "first version\n");
    SyncOk("laptop");
    SyncOk("phone");

    Put(c.editor, path, "edited, must not be lost\n");
    fs::remove(Folder(c.deleter) + "/" + path);
    const char* later = std::string(c.syncs_first) == "laptop" ? "phone" : "laptop";
    // Three passes: the first device, then the other, then the first again so it also receives
    // what the other settled.
    SyncOk(c.syncs_first);
    SyncOk(later);
    SyncOk(c.syncs_first);
    ExpectSameFiles({"laptop", "phone"});
    // The edit wins over the deletion whichever device syncs first.
    EXPECT_EQ(Get("laptop", path), "edited, must not be lost\n");
  }
}

TEST_F(ConflictTest, LinkingAFolderThatHoldsFilesOverwritesNone) {
  Link("laptop");
  Put("laptop", "same.txt", "identical on both\n");
  Put("laptop", "differs.txt", "the laptop's version\n");
  Put("laptop", "sub/only on laptop.txt", "laptop\n");
  SyncOk("laptop");

  Put("desktop", "same.txt", "identical on both\n");
  Put("desktop", "differs.txt", "the desktop's own version, never overwritten\n");
  Put("desktop", "only on desktop.txt", "desktop\n");
  // The desktop's files exist before Link, so the folder is linked while it already holds them.
  Link("desktop");
  ClientResult joined = SyncOk("desktop");
  SyncOk("laptop");

  ExpectSameFiles({"laptop", "desktop"});
  std::map<std::string, std::string> files = Snapshot(Folder("desktop"));
  EXPECT_EQ(files.at("differs.txt"), "the desktop's own version, never overwritten\n");
  std::vector<std::string> copies = ConflictCopies(files);
  ASSERT_EQ(copies.size(), 1u) << joined.out;
  EXPECT_EQ(files.at(copies[0]), "the laptop's version\n");
  // The copy sits at the top level and is named after the laptop, whose version was set aside.
  EXPECT_EQ(copies[0].rfind("differs (conflict laptop ", 0), 0u) << copies[0];
  EXPECT_EQ(files.at("only on desktop.txt"), "desktop\n");
  EXPECT_EQ(files.at("sub/only on laptop.txt"), "laptop\n");
  // Five files: same.txt, differs.txt, its copy and the two single-device files.
  EXPECT_EQ(files.size(), 5u);
  // The identical file was recognised, not copied aside.
  EXPECT_EQ(joined.out.find("same.txt"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::test
