// Lossless paging: a device that walks the manifest from since=0, going on
// from the last entry's updatedAt (or from serverTime after an empty reply),
// receives the latest version of every path, whatever the pushes before and
// during its walk, from however many devices and server processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "harness.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t PageLimit = 5000;

// A client that pulls exactly as the README tells client authors to.
class Walker {
 public:
  // Pulls pages until an empty one. Checks every page on the way: at most
  // PageLimit entries, stamps strictly increasing past the cursor.
  void Walk(int port, const std::string& token) {
    for (;;) {
      HttpResponse r =
          Call(port, "GET", "/api/manifest.php?since=" + std::to_string(cursor_), "", token);
      ASSERT_EQ(r.status, 200);
      Json page = r.json();
      const Json& files = page["files"];
      ASSERT_LE(files.size(), PageLimit);
      if (files.empty()) {
        cursor_ = page["serverTime"].get<int64_t>();
        return;
      }
      for (const Json& file : files) {
        int64_t stamp = file["updatedAt"].get<int64_t>();
        EXPECT_GT(stamp, cursor_) << "a page went back or repeated a stamp";
        cursor_ = std::max(cursor_, stamp);
        latest_[file["path"].get<std::string>()] = file;
      }
      ++pages_;
    }
  }

  // Path -> (sha256, deleted) of the newest version seen.
  std::map<std::string, std::pair<std::string, int>> Seen() const {
    std::map<std::string, std::pair<std::string, int>> seen;
    for (const auto& [path, file] : latest_) {
      seen[path] = {file["sha256"].get<std::string>(), file["deleted"].get<int>()};
    }
    return seen;
  }
  int pages() const { return pages_; }

 private:
  int64_t cursor_ = 0;
  int pages_ = 0;
  std::map<std::string, Json> latest_;
};

// What relay.db holds for the account: path -> (sha256, deleted).
std::map<std::string, std::pair<std::string, int>> Stored(const std::string& data_dir,
                                                          const std::string& account) {
  Database db(data_dir + "/relay.db");
  std::map<std::string, std::pair<std::string, int>> stored;
  for (const auto& row : db.Query("SELECT path,sha256,deleted FROM files WHERE user_id="
                                  "(SELECT id FROM users WHERE account=?)",
                                  {account})) {
    stored[row[0]] = {row[1], std::stoi(row[2])};
  }
  return stored;
}

std::string LoginToken(int port, const std::string& account, const std::string& device) {
  Json reply =
      PostJson(port, "/api/login.php",
               {{"account", account}, {"password", "secret-password"}, {"device", device}});
  return reply.value("token", "");
}

Json Change(const std::string& path, const std::string& label, bool deleted = false) {
  if (deleted) return {{"path", path}, {"deleted", 1}};
  return {{"path", path}, {"sha256", Sha256Hex(label)}, {"size", 1}, {"mtime", 1}};
}

Json PushChanges(int port, const std::string& token, const std::string& device,
                 const std::vector<Json>& changes) {
  // Pushes of tens of thousands of changes take far longer than the usual
  // exchange under ThreadSanitizer on a busy two-core machine.
  Json doc = {{"device", device}, {"changes", Json(changes)}};
  return HttpExchange(port, BuildRequest("POST", "/api/push.php", doc.dump(), token),
                      std::chrono::minutes(3))
      .json();
}

// One push of `count` new paths named prefix + number.
void PushMany(int port, const std::string& token, const std::string& prefix, int count) {
  std::vector<Json> changes;
  for (int i = 0; i < count; ++i) changes.push_back(Change(prefix + std::to_string(i), prefix));
  ASSERT_EQ(PushChanges(port, token, "laptop", changes)["accepted"], count);
}

