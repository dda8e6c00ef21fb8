// Push and manifest over real sockets: the rows a push leaves in relay.db,
// what it reports, and what the manifest hands back, member by member.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

// A distinct 64-hex hash for a label.
std::string Hash(const std::string& label) { return Sha256Hex(label); }

// Upper-cases each byte through unsigned char, since std::toupper on a negative char is undefined.
// The tests use it to build hashes that differ from a valid one only in case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One chunk-list entry; size is int64_t so that values such as INT64_MAX can be sent.
Json Chunk(const std::string& sha256, int64_t size) { return {{"sha256", sha256}, {"size", size}}; }

// Lists of changes and of chunk entries are std::vectors: a braced list of
// one Json would copy that element instead of making an array of it.
using List = std::vector<Json>;

// A live file change.
Json Live(const std::string& path, const std::string& sha256, const List& chunks,
          int64_t size = 100, int64_t mtime = 1) {
  // The chunk list goes through Json(List), so even a single chunk becomes a one-element array.
  return {{"path", path},
          {"sha256", sha256},
          {"size", size},
          {"mtime", mtime},
          {"chunks", Json(chunks)}};
}

// The change, carrying "base": the version it was made on.
Json WithBase(Json change, int64_t base) {
  change["base"] = base;
  return change;
}

// Wall-clock milliseconds since the epoch, the unit the manifest's serverTime is checked against.
int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The paths of a manifest reply's entries, in order.
std::vector<std::string> Paths(const HttpResponse& r) {
  std::vector<std::string> paths;
  // The reply is parsed into a local before ranging over its "files", so the loop reads a Json
  // that outlives it.
  Json reply = r.json();
  for (const Json& file : reply["files"]) paths.push_back(file["path"].get<std::string>());
  return paths;
}

// A path of `count` components of `size` bytes each.
std::string Components(int count, size_t size) {
  std::string path;
  // Components use the letters 'a', 'b', ... and are joined by single slashes. Components(4, 249)
  // is 4 × 249 + 3 = 999 bytes, so appending "x" makes a 1000-byte path and "xy" a 1001-byte one.
  for (int i = 0; i < count; ++i) path += (i ? "/" : "") + std::string(size, 'a' + i);
  return path;
}

// Each test runs against the server from ServerTest with the account "sync-owner" already
// registered from device "laptop". token_ is that session and user_ is the account id as text,
// which every row query binds so that only this account's rows are read.
class SyncTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // After a fatal failure in the base set-up, no registration is tried.
    if (HasFatalFailure()) return;
    token_ = Register(port(), "sync-owner", "laptop");
    user_ = db()->Scalar("SELECT id FROM users WHERE account='sync-owner'");
  }

  Json Push(const List& changes, const std::string& device = "laptop") {
    // The device name sent here is what the stored rows carry as origin.
    return PushAs(token_, changes, device);
  }
  Json PushAs(const std::string& token, const List& changes, const std::string& device) {
    return PostJson(port(), "/api/push.php", {{"device", device}, {"changes", Json(changes)}},
                    token);
  }
  HttpResponse PushBody(const std::string& body) {
    // Sends the body exactly as given, for bodies that are not a well-formed push.
    return Call(port(), "POST", "/api/push.php", body, token_);
  }
  HttpResponse Manifest(const std::string& query, const std::string& token = "") {
    // The query string is appended as is, leading "?" included; an empty token means this
    // fixture's own.
    return Call(port(), "GET", "/api/manifest.php" + query, "", token.empty() ? token_ : token);
  }
  std::string Upload(const std::string& bytes) {
    // The hash and size in the query are computed from the bytes, so the server gets a matching
    // upload; the reply body is returned as text for comparison with {"ok":true}.
    return Call(port(), "PUT",
                "/api/chunk.php?sha256=" + Sha256Hex(bytes) +
                    "&size=" + std::to_string(bytes.size()),
                bytes, token_)
        .body;
  }

  // size, mtime, sha256, deleted, origin, updated_at; nothing when absent.
  Database::Rows FileRow(const std::string& path) {
    // The tests index these columns by position, e.g. [3] for deleted and [5] for the stamp; an
    // empty result means no row.
    return db()->Query(
        "SELECT size,mtime,sha256,deleted,origin,updated_at FROM files "
        "WHERE user_id=? AND path=?",
        {user_, path});
  }
  // idx, sha256, size in file order.
  Database::Rows ChunkRows(const std::string& path) {
    // The subquery picks this account's file row, so a path with no row and a row with no chunks
    // both give an empty result.
    return db()->Query(
        "SELECT idx,sha256,size FROM file_chunks WHERE file_id="
        "(SELECT id FROM files WHERE user_id=? AND path=?) ORDER BY idx",
        {user_, path});
  }
  std::string FileCount() {
    return db()->Scalar("SELECT COUNT(*) FROM files WHERE user_id=?", {user_});
  }

  std::string token_;
  std::string user_;
};

// Push

