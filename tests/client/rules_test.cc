// The client's pure rules: which paths may be synced, how conflict copies
// are named, and what a pass does with a path given its three versions.
#include <gtest/gtest.h>

#include <string>

#include "client/decide.h"
#include "client/paths.h"
#include "wire/json_text.h"

namespace kelvra::test {
namespace {

using client::Action;
using client::ConflictCopyPath;
using client::PathProblem;

TEST(PathRules, AcceptWhatTheServerStoresAndNothingElse) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Each path component is limited to 255 bytes: 255 passes and 256 fails. Dot components, doubled
  // or trailing slashes, backslashes, control bytes and invalid UTF-8 are refused. A leading dot,
  // or two dots inside a name, is fine.
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file", true},
      {"report..v2.txt", true},
      {".hidden", true},
      {"name with spaces", true},
      {"ünïcødé/文件.txt", true},
      {"dir/.kelvra", true},  // only the top-level one is the client's
      {std::string(255, 'n'), true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"./a", false},
      {"a/./b", false},
      {"a//b", false},
      {"dir/", false},
      {"a\\b", false},
      {"bell\x07", false},
      {"del\x7f", false},
      {"line\nfeed", false},
      {"bad\xff utf8", false},
      {std::string(256, 'n'), false},
      {std::string(1001, 'n').replace(200, 1, "/").replace(400, 1, "/").replace(600, 1, "/"),
       false},
      {".kelvra", false},
      {".kelvra/state.db", false},
  };
  for (const Case& c : cases) {
    // Any non-empty string from PathProblem counts as a refusal. The reason is printed only when
    // the verdict disagrees with the case.
    EXPECT_EQ(PathProblem(c.path).empty(), c.allowed)
        << "\"" << c.path << "\": " << PathProblem(c.path);
  }
}

constexpr int64_t Stamp = 1797084344000;  // 2026-12-12 14:05:44 UTC