// Devices pushing small batches of changes to a shared pool of paths (new
// versions and deletions) through the given servers, while a fourth device
// walks the manifest from the first of them the whole time.
void PushConcurrentlyWhileWalking(const std::vector<int>& ports, const std::string& data_dir) {
  constexpr int Devices = 3;
  constexpr int PushesPerDevice = 60;
  constexpr int PoolPaths = 400;
  std::string owner = Register(ports[0], "walker", "walker-device");
  std::atomic<int> running{Devices};
  std::vector<std::thread> devices;
  for (int d = 0; d < Devices; ++d) {
    devices.emplace_back([&, d] {
      int port = ports[d % ports.size()];
      std::string device = "device" + std::to_string(d);
      std::string token = LoginToken(port, "walker", device);
      std::mt19937 random(static_cast<unsigned>(d + 1));
      for (int p = 0; p < PushesPerDevice; ++p) {
        std::vector<Json> changes;
        for (int n = 1 + static_cast<int>(random() % 40); n > 0; --n) {
          std::string path = "pool/" + std::to_string(random() % PoolPaths);
          changes.push_back(Change(path, device + " " + std::to_string(p), random() % 8 == 0));
        }
        EXPECT_EQ(PushChanges(port, token, device, changes)["accepted"], changes.size());
      }
      --running;
    });
  }
  Walker walker;
  while (running.load() > 0) walker.Walk(ports[0], owner);
  for (std::thread& t : devices) t.join();
  walker.Walk(ports[0], owner);
  EXPECT_EQ(walker.Seen(), Stored(data_dir, "walker"));
}

struct Sequence {
  const char* name;
  std::vector<int> pushes;  // sizes, one after the other
};

TEST(Paging, CursorWalkDeliversEveryPathOfEveryPushSequence) {
  const Sequence sequences[] = {
      {"one push of 12,000", {12000}},
      {"3,000 then 3,000", {3000, 3000}},
      {"pages ending inside pushes", {4999, 2, 5000, 1}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.Start(dir.path()));
    std::string token = Register(server.port(), "walker", "laptop");
    int total = 0;
    for (size_t i = 0; i < s.pushes.size(); ++i) {
      PushMany(server.port(), token, "push" + std::to_string(i) + "/", s.pushes[i]);
      total += s.pushes[i];
    }
    Walker walker;
    walker.Walk(server.port(), token);
    EXPECT_EQ(walker.Seen().size(), static_cast<size_t>(total));
    EXPECT_EQ(walker.Seen(), Stored(dir.path(), "walker"));
    EXPECT_EQ(walker.pages(), (total + 4999) / 5000);
    EXPECT_EQ(server.Stop(), std::optional<int>(0));
  }
}

TEST(Paging, WalkDuringPushesFromThreeDevicesMissesNothing) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  PushConcurrentlyWhileWalking({server.port()}, dir.path());
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// Two servers on one data directory stamp through the same relay.db.
TEST(Paging, WalkDuringPushesThroughTwoServersOnOneDataDirectoryMissesNothing) {
  TempDir dir;
  ServerProcess first, second;
  ASSERT_TRUE(first.Start(dir.path()));
  ASSERT_TRUE(second.Start(dir.path()));
  PushConcurrentlyWhileWalking({first.port(), second.port()}, dir.path());
  EXPECT_EQ(first.Stop(), std::optional<int>(0));
  EXPECT_EQ(second.Stop(), std::optional<int>(0));
}