TEST_F(SyncTest, PathsAreNormalisedThenCheckedByTheirRules) {
  // "é" takes two bytes, so 127 of them make a 254-byte component that is kept, and 128 make 256
  // bytes, over the 255-byte limit.
  const std::string e_acute = "\xc3\xa9";  // two bytes
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string sent;
    std::string stored;  // empty: skipped
  } cases[] = {
      {"\\docs\\a.txt", "docs/a.txt"},
      {"///lead.txt", "lead.txt"},
      {"\\/\\mixed.txt", "mixed.txt"},
      {"///", ""},
      {"\\\\", ""},
      {"", ""},
      {"//" + Components(4, 249) + "x", Components(4, 249) + "x"},
      {Components(4, 249) + "xy", ""},  // 1001 bytes
      {"/" + std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), ""},                   // a component over 255 bytes
      {repeat(e_acute, 127), repeat(e_acute, 127)},  // the limits count bytes
      {repeat(e_acute, 128), ""},
      {"report..v2.txt", "report..v2.txt"},  // names that merely hold dots
      {"dir/a..b/c", "dir/a..b/c"},
      {"/.../z", ".../z"},
      {"a/.b", "a/.b"},
      {"x/../y", ""},
      {"x\\..\\y", ""},
      {"..", ""},
      {"./a", ""},
      {"a/./b", ""},
      {"dir/", ""},
      {"a//b", ""},
      {"line\nfeed", ""},
      {"bell\x07", ""},
      {"C:/x.txt", "C:/x.txt"},
  };
  List changes;
  int accepted = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each change carries its case index as mtime, so the mtime column of a stored row tells which
    // sent path produced it.
    changes.push_back(Live(cases[i].sent, Hash("file"), {}, 10, static_cast<int64_t>(i)));
    if (!cases[i].stored.empty()) ++accepted;
  }
  Json reply = Push(changes);
  // Of the 26 cases, 11 are stored and 15 skipped. Leading separators are stripped before the
  // 1000-byte limit applies, so the 1002-byte "//..." case is stored as 1000 bytes.
  EXPECT_EQ(reply["accepted"], accepted);
  EXPECT_EQ(reply["skipped"], static_cast<int>(std::size(cases)) - accepted);
  EXPECT_EQ(FileCount(), std::to_string(accepted));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].stored.empty()) continue;
    Database::Rows row = FileRow(cases[i].stored);
    // Messages show only the first 40 bytes of the sent path, as some paths are about 1000 bytes
    // long.
    ASSERT_EQ(row.size(), 1u) << cases[i].sent.substr(0, 40);
    EXPECT_EQ(row[0][1], std::to_string(i)) << cases[i].sent.substr(0, 40);
  }
}

TEST_F(SyncTest, DeletionLeavesAnEmptyVersionWithoutChunkRows) {
  for (const char* path : {"d1", "d2", "d3"}) {
    Push({Live(path, Hash(path), {Chunk(Hash("c1"), 5), Chunk(Hash("c2"), 6)}, 11, 3)});
  }
  // The id is kept to show later that d1 turns live again in this same row.
  std::string d1_id = db()->Scalar("SELECT id FROM files WHERE path='d1'");
  // The deleted flag is given as 1, true and 2.7. d2 and d3 carry a hash, a size or chunks that
  // the deletion must not store, and a path never pushed can be deleted too.
  List deletions = {
      {{"path", "d1"}, {"deleted", 1}, {"mtime", 71}},
      {{"path", "d2"}, {"deleted", true}, {"mtime", 72}, {"sha256", "short"}},
      {{"path", "d3"},
       {"deleted", 2.7},
       {"mtime", 73},
       {"size", 999},
       {"sha256", Hash("d3")},
       {"chunks", {Chunk(Hash("never stored"), 9)}}},
      {{"path", "never-pushed"}, {"deleted", 1}, {"mtime", 74}},
  };
  Json reply = Push(deletions, "phone");
  EXPECT_EQ(reply["accepted"], 4);
  EXPECT_EQ(reply["skipped"], 0);
  EXPECT_EQ(reply["needChunks"], Json::array());
  const char* paths[] = {"d1", "d2", "d3", "never-pushed"};
  for (int i = 0; i < 4; ++i) {
    Database::Rows row = FileRow(paths[i]);
    ASSERT_EQ(row.size(), 1u) << paths[i];
    // Every deletion row reads size 0, the deletion's own mtime (71 to 74), an empty hash, deleted
    // 1 and origin phone. The stamp is compared with itself, as only the other columns are fixed.
    EXPECT_EQ(row[0],
              (std::vector<std::string>{"0", std::to_string(71 + i), "", "1", "phone", row[0][5]}))
        << paths[i];
    EXPECT_EQ(ChunkRows(paths[i]), Database::Rows{}) << paths[i];
  }
  // Not one chunk row is left in the whole table, d3's listed chunk included.
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM file_chunks"), "0");

  // A deleted path keeps its row, which a later push turns live again.
  Push({Live("d1", Hash("back"), {Chunk(Hash("c3"), 7)}, 7, 80)});
  EXPECT_EQ(db()->Scalar("SELECT id FROM files WHERE path='d1'"), d1_id);
  EXPECT_EQ(FileRow("d1")[0][3], "0");
  EXPECT_EQ(ChunkRows("d1"), (Database::Rows{{"0", Hash("c3"), "7"}}));
}

TEST_F(SyncTest, LiveFileNeedsALowerCaseHexHashAndASizeOfAtLeastZero) {
  struct Case {
    Json sha256;
    bool accepted;
    int64_t size = 4;
  } cases[] = {
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {nullptr, false},  // absent
      {123, false},      // not text: read as empty text
      {std::string(64, 'Z'), false},
      {std::string(64, '-'), false},
      {Upper(Hash("u")), false},
      {Hash("x"), true},
      {Hash("x"), true, 0},
      {Hash("x"), false, -1},
  };
  // Each case pushes one change under its own path. Only a 64-character lower-case hex hash with
  // size 0 or 4 is stored, and the stored hash is then read back.
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = "h" + std::to_string(i);
    Json change = {{"path", path}, {"size", cases[i].size}, {"chunks", Json::array()}};
    // A null case means the member is left out, not sent as null.
    if (!cases[i].sha256.is_null()) change["sha256"] = cases[i].sha256;
    Json reply = Push({change});
    EXPECT_EQ(reply["accepted"], cases[i].accepted ? 1 : 0) << cases[i].sha256;
    EXPECT_EQ(reply["skipped"], cases[i].accepted ? 0 : 1) << cases[i].sha256;
    Database::Rows row = FileRow(path);
    ASSERT_EQ(row.size(), cases[i].accepted ? 1u : 0u) << cases[i].sha256;
    if (cases[i].accepted) {
      EXPECT_EQ(row[0][2], cases[i].sha256.get<std::string>());
    }
  }
}

