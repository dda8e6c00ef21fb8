// kelvra-admin against a data directory while its server runs: garbage
// collection by grace period and beside pushes and uploads, verify and
// repair, a backup taken under load that serves every file as it was,
// passwords, quotas, and the tool's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

const std::string OkReply = R"({"ok":true})";

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A live file of the given chunks, as a push change.
Json Change(const std::string& path, const std::vector<std::string>& chunks) {
  Json list = Json::array();
  std::string all;
  for (const std::string& c : chunks) {
    list.push_back({{"sha256", Sha256Hex(c)}, {"size", c.size()}});
    all += c;
  }
  return {{"path", path},
          {"size", all.size()},
          {"mtime", 1700000000},
          {"sha256", Sha256Hex(all)},
          {"chunks", list}};
}

Json Deletion(const std::string& path) { return {{"path", path}, {"deleted", 1}}; }

std::string UploadTo(int port, const std::string& token, const std::string& bytes) {
  return Call(port, "PUT",
              "/api/chunk.php?sha256=" + Sha256Hex(bytes) + "&size=" + std::to_string(bytes.size()),
              bytes, token)
      .body;
}

// Every live file of the account behind `token`, rebuilt from the manifest
// and downloads, by path; a file that cannot be rebuilt maps to "?".
std::map<std::string, std::string> Rebuild(int port, const std::string& token) {
  std::map<std::string, std::string> files;
  Json manifest = Call(port, "GET", "/api/manifest.php?since=0", "", token).json();
  for (const Json& file : manifest["files"]) {
    if (file["deleted"] != 0) continue;
    std::string bytes;
    for (const Json& chunk : file["chunks"]) {
      bytes += Call(port, "GET", "/api/chunk.php?sha256=" + chunk["sha256"].get<std::string>(), "",
                    token)
                   .body;
    }
    files[file["path"]] = Sha256Hex(bytes) == file["sha256"] ? bytes : "?";
  }
  return files;
}

// The tab-separated fields of each line of a command's output.
std::vector<std::vector<std::string>> Records(const std::string& out) {
  std::vector<std::vector<std::string>> records;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::vector<std::string> fields;
    size_t field = start;
    for (size_t tab; (tab = out.find('\t', field)) < end; field = tab + 1) {
      fields.push_back(out.substr(field, tab - field));
    }
    fields.push_back(out.substr(field, end - field));
    records.push_back(std::move(fields));
    start = end + 1;
  }
  return records;
}

