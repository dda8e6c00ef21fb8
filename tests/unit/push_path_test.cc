// The path rules of a push: how a client's path is normalised and which
// normalised paths may be stored.
#include <gtest/gtest.h>

#include <string>

#include "sync/push_rules.h"

namespace kelvra {
namespace {

TEST(NormalizePushPath, TurnsBackslashesIntoSlashesThenDropsLeadingSlashes) {
  struct Case {
    std::string sent;
    std::string normalized;
  } cases[] = {
      {"\\docs\\a.txt", "docs/a.txt"},
      {"///a", "a"},
      {"\\/\\a\\b", "a/b"},
      {"///", ""},
      {"", ""},
      {"a//b/", "a//b/"},  // only leading slashes go
      {"C:\\x", "C:/x"},
      {" /a", " /a"},  // a space is not a slash
  };
  // Backslashes become slashes first, so "\\/\\a\\b" turns into "///a/b" and then "a/b".
  for (const Case& c : cases) EXPECT_EQ(NormalizePushPath(c.sent), c.normalized) << c.sent;
}

// A path of `count` components of `size` bytes each.
std::string Components(int count, size_t size) {
  std::string path;
  // Components are named with 'a', 'b', 'c'… and joined by '/'. Components(4, 249) is 4 × 249 + 3
  // = 999 bytes.
  for (int i = 0; i < count; ++i) path += (i ? "/" : "") + std::string(size, 'a' + i);
  return path;
}

TEST(PushPathAllowed, ChecksEveryComponentAndKeepsNamesThatMerelyHoldDots) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"report..v2.txt", true},
      {"dir/a..b/c", true},
      {"a.", true},
      {".hidden", true},
      {"a/.b", true},
      {"...", true},
      {"x.\xc3\xa9/y", true},  // UTF-8 names
      {"", false},
      {"a//b", false},
      {"a/./b", false},
      {"./a", false},
      {"a/..", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"dir/", false},  // an empty last component
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"esc\x1b[31m", false},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"d/" + std::string(256, 'n') + "/e", false},
      {Components(4, 249), true},  // 999 bytes
      {Components(4, 249) + "x", true},
      {Components(4, 249) + "xy", false},  // 1001 bytes
  };
  for (const Case& c : cases) {
    // The message is cut to 40 bytes so that the 256-byte cases stay readable.
    EXPECT_EQ(PushPathAllowed(c.path), c.allowed) << c.path.substr(0, 40);
  }
}

TEST(PushPathAllowed, LimitAppliesAfterNormalisation) {
  std::string longest = Components(4, 249) + "x";
  // The three leading slashes are stripped first, so the 1000-byte path still passes.
  EXPECT_TRUE(PushPathAllowed(NormalizePushPath("///" + longest)));
  // After the one slash goes, 1001 bytes remain, over the limit.
  EXPECT_FALSE(PushPathAllowed(NormalizePushPath("/" + longest + "x")));
  // The backslashes become a ".." component, which is refused after normalisation.
  EXPECT_FALSE(PushPathAllowed(NormalizePushPath("x\\..\\y")));
  EXPECT_TRUE(PushPathAllowed(NormalizePushPath("\\docs\\a..b.txt")));
}

TEST(PushRules, SizesOfFilesAndChunks) {
  EXPECT_TRUE(ValidFileSize(0));
  EXPECT_FALSE(ValidFileSize(-1));
  // Chunks must hold at least one byte and at most 8388608, while a file may be empty.
  for (int64_t size : {int64_t{1}, int64_t{8388608}}) EXPECT_TRUE(ValidChunkSize(size)) << size;
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{8388609}, INT64_MAX}) {
    EXPECT_FALSE(ValidChunkSize(size)) << size;
  }
}

}  // namespace
}  // namespace kelvra