TEST_F(SyncTest, TwoChangesOfOnePathInOnePushAreBothAcceptedAndTheLaterStays) {
  Json first = Live("same.txt", Hash("v1"), {Chunk(Hash("a"), 10), Chunk(Hash("b"), 20)}, 30, 1);
  Json second = Live("same.txt", Hash("v2"), {Chunk(Hash("c"), 5)}, 5, 2);
  // Both changes count as accepted, and needChunks holds the chunks of both (a, b and c). Only the
  // second version stays: size 5, mtime 2 and one chunk row.
  Json reply = Push({first, second});
  EXPECT_EQ(reply["accepted"], 2);
  EXPECT_EQ(reply["skipped"], 0);
  EXPECT_EQ(reply["needChunks"], Json::array({Hash("a"), Hash("b"), Hash("c")}));
  Database::Rows row = FileRow("same.txt");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "5");
  EXPECT_EQ(row[0][1], "2");
  EXPECT_EQ(row[0][2], Hash("v2"));
  EXPECT_EQ(ChunkRows("same.txt"), (Database::Rows{{"0", Hash("c"), "5"}}));
}

// A version stamped ahead of the clock (a clock that ran fast, then was
// corrected) must not hold its path back: every later version of the
// account is stamped above it, so it is still replaced, and pulled after it.
TEST_F(SyncTest, VersionStampedAheadOfTheClockIsStillReplacedAndStampedAbove) {
  Push({Live("future.txt", Hash("v1"), {Chunk(Hash("a"), 10)}, 10, 1)});
  // Moves the stored stamp 100000000 ahead, far past any stamp the clock gives during the test.
  db()->Exec("UPDATE files SET updated_at=updated_at+100000000 WHERE path='future.txt'");
  int64_t future = std::stoll(FileRow("future.txt")[0][5]);

  Json reply = Push({Live("future.txt", Hash("v2"), {Chunk(Hash("b"), 20)}, 20, 2),
                     Live("other.txt", Hash("o"), {})},
                    "phone");
  EXPECT_EQ(reply["accepted"], 2);
  Database::Rows row = FileRow("future.txt");
  EXPECT_EQ(row[0][2], Hash("v2"));
  // Both rows of the phone's push get stamps above future, and the manifest from future returns
  // them in change order.
  EXPECT_GT(std::stoll(row[0][5]), future);
  EXPECT_GT(std::stoll(FileRow("other.txt")[0][5]), future);
  EXPECT_EQ(Paths(Manifest("?since=" + std::to_string(future))),
            (std::vector<std::string>{"future.txt", "other.txt"}));
}

// A version is written with its whole chunk list or not at all: a list cut
// short at an invalid entry would make another file than its hash names.
TEST_F(SyncTest, ChangeWithAnyInvalidChunkEntryIsSkippedWhole) {
  const std::string a = Hash("a"), b = Hash("b"), d = Hash("d");
  // The sizes are 0, below zero, one over the 8388608 accepted at the end, INT64_MAX, missing, or
  // given as text. The hashes are one short, one long, upper-case or not hex, or missing. The last
  // entry is not an object at all.
  const Json invalid_entries[] = {
      Chunk(Hash("x"), 0),
      Chunk(Hash("x"), -1),
      Chunk(Hash("x"), 8388609),
      Chunk(Hash("x"), INT64_MAX),
      {{"sha256", Hash("x")}},
      {{"sha256", Hash("x")}, {"size", "5"}},
      Chunk(Hash("x").substr(1), 5),
      Chunk(Hash("x") + "0", 5),
      Chunk(Upper(Hash("x")), 5),
      Chunk(std::string(64, 'g'), 5),
      {{"size", 5}},
      7,
  };
  Push({Live("old.bin", Hash("old"), {Chunk(a, 1), Chunk(b, 2)})});
  Database::Rows row = FileRow("old.bin"), chunks = ChunkRows("old.bin");
  for (const Json& invalid : invalid_entries) {
    SCOPED_TRACE(invalid.dump());
    // Each invalid entry is tried at the head of the list and between valid ones. Either way the
    // change is skipped, nothing is asked for, and old.bin keeps its row and chunk rows as they
    // were.
    for (const List& list : {List{invalid, Chunk(d, 4)}, List{Chunk(a, 1), invalid, Chunk(d, 4)}}) {
      Json reply = Push({Live("old.bin", Hash("new"), list, 77)});
      EXPECT_EQ(reply["accepted"], 0);
      EXPECT_EQ(reply["skipped"], 1);
      EXPECT_EQ(reply["needChunks"], Json::array());
      EXPECT_EQ(FileRow("old.bin"), row);
      EXPECT_EQ(ChunkRows("old.bin"), chunks);
    }
  }
  Json largest = Push({Live("big.bin", Hash("big"), {Chunk(d, 8388608)}, 8388608)});
  EXPECT_EQ(largest["accepted"], 1);
}