class AdminTest : public ServerTest {
 protected:
  ProgramResult Admin(const std::vector<std::string>& args, const std::string& input = "") {
    return AdminOn(dir_.path(), args, input);
  }
  static ProgramResult AdminOn(const std::string& data_dir, const std::vector<std::string>& args,
                               const std::string& input = "") {
    std::vector<std::string> argv{AdminBinary(), data_dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
  }
  // Pushes `changes` and uploads every chunk the server asks for.
  Json PushAndUpload(const std::string& token, const std::vector<Json>& changes,
                     const std::map<std::string, std::string>& chunks_by_hash) {
    Json reply = PostJson(port(), "/api/push.php",
                          {{"device", "laptop"}, {"changes", Json(changes)}}, token);
    for (const Json& need : reply.value("needChunks", Json::array())) {
      EXPECT_EQ(UploadTo(port(), token, chunks_by_hash.at(need.get<std::string>())), OkReply);
    }
    return reply;
  }
  bool Stored(const std::string& bytes) {
    return db()->Scalar("SELECT COUNT(*) FROM chunks WHERE sha256=?", {Sha256Hex(bytes)}) == "1" &&
           PathExists(ChunkFile(bytes));
  }
  std::string ChunkFile(const std::string& bytes) {
    return dir_ / ("chunks/" + Sha256Hex(bytes) + ".bin");
  }
};

std::map<std::string, std::string> ByHash(const std::vector<std::string>& chunks) {
  std::map<std::string, std::string> map;
  for (const std::string& c : chunks) map[Sha256Hex(c)] = c;
  return map;
}

// Lets every chunk GC has noted as unreferenced look as if it had been so
// for two hours.
void AgeOrphanNotes(Database* db) { db->Exec("UPDATE chunk_orphans SET since=since-7200000"); }

TEST_F(AdminTest, GcRemovesOnlyChunksUnreferencedForTheGracePeriod) {
  std::string token = Register(port(), "gc-owner", "laptop");
  std::string a = RandomBytes(3000, 1), b = RandomBytes(4000, 2), c = RandomBytes(5000, 3);
  std::string stray = RandomBytes(6000, 4), again = RandomBytes(7000, 5);
  auto chunks = ByHash({a, b, c, stray, again});
  PushAndUpload(token, {Change("doc", {a, b})}, chunks);
  PushAndUpload(token, {Change("doc", {b, c})}, chunks);  // overwritten: a is garbage
  EXPECT_EQ(UploadTo(port(), token, stray), OkReply);     // uploaded, never referenced
  PushAndUpload(token, {Change("later", {again})}, chunks);
  PushAndUpload(token, {Deletion("later")}, chunks);  // again: unreferenced now

  // First look: three found, none old enough.
  ProgramResult first = Admin({"gc", "--grace", "1"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "gc\tremoved=0\tbytes=0\twaiting=3\n");
  // Referenced again before its grace ended: its note goes.
  PushAndUpload(token, {Change("later", {again})}, chunks);
  AgeOrphanNotes(db().get());

  ProgramResult dry = Admin({"gc", "--dry-run", "--grace", "1"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  std::set<std::vector<std::string>> expected = {
      {"would-remove", Sha256Hex(a), "3000"},
      {"would-remove", Sha256Hex(stray), "6000"},
      {"gc", "would-remove=2", "bytes=9000", "waiting=0"}};
  auto records = Records(dry.out);
  EXPECT_EQ(std::set<std::vector<std::string>>(records.begin(), records.end()), expected);
  EXPECT_TRUE(Stored(a) && Stored(stray));

  ProgramResult gc = Admin({"gc", "--grace", "1"});
  EXPECT_EQ(gc.exit_code, 0) << gc.err;
  EXPECT_EQ(gc.out.substr(gc.out.rfind("gc\t")), "gc\tremoved=2\tbytes=9000\twaiting=0\n");
  EXPECT_FALSE(PathExists(ChunkFile(a)));
  EXPECT_FALSE(PathExists(ChunkFile(stray)));
  for (const std::string* kept : {&b, &c, &again}) EXPECT_TRUE(Stored(*kept));
  EXPECT_EQ(Call(port(), "GET", "/api/status.php").json()["chunks"], 3);
  std::map<std::string, std::string> rebuilt = Rebuild(port(), token);
  EXPECT_TRUE(rebuilt["doc"] == b + c);
  EXPECT_TRUE(rebuilt["later"] == again);

  // A removed chunk is asked for again by the push that needs it.
  Json reply = PushAndUpload(token, {Change("old", {a})}, chunks);
  EXPECT_EQ(reply["needChunks"], Json::array({Sha256Hex(a)}));
  EXPECT_TRUE(Rebuild(port(), token)["old"] == a);
  EXPECT_EQ(Admin({"verify"}).exit_code, 0);
}

// Devices push and upload, each file drawing a chunk from a small pool
// they share and deleted again the next round, so that pool chunks keep
// losing and regaining references; another uploads chunks no file
// references, so that each GC run has much to remove; and GC runs without
// grace again and again. Right after each push (and the uploads it asked
// for) the file's chunks must download, and at the end every chunk a live
// file references is whole and no row is without its file.
TEST_F(AdminTest, GcBesidePushesAndUploadsLosesNoReferencedChunk) {
  constexpr int Writers = 3;
  constexpr int Rounds = 81;  // the last one leaves each file live
  constexpr int MinGcRuns = 5;
  constexpr int MaxGcRuns = 200;
  std::vector<std::string> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(RandomBytes(2000 + i, 100 + i));
  std::vector<std::string> tokens;
  for (int w = 0; w < Writers; ++w) {
    tokens.push_back(Register(port(), "gc-writer-" + std::to_string(w), "laptop"));
  }
  std::atomic<int> failures{0};
  std::atomic<int> lost{0};
  std::atomic<bool> writing{true};
  std::atomic<int> finished{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < Writers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 random(w);
      for (int round = 0; round < Rounds; ++round) {
        if (round % 2 == 1) {
          Json gone = PushAndUpload(tokens[w], {Deletion("f")}, {});
          if (gone["accepted"] != 1) ++failures;
          continue;
        }
        std::vector<std::string> chunks{pool[random() % pool.size()],
                                        RandomBytes(1000 + random() % 3000, random())};
        Json reply = PushAndUpload(tokens[w], {Change("f", chunks)}, ByHash(chunks));
        if (reply["accepted"] != 1) ++failures;
        for (const std::string& chunk : chunks) {
          HttpResponse back =
              Call(port(), "GET", "/api/chunk.php?sha256=" + Sha256Hex(chunk), "", tokens[w]);
          if (back.body != chunk) ++lost;
        }
      }
      ++finished;
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 random(99);
    while (writing) {
      // Many chunks for each GC run to remove, so that its runs are long.
      if (UploadTo(port(), tokens[0], RandomBytes(200 + random() % 500, random())) != OkReply) {
        ++failures;
      }
    }
  });
  // GC runs again and again for as long as the devices write.
  int gc_removed = 0;
  for (int run = 0; run < MaxGcRuns && (run < MinGcRuns || finished < Writers); ++run) {
    ProgramResult gc = Admin({"gc", "--grace", "0"});
    EXPECT_EQ(gc.exit_code, 0) << gc.err;
    gc_removed += static_cast<int>(Records(gc.out).size()) - 1;
  }
  for (int w = 0; w < Writers; ++w) threads[w].join();
  writing = false;
  threads.back().join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(lost, 0) << "chunks of live files went missing";
  EXPECT_GT(gc_removed, 0) << "GC never found anything to remove";

  std::unique_ptr<Database> database = db();
  Database::Rows referenced = database->Query(
      "SELECT DISTINCT fc.sha256, c.size FROM files f JOIN file_chunks fc ON fc.file_id=f.id "
      "LEFT JOIN chunks c ON c.sha256=fc.sha256 WHERE f.deleted=0");
  ASSERT_FALSE(referenced.empty());
  for (const auto& row : referenced) {
    std::string file = ReadFile(dir_ / ("chunks/" + row[0] + ".bin"));
    EXPECT_FALSE(row[1].empty()) << "no row for referenced chunk " << row[0];
    EXPECT_EQ(Sha256Hex(file), row[0]) << "referenced chunk file missing or damaged";
  }
  for (const auto& row : database->Query("SELECT sha256 FROM chunks")) {
    EXPECT_TRUE(PathExists(dir_ / ("chunks/" + row[0] + ".bin"))) << "row without file " << row[0];
  }
  for (const std::string& token : tokens) {
    for (const auto& [path, bytes] : Rebuild(port(), token)) EXPECT_NE(bytes, "?") << path;
  }
  ProgramResult verify = Admin({"verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

TEST_F(AdminTest, VerifyFindsBrokenChunksAndRepairMakesThemAskedForAgain) {
  std::string token = Register(port(), "verify-owner", "laptop");
  std::vector<std::string> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(RandomBytes(10000 + i, 10 + i));
  auto by_hash = ByHash(chunks);
  Json file = Change("photo", chunks);
  PushAndUpload(token, {file}, by_hash);
  ProgramResult clean = Admin({"verify"});
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_EQ(clean.out, "verify\tchecked=4\tproblems=0\tremaining=0\n");

  std::string flipped = ReadFile(ChunkFile(chunks[0]));
  flipped[5000] ^= 1;
  WriteFile(ChunkFile(chunks[0]), flipped);
  fs::resize_file(ChunkFile(chunks[1]), 5000);
  fs::remove(ChunkFile(chunks[2]));
  std::string unrecorded = RandomBytes(321, 77);
  WriteFile(ChunkFile(unrecorded), unrecorded);
  WriteFile(dir_ / "chunks/0123.tmp", "left by an upload that died");

  std::set<std::vector<std::string>> found = {{"wrong-content", Sha256Hex(chunks[0]), "found"},
                                              {"wrong-size", Sha256Hex(chunks[1]), "found"},
                                              {"row-without-file", Sha256Hex(chunks[2]), "found"},
                                              {"file-without-row", Sha256Hex(unrecorded), "found"},
                                              {"temp-file", "0123.tmp", "found"},
                                              {"verify", "checked=3", "problems=5", "remaining=5"}};
  ProgramResult verify = Admin({"verify"});
  EXPECT_EQ(verify.exit_code, 1);
  auto records = Records(verify.out);
  EXPECT_EQ(std::set<std::vector<std::string>>(records.begin(), records.end()), found)
      << verify.out;

  ProgramResult repair = Admin({"verify", "--repair"});
  EXPECT_EQ(repair.exit_code, 0) << repair.out << repair.err;
  EXPECT_EQ(Records(repair.out).back(),
            (std::vector<std::string>{"verify", "checked=3", "problems=5", "remaining=0"}));
  EXPECT_EQ(Admin({"verify"}).out, "verify\tchecked=1\tproblems=0\tremaining=0\n");
  EXPECT_FALSE(PathExists(dir_ / "chunks/0123.tmp"));

  // The next push asks for exactly the chunks repair removed, and then the
  // file comes back whole.
  Json reply = PushAndUpload(token, {file}, by_hash);
  EXPECT_EQ(reply["needChunks"],
            Json::array({Sha256Hex(chunks[0]), Sha256Hex(chunks[1]), Sha256Hex(chunks[2])}));
  EXPECT_TRUE(Rebuild(port(), token)["photo"] == chunks[0] + chunks[1] + chunks[2] + chunks[3]);
}

// Devices upload their chunks and then push (so every file row's chunks are
// stored at every moment), overwrite and delete, while a backup is taken.
// A server started on the backup serves every live file it lists byte for
// byte, and the backup holds nothing broken.
TEST_F(AdminTest, BackupTakenUnderLoadServesEveryFileAsItWas) {
  constexpr int Devices = 3;
  constexpr int Rounds = 60;
  std::vector<std::string> tokens;
  for (int d = 0; d < Devices; ++d) {
    tokens.push_back(Register(port(), "backup-owner-" + std::to_string(d), "laptop"));
  }
  std::atomic<int> progress{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < Devices; ++d) {
    devices.emplace_back([&, d] {
      std::mt19937_64 random(d + 1000);
      for (int round = 0; round < Rounds; ++round, ++progress) {
        std::string path = "dir/f" + std::to_string(random() % 8);
        Json change = Deletion(path);
        if (random() % 6 != 0) {
          std::vector<std::string> chunks;
          for (uint64_t n = 1 + random() % 3; n > 0; --n) {
            chunks.push_back(RandomBytes(1 + random() % 40000, random()));
            if (UploadTo(port(), tokens[d], chunks.back()) != OkReply) ++failures;
          }
          change = Change(path, chunks);
        }
        Json reply =
            PostJson(port(), "/api/push.php",
                     {{"device", "laptop"}, {"changes", Json::array({change})}}, tokens[d]);
        if (reply["accepted"] != 1 || !reply["needChunks"].empty()) ++failures;
      }
    });
  }
  while (progress < Devices * Rounds / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TempDir backups;
  std::string dest = backups / "copy";
  ProgramResult backup = Admin({"backup", dest});
  int progress_at_backup = progress;
  for (std::thread& t : devices) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_LT(progress_at_backup, Devices * Rounds) << "the load ended before the backup did";
  auto summary = Records(backup.out).back();
  ASSERT_EQ(summary.size(), 6u) << backup.out;
  EXPECT_EQ(summary[4], "copied=0");  // one file system: hard links
  EXPECT_EQ(summary[5], "missing=0");

  ProgramResult verify = AdminOn(dest, {"verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
  ServerProcess restored;
  ASSERT_TRUE(restored.Start(dest));
  size_t files = 0;
  for (int d = 0; d < Devices; ++d) {
    Json login = PostJson(restored.port(), "/api/login.php",
                          {{"account", "backup-owner-" + std::to_string(d)},
                           {"password", "secret-password"},
                           {"device", "restorer"}});
    ASSERT_EQ(login["ok"], true);
    for (const auto& [path, bytes] : Rebuild(restored.port(), login["token"])) {
      EXPECT_NE(bytes, "?") << path;
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(restored.Stop(), std::optional<int>(0));
  // A chunk of the backup is the live store's file, linked.
  for (const auto& entry : fs::directory_iterator(fs::path(dest) / "chunks")) {
    EXPECT_GE(fs::hard_link_count(entry.path()), 2u);
    break;
  }
}

TEST_F(AdminTest, PasswdEndsEveryTokenOfTheAccountAndOnlyOfIt) {
  std::string laptop = Register(port(), "alice", "laptop");
  Json login =
      PostJson(port(), "/api/login.php",
               {{"account", "alice"}, {"password", "secret-password"}, {"device", "phone"}});
  std::string phone = login["token"];
  std::string bob = Register(port(), "bob", "desk");
  auto heartbeat = [&](const std::string& token) {
    return Call(port(), "POST", "/api/heartbeat.php", R"({"device":"x"})", token).status;
  };

  ProgramResult passwd = Admin({"passwd", "alice"}, "new-secret\n");
  EXPECT_EQ(passwd.exit_code, 0) << passwd.err;
  EXPECT_EQ(passwd.out, "passwd\talice\tsessions_ended=2\n");
  EXPECT_EQ(heartbeat(laptop), 401);
  EXPECT_EQ(heartbeat(phone), 401);
  EXPECT_EQ(heartbeat(bob), 200);
  auto log_in = [&](const std::string& password) {
    return PostJson(port(), "/api/login.php",
                    {{"account", "alice"}, {"password", password}, {"device", "laptop"}})["ok"];
  };
  EXPECT_EQ(log_in("secret-password"), false);
  EXPECT_EQ(log_in("new-secret"), true);

  EXPECT_EQ(Admin({"passwd", "nobody-here"}, "whatever-pw\n").exit_code, 1);
  EXPECT_EQ(Admin({"passwd", "alice"}, "short\n").exit_code, 1);
  EXPECT_EQ(Admin({"passwd", "alice"}, "").exit_code, 1);
  EXPECT_EQ(log_in("new-secret"), true);

  db()->Exec("UPDATE sessions SET expires=1 WHERE token=?", {bob});
  ProgramResult purge = Admin({"sessions", "purge"});
  EXPECT_EQ(purge.exit_code, 0);
  EXPECT_EQ(purge.out, "sessions\tpurged=1\n");
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM sessions WHERE token=?", {bob}), "0");
}

TEST_F(AdminTest, QuotaRefusesAPushPastItWholeAndAcceptsOnesWithinIt) {
  std::string token = Register(port(), "quota-owner", "laptop");
  std::string six = RandomBytes(6000, 1), four = RandomBytes(4000, 2), five = RandomBytes(5000, 3);
  auto chunks = ByHash({six, four, five});
  ASSERT_EQ(Admin({"quota", "quota-owner", "10000"}).exit_code, 0);
  auto push = [&](const std::vector<Json>& changes) {
    return PostJson(port(), "/api/push.php", {{"device", "laptop"}, {"changes", Json(changes)}},
                    token);
  };

  EXPECT_EQ(PushAndUpload(token, {Change("a", {six})}, chunks)["accepted"], 1);
  // One new chunk too many, with a change that would fit beside it: none kept.
  EXPECT_EQ(push({Change("b", {six}), Change("c", {five})}).dump(),
            R"({"err":"quota_exceeded","ok":false})");
  EXPECT_EQ(Rebuild(port(), token).size(), 1u);
  // A chunk counts once, however many files reference it; exactly full fits.
  EXPECT_EQ(PushAndUpload(token, {Change("b", {six}), Change("c", {four})}, chunks)["accepted"], 2);

  ProgramResult accounts = Admin({"accounts"});
  EXPECT_EQ(accounts.exit_code, 0);
  auto records = Records(accounts.out);
  ASSERT_EQ(records.size(), 2u) << accounts.out;
  EXPECT_EQ(records[0], (std::vector<std::string>{"account", "quota-owner", "live_files=3",
                                                  "bytes=10000", "quota=10000"}));
  EXPECT_EQ(records[1][0] + records[1][1] + records[1][2], "devicequota-ownerlaptop");

  // Below the quota after it was lowered: freeing space is still accepted.
  ASSERT_EQ(Admin({"quota", "quota-owner", "1000"}).exit_code, 0);
  EXPECT_EQ(push({Deletion("c")})["accepted"], 1);
  EXPECT_EQ(push({Change("d", {five})})["err"], "quota_exceeded");
  ASSERT_EQ(Admin({"quota", "quota-owner", "none"}).exit_code, 0);
  EXPECT_EQ(push({Change("d", {five})})["accepted"], 1);
}

TEST_F(AdminTest, UsageHelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_out;  // text the output must hold
  } cases[] = {
      {{}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"gc", "--grace", "soon"}, 2, ""},
      {{"quota", "someone", "-5"}, 2, ""},
      {{"verify", "--fix"}, 2, ""},
      {{"gc", "--help"}, 0, "usage: kelvra-admin DATADIR gc"},
      {{"backup", "--help"}, 0, "not against the disk failing"},
      {{"quota", "nobody-here", "5"}, 1, ""},
  };
  for (const Case& c : cases) {
    ProgramResult r = Admin(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
  }
  EXPECT_EQ(RunProgram({AdminBinary(), "--help"}).exit_code, 0);
  TempDir empty;
  ProgramResult none = AdminOn(empty.path(), {"accounts"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_FALSE(PathExists(empty / "relay.db")) << "made a database where there was none";
  ProgramResult exists = Admin({"backup", dir_.path()});
  EXPECT_EQ(exists.exit_code, 1);
}

// A root-owned relay.db-wal would lock the service (running as its own
// user) out of its database, so the tool runs as the owner or not at all.
TEST_F(AdminTest, RefusesADataDirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  constexpr uid_t Nobody = 65534;
  ASSERT_EQ(chown((dir_ / "relay.db").c_str(), Nobody, Nobody), 0);
  ProgramResult r = Admin({"accounts"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("run this as that user"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(chown((dir_ / "relay.db").c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace kelvra::test