// A cursor taken from serverTime, then a restart with the wall clock an
// hour behind (libfaketime): what is pushed afterwards is still stamped
// above it.
TEST(Paging, PushAfterARestartWithTheClockSetBackIsAboveEveryServerTimeHandedOut) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  ASSERT_TRUE(fs::exists(faketime)) << "Debian's faketime package is needed";
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  std::string token = Register(server.port(), "walker", "laptop");
  PushMany(server.port(), token, "before/", 3);
  Json empty =
      Call(server.port(), "GET", "/api/manifest.php?since=99999999999999", "", token).json();
  int64_t cursor = empty["serverTime"].get<int64_t>();
  int64_t beat =
      PostJson(server.port(), "/api/heartbeat.php", {{"device", "laptop"}}, token)["serverTime"]
          .get<int64_t>();
  ASSERT_EQ(server.Stop(), std::optional<int>(0));

  server.SetEnvironment({"LD_PRELOAD=" + faketime, "FAKETIME=-3600", "DONT_FAKE_MONOTONIC=1",
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_TRUE(server.Start(dir.path()));
  token = LoginToken(server.port(), "walker", "laptop");
  // The clock really is an hour behind: the login stamped the device so.
  int64_t seen = std::stoll(
      Database(dir / "relay.db").Scalar("SELECT last_seen FROM devices WHERE name='laptop'"));
  ASSERT_LT(seen, cursor - 3000 * 1000) << "libfaketime had no effect";
  PushMany(server.port(), token, "after/", 2);
  for (int64_t since : {cursor, beat}) {
    Json page =
        Call(server.port(), "GET", "/api/manifest.php?since=" + std::to_string(since), "", token)
            .json();
    std::set<std::string> paths;
    for (const Json& file : page["files"]) {
      EXPECT_GT(file["updatedAt"].get<int64_t>(), since);
      paths.insert(file["path"].get<std::string>());
    }
    EXPECT_TRUE(paths.count("after/0") == 1 && paths.count("after/1") == 1) << "since " << since;
    // serverTime does not step back an hour with the clock either.
    EXPECT_GE(page["serverTime"].get<int64_t>(), cursor);
  }
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// A large push is written in batches: other requests get the database
// between them, and a manifest can see the push in part (each row having a
// stamp of its own, a cursor inside it is safe).
TEST(Paging, LargePushIsCommittedInBatchesThatOthersCanReadBetween) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  std::string token = Register(server.port(), "walker", "laptop");
  constexpr int Count = 60000;
  std::vector<Json> changes;
  for (int i = 0; i < Count; ++i) changes.push_back(Change("big/" + std::to_string(i), "", true));
  std::atomic<bool> done{false};
  Json reply;
  std::thread pusher([&] {
    reply = PushChanges(server.port(), token, "laptop", changes);
    done = true;
  });
  Database db(dir / "relay.db");
  std::set<int> partial_counts;
  while (!done.load()) {
    int stored = std::stoi(db.Scalar("SELECT COUNT(*) FROM files"));
    if (stored > 0 && stored < Count) partial_counts.insert(stored);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pusher.join();
  EXPECT_EQ(reply["accepted"], Count);
  EXPECT_FALSE(partial_counts.empty()) << "no reader ever saw the push in part";
  Walker walker;
  walker.Walk(server.port(), token);
  EXPECT_EQ(walker.Seen().size(), static_cast<size_t>(Count));
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// A crash in the middle of a push keeps the batches before it; the same
// push sent again (with base, as a careful client does) completes it
// without conflicts and leaves every path at its one version.
TEST(Paging, PushSentAgainAfterACrashMidPushCompletesIt) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  std::string token = Register(server.port(), "walker", "laptop");
  constexpr int Count = 60000;
  std::vector<Json> changes;
  for (int i = 0; i < Count; ++i) {
    Json change = Change("crash/" + std::to_string(i), "v1");
    change["base"] = 0;
    changes.push_back(change);
  }
  std::thread pusher([&] { PushChanges(server.port(), token, "laptop", changes); });
  Database db(dir / "relay.db");
  int stored = 0;
  while ((stored = std::stoi(db.Scalar("SELECT COUNT(*) FROM files"))) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.Kill();
  pusher.join();
  stored = std::stoi(db.Scalar("SELECT COUNT(*) FROM files"));
  EXPECT_GT(stored, 0);

  ASSERT_TRUE(server.Start(dir.path()));
  token = LoginToken(server.port(), "walker", "laptop");
  Json reply = PushChanges(server.port(), token, "laptop", changes);
  EXPECT_EQ(reply["accepted"], Count);
  EXPECT_EQ(reply["conflicts"], Json::array());
  Walker walker;
  walker.Walk(server.port(), token);
  EXPECT_EQ(walker.Seen().size(), static_cast<size_t>(Count));
  EXPECT_EQ(walker.Seen(), Stored(dir.path(), "walker"));
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace kelvra::test