// Paths stored under the rules before these (a doubled slash, "./", a
// control byte) can still be cleared: their deletion is accepted, and only
// when they are stored.
TEST_F(SyncTest, DeletionOfAPathStoredUnderEarlierRulesIsAccepted) {
  for (const char* path : {"a//b", "a/./b", "bad\x01name"}) {
    SCOPED_TRACE(path);
    // The row is written straight into the table, past the path rules a push applies. A live push
    // to that path is still skipped, while its deletion is accepted.
    db()->Exec(
        "INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
        "VALUES(?,?,1,1,?,0,'old',1)",
        {user_, path, Hash("old")});
    Json live = Push({Live(path, Hash("new"), {})});
    EXPECT_EQ(live["skipped"], 1);
    Json deletion = Push({{{"path", path}, {"deleted", 1}}});
    EXPECT_EQ(deletion["accepted"], 1);
    EXPECT_EQ(FileRow(path)[0][3], "1");
  }
  // A deletion of a path the rules refuse, with no row holding it, is skipped and leaves no row.
  EXPECT_EQ(Push({{{"path", "never//stored"}, {"deleted", 1}}})["skipped"], 1);
  EXPECT_EQ(FileRow("never//stored").size(), 0u);
}

TEST_F(SyncTest, NeedChunksKeepsDuplicatesAndNeverListsAStoredChunk) {
  std::string stored_bytes = "stored chunk";
  std::string stored = Sha256Hex(stored_bytes);
  // Uploading this chunk first makes it stored, so no push may ask for it.
  ASSERT_EQ(Upload(stored_bytes), R"({"ok":true})");
  std::string missing = Hash("missing"), other = Hash("other");
  Json reply = Push({
      Live("one", Hash("one"), {Chunk(missing, 1), Chunk(stored, 12), Chunk(missing, 1)}),
      Live("two", Hash("two"), {Chunk(stored, 12), Chunk(missing, 1), Chunk(other, 3)}),
  });
  EXPECT_EQ(reply["accepted"], 2);
  // The missing hash is listed once per reference, twice from "one" and once from "two", in the
  // order the references appear; the uploaded chunk appears nowhere.
  EXPECT_EQ(reply["needChunks"], Json::array({missing, missing, missing, other}));
}

// A chunk whose file is lost under its row (a disk fault, an operator) is
// asked for again by the next push that references it, and its upload
// stores it again; a download that finds the row without its file answers
// 404 and forgets the row, so the next push asks for the chunk.
TEST_F(SyncTest, ChunkWhoseFileWasLostIsAskedForAgainAndStoredAgain) {
  const std::string bytes = "precious bytes";
  const std::string sha = Sha256Hex(bytes);
  // The chunk's file lives under chunks/ in the data directory, named by its hash with ".bin".
  const std::string file = dir_ / ("chunks/" + sha + ".bin");
  auto push = [&](const std::string& path) {
    return Push({Live(path, Sha256Hex(path), {Chunk(sha, static_cast<int64_t>(bytes.size()))})});
  };
  auto download = [&] { return Call(port(), "GET", "/api/chunk.php?sha256=" + sha, "", token_); };
  ASSERT_EQ(Upload(bytes), R"({"ok":true})");
  EXPECT_EQ(push("a")["needChunks"], Json::array());

  ASSERT_TRUE(std::filesystem::remove(file));
  // With the file removed, the next push asks for the chunk again, and the chunks table no longer
  // has its row.
  EXPECT_EQ(push("b")["needChunks"], Json({sha}));
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM chunks"), "0");
  ASSERT_EQ(Upload(bytes), R"({"ok":true})");
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_EQ(download().body, bytes);
  EXPECT_EQ(push("c")["needChunks"], Json::array());

  ASSERT_TRUE(std::filesystem::remove(file));
  // A download that finds the row but no file answers 404 and drops the row, as the count of 0
  // shows.
  EXPECT_EQ(download().status, 404);
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM chunks"), "0");
  EXPECT_EQ(push("d")["needChunks"], Json({sha}));
  ASSERT_EQ(Upload(bytes), R"({"ok":true})");

  // A file cut short is no chunk either.
  std::filesystem::resize_file(file, 3);
  // A file cut to 3 of the 14 bytes counts as absent: the push asks for the chunk, and a new
  // upload brings the table back to one row.
  EXPECT_EQ(push("e")["needChunks"], Json({sha}));
  ASSERT_EQ(Upload(bytes), R"({"ok":true})");
  EXPECT_EQ(download().body, bytes);
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM chunks"), "1");
}

TEST_F(SyncTest, EveryChangeWalkedIsCountedAcceptedOrSkipped) {
  // Each live change uses the hash of its path, no chunks, size 1 and the given mtime, so it is
  // valid unless its path is not.
  auto live = [](const std::string& path, int64_t mtime) {
    return Live(path, Hash(path), {}, 1, mtime).dump();
  };
  struct Case {
    std::string body;
    int accepted;
    int skipped;
  } cases[] = {
      {"", 0, 0},
      {"{", 0, 0},
      {"[]", 0, 0},
      {R"({"changes":null})", 0, 0},
      {R"({"changes":[]})", 0, 0},
      {R"({"changes":5})", 0, 1},
      {R"({"changes":"a.txt"})", 0, 1},
      {R"({"changes":[1,"x",null,[],true]})", 0, 5},
      {R"({"changes":[{"path":5,"sha256":")" + Hash("p") + R"("}]})", 0, 1},
      // A lone change object is a list too: its member values are walked.
      {R"({"changes":)" + live("single", 1) + "}", 0, 5},
      {R"({"changes":[)" + live("m1", 1) + R"(,{"path":"a..b"},{"path":"m2","sha256":"ab"},)" +
           Live("m3", Hash("m3"), {Chunk(Hash("c"), 0)}).dump() + "]}",
       1, 3},
      // An object is walked by its member values in key order, so "b" is
      // the later change of the path.
      {R"({"changes":{"b":)" + live("obj", 2) + R"(,"a":)" + live("obj", 1) +
           R"(,"c":{"path":"../x"}}})",
       2, 1},
  };
  // Bodies that do not parse or are not objects, and a changes member that is null or empty, count
  // nothing. A scalar changes member counts as one skipped change, and each array element counts
  // once. In the mixed list only m1 is stored: "a..b" has no hash, m2's hash is too short and m3
  // has a chunk of size 0. The lone object's five members (chunks, mtime, path, sha256, size) are
  // none of them changes.
  for (const Case& c : cases) {
    HttpResponse r = PushBody(c.body);
    // Every body, empty and unparsable ones included, gets 200 with ok true.
    EXPECT_EQ(r.status, 200) << c.body;
    Json reply = r.json();
    EXPECT_EQ(reply["ok"], true) << c.body;
    EXPECT_EQ(reply["accepted"], c.accepted) << c.body;
    EXPECT_EQ(reply["skipped"], c.skipped) << c.body;
  }
  // In the object case "a" (mtime 1) is walked before "b" (mtime 2), so the stored row has mtime
  // 2; the lone live change was never stored.
  EXPECT_EQ(FileRow("obj")[0][1], "2");
  EXPECT_EQ(FileRow("single").size(), 0u);
}

