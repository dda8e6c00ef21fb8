// Faults the soak (tests/soak) came upon, each pinned down by a directed
// test that shows it without load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

class SoakFindings : public ServerTest {};

// A live one-chunk file at `path`.
Json Change(const std::string& path) {
  static const std::string hash = Sha256Hex("cursor chunk");
  Json chunk = {{"sha256", hash}, {"size", 1}};
  return {{"path", path},
          {"sha256", hash},
          {"size", 1},
          {"mtime", 1},
          {"chunks", Json::array({chunk})}};
}

// A device pulls changes since the newest "updatedAt" it has seen (or since
// the "serverTime" of its last manifest). Each file row is stamped with the
// time its push began, but a long push commits its changes one by one, so a
// shorter push that began later can commit first with a later stamp. A
// manifest taken in between moves the device's cursor past the stamp of the
// long push's remaining rows, and no later manifest returns them: the
// device never learns of those files. In the soak, devices missed versions
// this way in most runs (its cursorMisses figure).
TEST_F(SoakFindings, ManifestCursorMissesNoRowOfAPushStillBeingWritten) {
  // Below the manifest's 5000 rows, so that one manifest can return all.
  constexpr int LongPushChanges = 4500;
  // Each attempt checks that no row is lost; the next one follows only when
  // the long push had ended before the manifest, so that nothing was shown.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // A fresh account each time, so that its manifest holds this attempt's
    // rows alone.
    std::string token = Register(port(), "cursor-owner-" + std::to_string(attempt), "laptop");
    std::string prefix = "long" + std::to_string(attempt) + "/";
    Json changes = Json::array();
    for (int i = 0; i < LongPushChanges; ++i) changes.push_back(Change(prefix + std::to_string(i)));
    std::string body = Json({{"device", "laptop"}, {"changes", changes}}).dump();
    std::thread long_push([&] { Call(port(), "POST", "/api/push.php", body, token); });

    // Once the long push has begun writing, a short push from another
    // device begins and ends.
    std::unique_ptr<Database> database = db();
    std::string pattern = prefix + "%";
    while (database->Scalar("SELECT COUNT(*) FROM files WHERE path LIKE ?", {pattern}) == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Json short_push = {{"device", "phone"}, {"changes", Json::array({Change(prefix + "short")})}};
    EXPECT_EQ(PostJson(port(), "/api/push.php", short_push, token)["accepted"], 1);

    Json first = Call(port(), "GET", "/api/manifest.php?since=-1", "", token).json();
    long_push.join();
    std::set<std::string> pulled;
    int64_t newest = 0;
    for (const Json& file : first["files"]) {
      pulled.insert(file["path"].get<std::string>());
      newest = std::max(newest, file["updatedAt"].get<int64_t>());
    }
    // The replies are kept in locals: ranging over a member of a temporary
    // reply would read freed memory.
    std::set<std::string> by_stamp = pulled;
    Json after_stamp =
        Call(port(), "GET", "/api/manifest.php?since=" + std::to_string(newest), "", token).json();
    for (const Json& file : after_stamp["files"]) by_stamp.insert(file["path"].get<std::string>());
    std::set<std::string> by_server_time = pulled;
    std::string since_time = std::to_string(first["serverTime"].get<int64_t>());
    Json after_time =
        Call(port(), "GET", "/api/manifest.php?since=" + since_time, "", token).json();
    for (const Json& file : after_time["files"]) {
      by_server_time.insert(file["path"].get<std::string>());
    }
    const size_t stored = LongPushChanges + 1;
    EXPECT_EQ(by_stamp.size(), stored) << "rows never seen by a device whose cursor is the "
                                          "newest updatedAt it pulled";
    EXPECT_EQ(by_server_time.size(), stored) << "rows never seen by a device whose cursor is "
                                                "the serverTime of its last manifest";
    if (pulled.size() < stored) return;
  }
}

}  // namespace
}  // namespace kelvra::test