TEST(ConflictNames, KeepTheExtensionAndNameTheOtherDevice) {
  struct Case {
    std::string path;
    std::string device;
    int attempt;
    std::string expected;
  };
  // The suffix goes before the last dot only, so report.tar.gz keeps .gz. A leading dot (.profile)
  // or a trailing dot (ends.) is not an extension, so the suffix goes at the end. Slash, backslash
  // and control bytes in the device become underscores, and an empty device reads unknown device.
  // Attempt 2 adds " 2" after the time. The device literal is split after \x01 because a hex
  // escape would otherwise swallow the d.
  const Case cases[] = {
      {"notes.txt", "laptop", 1, "notes (conflict laptop 2026-12-12 140544).txt"},
      {"a/b/report.tar.gz", "laptop", 1, "a/b/report.tar (conflict laptop 2026-12-12 140544).gz"},
      {".profile", "phone", 1, ".profile (conflict phone 2026-12-12 140544)"},
      {"Makefile", "phone", 1, "Makefile (conflict phone 2026-12-12 140544)"},
      {"ends.", "phone", 1, "ends. (conflict phone 2026-12-12 140544)"},
      {"notes.txt",
       "a/b\\c\x01"
       "d",
       1, "notes (conflict a_b_c_d 2026-12-12 140544).txt"},
      {"notes.txt", "", 1, "notes (conflict unknown device 2026-12-12 140544).txt"},
      {"notes.txt", "laptop", 2, "notes (conflict laptop 2026-12-12 140544 2).txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConflictCopyPath(c.path, c.device, Stamp, c.attempt), c.expected);
  }
}

TEST(ConflictNames, StayValidNamesWhateverTheInput) {
  std::string accents;
  // Each accent takes two bytes, so shortening the name for the suffix must cut between
  // characters, which IsValidUtf8 checks.
  for (int i = 0; i < 127; ++i) accents += "é";  // 254 bytes
  // The first name is already 259 bytes, and the 128-byte device lengthens the suffix, so every
  // copy must be shortened to fit.
  const std::string cases[] = {std::string(255, 'n') + ".txt", "dir/" + accents, accents + ".txt"};
  for (const std::string& path : cases) {
    std::string copy = ConflictCopyPath(path, std::string(128, 'D'), Stamp);
    EXPECT_EQ(PathProblem(copy), "") << copy;
    EXPECT_TRUE(IsValidUtf8(copy));
    EXPECT_NE(copy.find("(conflict "), std::string::npos);
  }
}

TEST(ConflictNames, TimesAreUtcCalendarDates) {
  // Stamps are milliseconds since the epoch. The -1 case lands on 1969-12-31 235959, so conversion
  // floors toward earlier time; truncating toward zero would give 1970-01-01 000000.
  EXPECT_EQ(client::UtcStamp(0), "1970-01-01 000000");
  EXPECT_EQ(client::UtcStamp(1709251199999), "2024-02-29 235959");  // a leap day's last second
  EXPECT_EQ(client::UtcStamp(951782400000), "2000-02-29 000000");
  EXPECT_EQ(client::UtcStamp(-1), "1969-12-31 235959");
}

// Contents: "" no file, "A"/"B"/"C" hashes.
TEST(Decisions, FollowBasesAndContentNeverClocks) {
  struct Case {
    const char* name;
    client::PathVersions v;
    Action expected;
  };
  // V fills PathVersions in field order: local, base stamp, base, server has it, remote stamp,
  // remote, upload pending. A base stamp of 0 with an empty base means no base.
  auto V = [](std::string local, int64_t base_stamp, std::string base, bool has_remote,
              int64_t remote_stamp, std::string remote, bool pending = false) {
    return client::PathVersions{local, base_stamp, base, has_remote, remote_stamp, remote, pending};
  };
  // Stamps only show whether the server moved past the base (5 against 9); the outcome rests on
  // contents. Local B over base A adopts a remote B but conflicts with a remote C. An edit beats a
  // deletion either way. A pending upload resumes only while the server still sits at the base
  // stamp.
  const Case cases[] = {
      {"in step", V("A", 5, "A", true, 5, "A"), Action::None},
      {"new here", V("A", 0, "", false, 0, ""), Action::PushLive},
      {"new there", V("", 0, "", true, 7, "B"), Action::Download},
      {"changed here", V("B", 5, "A", true, 5, "A"), Action::PushLive},
      {"changed there", V("A", 5, "A", true, 9, "B"), Action::Download},
      {"deleted here", V("", 5, "A", true, 5, "A"), Action::PushDeletion},
      {"deleted there", V("A", 5, "A", true, 9, ""), Action::DeleteLocal},
      {"pushed again there, same content", V("A", 5, "A", true, 9, "A"), Action::AdoptBase},
      {"changed both ways alike", V("B", 5, "A", true, 9, "B"), Action::AdoptBase},
      {"changed both ways differently", V("B", 5, "A", true, 9, "C"), Action::Conflict},
      {"changed here, deleted there", V("B", 5, "A", true, 9, ""), Action::PushLive},
      {"deleted here, changed there", V("", 5, "A", true, 9, "B"), Action::Download},
      {"deleted on both sides", V("", 5, "A", true, 9, ""), Action::AdoptBase},
      {"a file here before any base, another there", V("A", 0, "", true, 9, "B"), Action::Conflict},
      {"the same file here before any base", V("A", 0, "", true, 9, "A"), Action::AdoptBase},
      {"new here where the server has a deletion", V("A", 0, "", true, 9, ""), Action::PushLive},
      {"upload unfinished", V("A", 5, "A", true, 5, "A", true), Action::ResumeUpload},
      {"upload unfinished, then changed there", V("A", 5, "A", true, 9, "B", true),
       Action::Download},
      {"upload unfinished, then deleted here", V("", 5, "A", true, 5, "A", true),
       Action::PushDeletion},
  };
  for (const Case& c : cases) {
    // Comparing ActionName strings makes a failure print readable action names.
    EXPECT_EQ(client::ActionName(client::Decide(c.v)), client::ActionName(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::test