TEST_F(SyncTest, PushReplyMembersComeInNameOrder) {
  std::string need = Hash("need");
  List changes = {Live("r", Hash("r"), {Chunk(need, 3), Chunk(need, 3)}), {{"path", "///"}}};
  HttpResponse r = PushBody(Json{{"device", "laptop"}, {"changes", Json(changes)}}.dump());
  // The members come in name order, the chunk referenced twice is listed twice, and "///" counts
  // as skipped.
  EXPECT_EQ(r.body, R"({"accepted":1,"needChunks":[")" + need + R"(",")" + need +
                        R"("],"ok":true,"skipped":1})");
  // With "base" on any change: "conflicts" and "updatedAt" join in order.
  changes.push_back(WithBase(Live("b", Hash("b"), {}), 0));
  r = PushBody(Json{{"device", "laptop"}, {"changes", Json(changes)}}.dump());
  std::smatch m;
  // updatedAt has one entry per change in push order: r's stamp, 0 for the skipped "///", then b's
  // stamp.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(R"(\{"accepted":2,"conflicts":\[\],"needChunks":\[.*\],"ok":true,)"
                 R"("skipped":1,"updatedAt":\[(\d+),0,(\d+)\]\})")))
      << r.body;
}

// Conflict-safe pushes: "base" names the version a change was made on.

TEST_F(SyncTest, BaseDecidesBetweenWritingAndListingAConflict) {
  Push({Live("match.txt", Hash("m1"), {}), Live("stale.txt", Hash("s1"), {}),
        Live("exists.txt", Hash("e1"), {}), Live("gone.txt", Hash("g1"), {})});
  auto stamp = [&](const std::string& path) { return std::stoll(FileRow(path)[0][5]); };
  // These stamps are the bases a device that pushed the files would hold. The phone then replaces
  // stale.txt, so the laptop's base for it is out of date.
  int64_t match = stamp("match.txt"), stale = stamp("stale.txt"), gone = stamp("gone.txt");
  Push({Live("stale.txt", Hash("s2 from phone"), {})}, "phone");
  Database::Rows stale_row = FileRow("stale.txt"), exists_row = FileRow("exists.txt");

  std::string need = Hash("need");
  // match.txt's base equals its stamp, so it is written. stale.txt's base is old, and exists.txt
  // says 0 although a row exists. new.txt says 0 with no row, so it is written. "\\gone.txt" is
  // normalised to gone.txt and its base matches. plain.txt has no base and is written as usual.
  // fresh.txt names a base where no row exists.
  Json reply =
      Push({WithBase(Live("match.txt", Hash("m2"), {Chunk(need, 4)}), match),
            WithBase(Live("stale.txt", Hash("s2 from laptop"), {Chunk(need, 4)}), stale),
            WithBase(Live("exists.txt", Hash("e2"), {}), 0),
            WithBase(Live("new.txt", Hash("n1"), {}), 0),
            WithBase({{"path", "\\gone.txt"}, {"deleted", 1}}, gone),
            Live("plain.txt", Hash("p1"), {}), WithBase(Live("fresh.txt", Hash("f1"), {}), 12345)});
  EXPECT_EQ(reply["accepted"], 4);
  EXPECT_EQ(reply["skipped"], 3);
  // Conflicts are listed by path in change order and count as skipped, so 4 + 3 = 7. Only
  // match.txt's chunk is asked for, since stale.txt was not written.
  EXPECT_EQ(reply["conflicts"], Json({"stale.txt", "exists.txt", "fresh.txt"}));
  EXPECT_EQ(reply["needChunks"], Json({need}));
  std::vector<int64_t> written;
  for (const char* path : {"match.txt", "new.txt", "gone.txt", "plain.txt"}) {
    written.push_back(stamp(path));
  }
  // updatedAt holds the new stamp of each written change and 0 for each conflict, in change order.
  EXPECT_EQ(reply["updatedAt"], Json({written[0], 0, 0, written[1], written[2], written[3], 0}));
  EXPECT_EQ(FileRow("match.txt")[0][2], Hash("m2"));
  EXPECT_EQ(FileRow("gone.txt")[0][3], "1");
  // The versions the stale and the unseen-base changes would have replaced
  // stay exactly as they were, chunk lists included.
  EXPECT_EQ(FileRow("stale.txt"), stale_row);
  // stale.txt keeps the phone's empty chunk list, not the laptop's.
  EXPECT_EQ(ChunkRows("stale.txt"), Database::Rows{});
  EXPECT_EQ(FileRow("exists.txt"), exists_row);
  EXPECT_EQ(FileRow("fresh.txt").size(), 0u);

  // The stored version's own updatedAt is the base that works.
  Json again = Push({WithBase(Live("stale.txt", Hash("s3"), {}), std::stoll(stale_row[0][5]))});
  EXPECT_EQ(again["accepted"], 1);
  EXPECT_EQ(again["conflicts"], Json::array());
}

