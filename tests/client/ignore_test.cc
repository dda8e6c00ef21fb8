// Ignore rules: how DIR/.kelvraignore's patterns read (as .gitignore's do),
// and what they mean for a pass: an ignored path is never sent, never
// written, and never deleted because it is gone elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "client/ignore_rules.h"
#include "client_fixture.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

using client::IgnoreRules;
using client::MatchName;

TEST(IgnorePatterns, NamesMatchLikeShellGlobs) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "[]]" takes a leading ] as a member of the set. An unclosed [ matches itself literally, "*"
  // matches the empty name, and matching is case-sensitive.
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", ".log", true},
      {"*.log", "a.log.txt", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"[abc].md", "b.md", true},
      {"[abc].md", "d.md", false},
      {"[a-c]x", "cx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^0-9]", "x", true},
      {"[]]", "]", true},
      {"\\*literal", "*literal", true},
      {"\\*literal", "xliteral", false},
      {"[unclosed", "[unclosed", true},
      {"*", "", true},
      {"exact", "exact", true},
      {"exact", "Exact", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST(IgnorePatterns, PathsFollowGitignoreRules) {
  // The last line ends in \r\n and "trailing-blank" carries trailing spaces; the cases show that
  // both are stripped.
  IgnoreRules rules = IgnoreRules::Parse(
      "# comments and blank lines say nothing\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/top-only.txt\n"
      "docs/*.tmp\n"
      "**/cache\n"
      "logs/**\n"
      "a/**/z\n"
      "trailing-blank   \n"
      "\\#hash\n"
      "\\!bang\n"
      "secret/\n"
      "!secret/visible.txt\r\n");
  struct Case {
    const char* path;
    bool directory;
    bool ignored;
  };
  const Case cases[] = {
      {"app.log", false, true},
      {"deep/down/app.log", false, true},
      {"keep.log", false, false},  // re-included by the later "!"
      {"sub/keep.log", false, false},
      {"build", true, true},
      {"build", false, false},  // "build/" is for directories only
      {"build/out.o", false, true},
      {"src/build/out.o", false, true},
      {"build.txt", false, false},
      {"top-only.txt", false, true},
      {"sub/top-only.txt", false, false},  // a leading "/" ties it to the top
      {"docs/a.tmp", false, true},
      {"docs/sub/a.tmp", false, false},  // "*" stays within one name
      {"other/docs/a.tmp", false, false},
      {"cache", true, true},
      {"x/y/cache", false, true},
      {"logs", true, false},  // "logs/**" is what is inside
      {"logs/a/b.txt", false, true},
      {"a/z", false, true},
      {"a/b/c/z", false, true},
      {"b/a/z", false, false},
      {"trailing-blank", false, true},
      {"#hash", false, true},
      {"!bang", false, true},
      {"secret/visible.txt", false, true},  // nothing inside an excluded folder comes back
      {"notes.txt", false, false},
      // Always left alone, whatever the file says.
      {".kelvra", true, true},
      {".kelvra/state.db", false, true},
      {".kelvraignore", false, true},
      {"sub/.kelvraignore", false, false},
  };
  for (const Case& c : cases) {
    // The state folder and the top-level .kelvraignore are ignored whatever the rules say, while a
    // .kelvraignore in a subfolder is an ordinary file.
    EXPECT_EQ(rules.Ignored(c.path, c.directory), c.ignored)
        << c.path << (c.directory ? " (directory)" : "");
  }
  EXPECT_FALSE(IgnoreRules::Parse("").Ignored("anything", false));
  // A lone "**" matches paths across slashes.
  EXPECT_TRUE(IgnoreRules::Parse("**").Ignored("any/thing", false));
  // A bare "/", a bare "!", a comment and a blank line yield no rule, so the count is zero.
  EXPECT_EQ(IgnoreRules::Parse("/\n!\n#x\n   \n").size(), 0u);
}

TEST(IgnorePatterns, ManyDoubleStarsStayFast) {
  IgnoreRules rules = IgnoreRules::Parse("**/a/**/a/**/a/**/a/**/a/**/b\n");
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "a/";
  EXPECT_FALSE(rules.Ignored(deep + "c", false));
  // The same depth ending in b must still match, so speed does not cost correct results.
  EXPECT_TRUE(rules.Ignored(deep + "b", false));
}

using IgnoreTest = ClientTest;

TEST_F(IgnoreTest, ThePatternsDecideWhatIsSent) {
  Link("laptop");
  Link("phone");
  Put("laptop", ".kelvraignore",
      "*.log\n!keep.log\nbuild/\n/top-only.txt\ndocs/**/draft*\n# a comment\n");
  const std::vector<std::pair<std::string, bool>> files = {
      {"app.log", false},          {"keep.log", true},
      {"nested/trace.log", false}, {"build/out.o", false},
      {"src/build/gen.c", false},  {"build.txt", true},
      {"top-only.txt", false},     {"sub/top-only.txt", true},
      {"docs/draft1.md", false},   {"docs/2026/draft2.md", false},
      {"docs/final.md", true},     {"src/main.c", true},
  };
  std::vector<std::string> expected;
  for (const auto& [path, synced] : files) {
    Put("laptop", path, "content of " + path);
    if (synced) expected.push_back(path);
  }
  // Sorted so the list compares equal to KeysOf, which walks a std::map in path order.
  std::sort(expected.begin(), expected.end());
  // A link the rules exclude is not even warned about.
  fs::create_symlink("/etc/hostname", Folder("laptop") + "/linked.log");
  ClientResult sent = SyncOk("laptop");
  EXPECT_EQ(sent.err.find("linked.log"), std::string::npos) << sent.err;
  // Five files are live on the server, and the .kelvraignore itself is not among them.
  EXPECT_EQ(LiveFiles(), static_cast<int64_t>(expected.size()));
  SyncOk("phone");
  // The phone receives exactly those five paths and no rules file.
  EXPECT_EQ(KeysOf(Snapshot(Folder("phone"))), expected);
  EXPECT_EQ(ServerContent(".kelvraignore"), "") << "the rules are this device's own";
}

TEST_F(IgnoreTest, AnIgnoredFileIsNeitherDeletedNorSentNorWritten) {
  Link("laptop");
  Link("phone");
  // Three more files, so that removing one file and one folder is no mass deletion.
  for (int i = 0; i < 3; ++i) Put("laptop", "other " + std::to_string(i), "x");
  Put("laptop", "shared.log", "the phone keeps this\n");
  Put("laptop", "cache/blob", "the phone keeps this too\n");
  SyncOk("laptop");
  SyncOk("phone");
  // From now on the phone leaves *.log files and the cache folder alone.
  Put("phone", ".kelvraignore", "*.log\ncache/\n");

  fs::remove(Folder("laptop") + "/shared.log");
  fs::remove_all(Folder("laptop") + "/cache");
  // The laptop deletes an ignored file and an ignored folder, and adds a file the phone will
  // ignore.
  Put("laptop", "new.log", "the phone never gets this\n");
  SyncOk("laptop");
  Put("phone", "phone only.log", "never sent\n");
  Put("phone", "cache/phone blob", "never sent either\n");
  Put("phone", "shared.log", "changed here, still not sent\n");
  // This pass must leave the phone's ignored files in place, send none of its new ones and fetch
  // nothing ignored.
  SyncOk("phone");

  EXPECT_EQ(Get("phone", "shared.log"), "changed here, still not sent\n");
  EXPECT_EQ(Get("phone", "cache/blob"), "the phone keeps this too\n");
  EXPECT_FALSE(PathExists(Folder("phone") + "/new.log"));
  // The laptop's deletion stands on the server, and the phone's changed copy was not sent back.
  EXPECT_EQ(ServerContent("shared.log"), "");
  EXPECT_EQ(ServerContent("phone only.log"), "");
  EXPECT_EQ(ServerContent("cache/phone blob"), "");
  // The laptop's new.log is on the server even though the phone never fetched it.
  EXPECT_NE(ServerContent("new.log"), "");
  // Nothing the phone ignores came back to the laptop either.
  SyncOk("laptop");
  // The laptop lists only these four: nothing ignored on the phone came back, and the phone's
  // .kelvraignore was never sent.
  EXPECT_EQ(KeysOf(Snapshot(Folder("laptop"))),
            (std::vector<std::string>{"new.log", "other 0", "other 1", "other 2"}));
}

}  // namespace
}  // namespace kelvra::test
