// Ignore rules: how DIR/.kelvraignore's patterns read (as .gitignore's do).
#include <gtest/gtest.h>

#include <string>

#include "client/ignore_rules.h"

namespace kelvra::test {
namespace {

using client::IgnoreRules;
using client::MatchName;

TEST(IgnorePatterns, NamesMatchLikeShellGlobs) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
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
    EXPECT_EQ(rules.Ignored(c.path, c.directory), c.ignored)
        << c.path << (c.directory ? " (directory)" : "");
  }
  EXPECT_FALSE(IgnoreRules::Parse("").Ignored("anything", false));
  EXPECT_TRUE(IgnoreRules::Parse("**").Ignored("any/thing", false));
  EXPECT_EQ(IgnoreRules::Parse("/\n!\n#x\n   \n").size(), 0u);
}

TEST(IgnorePatterns, ManyDoubleStarsStayFast) {
  IgnoreRules rules = IgnoreRules::Parse("**/a/**/a/**/a/**/a/**/a/**/b\n");
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "a/";
  EXPECT_FALSE(rules.Ignored(deep + "c", false));
  EXPECT_TRUE(rules.Ignored(deep + "b", false));
}

}  // namespace
}  // namespace kelvra::test