// A push sent again after its reply was lost (or after a crash mid-push)
// finds its own versions stored: the same content is no conflict.
TEST_F(SyncTest, ChangeWithTheStoredContentIsNoConflictWhateverItsBase) {
  Push({Live("doc.txt", Hash("v1"), {}, 10), Live("old.txt", Hash("o"), {})});
  int64_t v1 = std::stoll(FileRow("doc.txt")[0][5]);
  List changes = {WithBase(Live("doc.txt", Hash("v2"), {}, 20), v1),
                  WithBase({{"path", "old.txt"}, {"deleted", 1}}, 0)};
  Json first = Push(changes);
  EXPECT_EQ(first["accepted"], 1);
  // The first send writes doc.txt, but its deletion of old.txt with base 0 conflicts because
  // old.txt exists.
  EXPECT_EQ(first["conflicts"], Json({"old.txt"}));
  Push({{{"path", "old.txt"}, {"deleted", 1}}});
  // After old.txt is deleted by a plain push, the same changes are sent again. doc.txt's stored
  // version already has this change's content and old.txt is already deleted, so both are accepted
  // with no conflict, though v1 is no longer doc.txt's stamp.
  Json resent = Push(changes);
  EXPECT_EQ(resent["accepted"], 2);
  EXPECT_EQ(resent["conflicts"], Json::array());
  // Another size under the same hash is other content.
  Json other = Push({WithBase(Live("doc.txt", Hash("v2"), {}, 21), v1)});
  EXPECT_EQ(other["conflicts"], Json({"doc.txt"}));
}

TEST_F(SyncTest, BaseThatIsNotANumberSkipsTheChangeWithoutAConflict) {
  Push({Live("t.txt", Hash("t1"), {})});
  Database::Rows row = FileRow("t.txt");
  // Text, a boolean, null and an array are not numbers. The change is skipped rather than listed
  // as a conflict, and its updatedAt entry is 0.
  for (const Json& base : {Json("123"), Json(true), Json(nullptr), Json::array()}) {
    Json change = Live("t.txt", Hash("t2"), {});
    change["base"] = base;
    Json reply = Push({change});
    EXPECT_EQ(reply["skipped"], 1) << base;
    EXPECT_EQ(reply["conflicts"], Json::array()) << base;
    EXPECT_EQ(reply["updatedAt"], Json({0})) << base;
  }
  EXPECT_EQ(FileRow("t.txt"), row);
}

TEST_F(SyncTest, ConcurrentPushesOfOnePathNeverLeaveAMixedChunkList) {
  constexpr int Pushers = 6;
  constexpr int Rounds = 12;
  // Push t of a round names the file hash FileHash(round, t) and a chunk
  // list of its own length, so the stored row tells which push won.
  auto file_hash = [](int round, int t) {
    return Hash("file " + std::to_string(round) + " " + std::to_string(t));
  };
  auto chunk_list = [](int round, int t) {
    List chunks;
    // Push t sends 4 + 5t chunks of size 1000 + t, e.g. 29 chunks of 1005 bytes for t = 5, so no
    // two pushes of a round share a length.
    for (int i = 0; i < 4 + 5 * t; ++i) {
      chunks.push_back(Chunk(Hash("chunk " + std::to_string(round) + " " + std::to_string(t) + " " +
                                  std::to_string(i)),
                             1000 + t));
    }
    return chunks;
  };
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<Json> replies(Pushers);
    // The latch lets all six threads build their change first, then push at once.
    std::latch start(Pushers);
    std::vector<std::thread> threads;
    for (int t = 0; t < Pushers; ++t) {
      threads.emplace_back([&, t] {
        Json change = Live("race.bin", file_hash(round, t), chunk_list(round, t));
        start.arrive_and_wait();
        // Each thread writes only its own replies slot, and the slots are read only after join.
        replies[t] = Push({change}, "device-" + std::to_string(t));
      });
    }
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < Pushers; ++t) {
      // Whole or nothing: an accepted push reports its own list, a skipped
      // one reports nothing.
      if (replies[t]["accepted"] == 1) {
        std::vector<std::string> own;
        for (const Json& c : chunk_list(round, t)) own.push_back(c["sha256"].get<std::string>());
        // No chunk was uploaded, so an accepted push asks for its whole list in order.
        EXPECT_EQ(replies[t]["needChunks"], Json(own)) << t;
      } else {
        EXPECT_EQ(replies[t]["skipped"], 1) << t;
        EXPECT_EQ(replies[t]["needChunks"], Json::array()) << t;
      }
    }
    std::string stored = FileRow("race.bin")[0][2];
    int winner = -1;
    for (int t = 0; t < Pushers; ++t) {
      if (file_hash(round, t) == stored) winner = t;
    }
    // The winner is the push whose file hash is stored. Its chunk rows must be exactly its own
    // list, idx 0 upward, each of size 1000 + winner.
    ASSERT_NE(winner, -1) << "the stored version is from no push of this round";
    EXPECT_EQ(replies[winner]["accepted"], 1);
    Database::Rows expected;
    int idx = 0;
    for (const Json& c : chunk_list(round, winner)) {
      expected.push_back(
          {std::to_string(idx++), c["sha256"].get<std::string>(), std::to_string(1000 + winner)});
    }
    EXPECT_EQ(ChunkRows("race.bin"), expected) << "winner " << winner;
  }
}

// Manifest

TEST_F(SyncTest, ManifestSinceIsExclusiveAndReadLikeALeadingInteger) {
  Push({Live("p", Hash("p"), {})});
  std::string stamp = FileRow("p")[0][5];
  // since is exclusive: the row's own stamp returns nothing, and one below it returns the row.
  EXPECT_EQ(Paths(Manifest("?since=" + stamp)), std::vector<std::string>{});
  EXPECT_EQ(Paths(Manifest("?since=" + std::to_string(std::stoll(stamp) - 1))),
            std::vector<std::string>{"p"});

  // Fixed stamps to read the parsing by.
  Push({Live("old", Hash("old"), {}), Live("new", Hash("new"), {})});
  db()->Exec("UPDATE files SET updated_at=1000 WHERE path='old'");
  db()->Exec("UPDATE files SET updated_at=2000 WHERE path='new'");
  // Deleting p leaves only old (1000) and new (2000), so each case shows where its cursor falls
  // between them.
  db()->Exec("DELETE FROM files WHERE path='p'");
  using PathList = std::vector<std::string>;
  struct Case {
    std::string query;
    PathList paths;
  } cases[] = {
      {"", {"old", "new"}},
      {"?since=", {"old", "new"}},
      {"?since=-1", {"old", "new"}},
      {"?since=999", {"old", "new"}},
      {"?since=1000", {"new"}},
      {"?since=1999", {"new"}},
      {"?since=2000", {}},
      {"?since=12abc", {"old", "new"}},
      {"?since=1000abc", {"new"}},
      {"?since=+1000", {"new"}},
      {"?since=abc", {"old", "new"}},
      {"?other=1&since=1500&since=0", {"new"}},
      {"?since=-99999999999999999999999", {"old", "new"}},
      {"?since=99999999999999999999999", {}},
  };
  // A missing, empty or non-numeric since reads as a cursor below both stamps. A number is read up
  // to the first other character, and "+1000" reads as 1000. Of two since parameters the first
  // counts. Values beyond the 64-bit range act as a cursor below or above every stamp.
  for (const Case& c : cases) EXPECT_EQ(Paths(Manifest(c.query)), c.paths) << c.query;
}

TEST_F(SyncTest, ManifestEntriesHaveExactMembersTypesAndOrder) {
  Push({Live("dir/f.txt", Hash("f"), {Chunk(Hash("c0"), 5), Chunk(Hash("c1"), 7)}, 12,
             1700000000123)},
       "laptop");
  // A deletion with mtime -5 from another device gives the second entry.
  Push({{{"path", "gone"}, {"deleted", 1}, {"mtime", -5}}}, "phone");
  // Distinct stamps, so that the order of the two entries is fixed.
  db()->Exec("UPDATE files SET updated_at=1000 WHERE path='dir/f.txt'");
  db()->Exec("UPDATE files SET updated_at=2000 WHERE path='gone'");
  const std::string f_stamp = "1000", gone_stamp = "2000";
  // The wall clock read on both sides of the request bounds serverTime.
  int64_t before = WallMillis();
  HttpResponse r = Manifest("?since=0");
  int64_t after = WallMillis();
  // Entries hold their members in name order, chunks first. The deletion has an empty chunk list,
  // an empty hash and size 0, while mtime keeps both the 64-bit 1700000000123 and the negative -5.
  // ok and serverTime close the reply.
  std::string files = R"({"files":[{"chunks":[{"sha256":")" + Hash("c0") +
                      R"(","size":5},{"sha256":")" + Hash("c1") +
                      R"(","size":7}],"deleted":0,"mtime":1700000000123,"origin":"laptop",)"
                      R"("path":"dir/f.txt","sha256":")" +
                      Hash("f") + R"(","size":12,"updatedAt":)" + f_stamp +
                      R"(},{"chunks":[],"deleted":1,"mtime":-5,"origin":"phone","path":"gone",)"
                      R"("sha256":"","size":0,"updatedAt":)" +
                      gone_stamp + R"(}],"ok":true,"serverTime":)";
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.substr(0, files.size()), files);
  std::smatch tail;
  std::string rest = r.body.substr(files.size());
  // Only digits and the closing brace may follow, so serverTime is the last member.
  ASSERT_TRUE(std::regex_match(rest, tail, std::regex(R"((\d+)\})"))) << rest;
  int64_t server_time = std::stoll(tail[1]);
  EXPECT_GE(server_time, before);
  EXPECT_LE(server_time, after);
}

// Cells edited by hand are read like leading integers, as every cell is;
// only the canonical text SQLite writes for an integer passes as it stands.
TEST_F(SyncTest, ManifestReadsHandEditedNumberCellsLikeLeadingIntegers) {
  Push({Live("odd", Hash("odd"), {Chunk(Hash("a"), 5), Chunk(Hash("b"), 6)})});
  // The cells now hold text, a real and a number past the int32 range, which the manifest must
  // read as 12, 1 and the clamped value.
  db()->Exec("UPDATE files SET size='12abc', mtime=1.5, deleted=3000000000 WHERE path='odd'");
  db()->Exec("UPDATE file_chunks SET size='0042z' WHERE idx=0");
  db()->Exec("UPDATE file_chunks SET size='-0x' WHERE idx=1");
  Json entry = Json::parse(Manifest("?since=0").body)["files"][0];
  EXPECT_EQ(entry["size"], 12);
  EXPECT_EQ(entry["mtime"], 1);
  EXPECT_EQ(entry["deleted"], 2147483647);  // an int32 member, clamped
  EXPECT_EQ(entry["chunks"][0]["size"], 42);
  EXPECT_EQ(entry["chunks"][1]["size"], 0);
  // "-0x" reads as 0 and is written as 0, so "-0" appears nowhere in the body.
  EXPECT_EQ(Manifest("?since=0").body.find("-0"), std::string::npos);
}

TEST_F(SyncTest, ManifestShowsEveryDevicesPushesIncludingTheAskersOwn) {
  Json login =
      PostJson(port(), "/api/login.php",
               {{"account", "sync-owner"}, {"password", "secret-password"}, {"device", "phone"}});
  ASSERT_EQ(login["ok"], true);
  std::string phone = login["token"].get<std::string>();
  Push({Live("from-laptop", Hash("l"), {})}, "laptop");
  PushAs(phone, {Live("from-phone", Hash("p"), {})}, "phone");

  for (const std::string& token : {token_, phone}) {
    std::map<std::string, std::string> origins;
    Json files = Manifest("?since=0", token).json()["files"];
    for (const Json& file : files) {
      origins[file["path"].get<std::string>()] = file["origin"].get<std::string>();
    }
    // Each device's manifest shows both files with their own origins; the asker's own pushes are
    // not left out.
    EXPECT_EQ(origins, (std::map<std::string, std::string>{{"from-laptop", "laptop"},
                                                           {"from-phone", "phone"}}));
  }
}

TEST_F(SyncTest, EveryRowOfAPushHasAStampOfItsOwnInChangeOrder) {
  List changes;
  for (int i = 0; i < 300; ++i) changes.push_back(Live("p" + std::to_string(i), Hash("x"), {}));
  // 300 changes plus p0 again make 301 accepted over 300 rows.
  changes.push_back(Live("p0", Hash("again"), {}));  // written twice: the later stays
  ASSERT_EQ(Push(changes)["accepted"], 301);
  Database::Rows rows = db()->Query("SELECT path,updated_at FROM files ORDER BY updated_at");
  ASSERT_EQ(rows.size(), 300u);
  // The 300 stamps are distinct, and ordered by stamp p1 to p299 come in change order with p0
  // last, its row restamped by the 301st change.
  EXPECT_EQ(db()->Scalar("SELECT COUNT(DISTINCT updated_at) FROM files"), "300");
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i][0], "p" + std::to_string(i + 1));
  EXPECT_EQ(rows.back()[0], "p0");
}

TEST_F(SyncTest, ManifestReadDuringPushesShowsEachEntryAsOneVersion) {
  constexpr int PathCount = 500;
  constexpr int Rewrites = 20;
  // Version v of path p has its own file hash and its own chunk list, of a
  // length that changes from version to version.
  std::map<std::string, Json> chunks_of_file;
  // Version v of path p has v % 3 + 1 chunks, so list lengths cycle through 1, 2 and 3. Every file
  // hash is recorded with its list before the pusher starts, so the map is only read while both
  // threads run.
  auto version = [&](int p, int v) {
    std::string tag = std::to_string(p) + " " + std::to_string(v);
    List chunks;
    for (int i = 0; i <= v % 3; ++i) {
      chunks.push_back(Chunk(Hash(tag + " " + std::to_string(i)), 1 + i));
    }
    chunks_of_file[Hash("file " + tag)] = Json(chunks);
    return Live("p" + std::to_string(p), Hash("file " + tag), chunks);
  };
  List all;
  for (int p = 0; p < PathCount; ++p) all.push_back(version(p, 0));
  ASSERT_EQ(Push(all)["accepted"], PathCount);
  // Later versions of every tenth path, rewritten while manifests are read.
  std::vector<List> rewrites(Rewrites);
  for (int v = 1; v <= Rewrites; ++v) {
    for (int p = 0; p < PathCount; p += 10) rewrites[v - 1].push_back(version(p, v));
  }

  std::atomic<bool> done{false};
  std::thread pusher([&] {
    // 20 pushes of 50 paths each, every tenth of the 500.
    for (const List& push : rewrites) EXPECT_EQ(Push(push)["accepted"], PathCount / 10);
    done = true;
  });
  int reads = 0;
  int mixed = 0;
  // Reading stops when the pusher ends or after 200 manifests, whichever comes first.
  while (!done && reads < 200) {
    Json files = Manifest("?since=0").json()["files"];
    // Rewrites replace rows, so every read holds all 500 paths.
    EXPECT_EQ(files.size(), size_t{PathCount});
    for (const Json& file : files) {
      // An entry is counted as mixed when its chunk list is not the one recorded for its own file
      // hash.
      if (file["chunks"] != chunks_of_file.at(file["sha256"].get<std::string>())) ++mixed;
    }
    ++reads;
  }
  pusher.join();
  EXPECT_EQ(mixed, 0) << "entries whose chunk list belongs to another version, in " << reads
                      << " reads";
}

TEST_F(SyncTest, UserWithoutRowsGetsAnEmptyList) {
  HttpResponse r = Manifest("?since=0");
  EXPECT_EQ(r.status, 200);
  // A new account's manifest has an empty files array, followed by ok and serverTime.
  EXPECT_TRUE(
      std::regex_match(r.body, std::regex(R"(\{"files":\[\],"ok":true,"serverTime":\d+\})")))
      << r.body;
}

TEST_F(SyncTest, ManifestNeverShowsAnotherAccountsFiles) {
  std::string other = Register(port(), "other-owner", "desk");
  Push({Live("shared/name.txt", Hash("mine"), {Chunk(Hash("m"), 1)})});
  PushAs(other,
         {Live("shared/name.txt", Hash("theirs"), {Chunk(Hash("t"), 2)}),
          Live("theirs-only", Hash("x"), {})},
         "desk");

  // Each account sees only its own version of the shared path name, and the other account's extra
  // path stays with that account.
  Json mine = Manifest("?since=0").json()["files"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["sha256"], Hash("mine"));
  EXPECT_EQ(mine[0]["chunks"], Json::array({Chunk(Hash("m"), 1)}));
  Json theirs = Manifest("?since=0", other).json()["files"];
  ASSERT_EQ(theirs.size(), 2u);
  for (const Json& file : theirs) EXPECT_EQ(file["origin"], "desk");
  // An unknown 64-character token gets 401 rather than an empty list.
  EXPECT_EQ(Manifest("?since=0", std::string(64, '0')).status, 401);
}

}  // namespace
}  // namespace kelvra::test
