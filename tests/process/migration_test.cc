// Schema versions: databases made before versions were recorded open,
// migrate forward in one transaction and serve; a database from a newer
// server is refused and left as it was.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "harness.h"

namespace kelvra::test {
namespace {

constexpr int CurrentVersion = 3;

// The statements of the original schema, as the first servers ran them.
const char* const SeedStatements[] = {
    "PRAGMA journal_mode=WAL",
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT "
    "UNIQUE, pass_hash TEXT, created_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS devices(user_id INTEGER, name TEXT, env TEXT, last_seen "
    "INTEGER, PRIMARY KEY(user_id,name))",
    "CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY, user_id INTEGER, device TEXT, "
    "expires INTEGER)",
    "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, "
    "path TEXT, size INTEGER,mtime INTEGER, sha256 TEXT, deleted INTEGER, origin TEXT, "
    "updated_at INTEGER,UNIQUE(user_id,path))",
    "CREATE INDEX IF NOT EXISTS ix_files_pull ON files(user_id, updated_at)",
    "CREATE TABLE IF NOT EXISTS file_chunks(file_id INTEGER, idx INTEGER, sha256 TEXT, size "
    "INTEGER, PRIMARY KEY(file_id,idx))",
    "CREATE INDEX IF NOT EXISTS ix_fc_sha ON file_chunks(sha256)",
    "CREATE TABLE IF NOT EXISTS chunks(sha256 TEXT PRIMARY KEY, size INTEGER, created_at "
    "INTEGER)",
};

// What the server before schema versions added to them: the status counts
// and the triggers that keep them.
const char* const CountsStatements[] = {
    "CREATE TABLE IF NOT EXISTS relay_counts(name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO relay_counts(name,value) SELECT 'users',COUNT(*) FROM users",
    "INSERT OR IGNORE INTO relay_counts(name,value) "
    "SELECT 'live_files',COUNT(*) FROM files WHERE deleted=0",
    "INSERT OR IGNORE INTO relay_counts(name,value) SELECT 'chunks',COUNT(*) FROM chunks",
    "INSERT OR IGNORE INTO relay_counts(name,value) "
    "SELECT 'chunk_bytes',COALESCE(SUM(size),0) FROM chunks",
    "CREATE TRIGGER IF NOT EXISTS relay_count_users_insert AFTER INSERT ON users BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='users'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_users_delete AFTER DELETE ON users BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='users'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_insert AFTER INSERT ON files "
    "WHEN NEW.deleted=0 BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='live_files'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_delete AFTER DELETE ON files "
    "WHEN OLD.deleted=0 BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='live_files'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_update AFTER UPDATE OF deleted ON files "
    "WHEN COALESCE(NEW.deleted=0,0)<>COALESCE(OLD.deleted=0,0) BEGIN "
    "UPDATE relay_counts SET value=value+COALESCE(NEW.deleted=0,0)-COALESCE(OLD.deleted=0,0) "
    "WHERE name='live_files'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_insert AFTER INSERT ON chunks BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='chunks';"
    "UPDATE relay_counts SET value=value+COALESCE(NEW.size,0) WHERE name='chunk_bytes'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_delete AFTER DELETE ON chunks BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='chunks';"
    "UPDATE relay_counts SET value=value-COALESCE(OLD.size,0) WHERE name='chunk_bytes'; END",
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_update AFTER UPDATE OF size ON chunks "
    "BEGIN UPDATE relay_counts SET value=value+COALESCE(NEW.size,0)-COALESCE(OLD.size,0) "
    "WHERE name='chunk_bytes'; END",
};

constexpr int64_t GroupStamp = 1700000000000;
constexpr int GroupSize = 6000;
const std::string Token(64, 'a');

// An account "old" with one device, a live session and the versions an old
// server wrote: a push of GroupSize changes sharing one stamp (a page of the
// manifest ended inside it), a later single version that the renumbering
// has to move past the group, and an earlier one it leaves alone. Chunks:
// one stored, one referenced.
void FillOldData(Database& db) {
  db.Exec("BEGIN");
  db.Exec("INSERT INTO users(account,pass_hash,created_at) VALUES('old',?,1)",
          {Sha256Hex("secret-password")});
  db.Exec("INSERT INTO devices VALUES(1,'laptop','linux',1)");
  db.Exec("INSERT INTO sessions VALUES(?,1,'laptop',?)", {Token, "9999999999"});
  db.Exec(
      "INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
      "VALUES(1,'early',0,0,'',1,'laptop',?)",
      {std::to_string(GroupStamp - 10)});
  for (int i = 0; i < GroupSize; ++i) {
    db.Exec(
        "INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
        "VALUES(1,?,5,1,?,0,'laptop',?)",
        {"group/" + std::to_string(i), Sha256Hex("g"), std::to_string(GroupStamp)});
  }
  db.Exec(
      "INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
      "VALUES(1,'late',5,1,?,0,'phone',?)",
      {Sha256Hex("late"), std::to_string(GroupStamp + 3)});
  db.Exec("INSERT INTO file_chunks VALUES((SELECT id FROM files WHERE path='late'),0,?,5)",
          {Sha256Hex("chunk")});
  db.Exec("INSERT INTO chunks VALUES(?,5,1)", {Sha256Hex("chunk")});
  db.Exec("COMMIT");
}

void MakeOldDatabase(const std::string& path, bool with_counts) {
  Database db(path, true);
  for (const char* sql : SeedStatements) db.Exec(sql);
  if (with_counts) {
    for (const char* sql : CountsStatements) db.Exec(sql);
  }
  FillOldData(db);
}

// The paths a device receives walking the manifest from `since`.
std::map<std::string, int64_t> WalkFrom(int port, int64_t since) {
  std::map<std::string, int64_t> seen;
  for (;;) {
    Json page =
        Call(port, "GET", "/api/manifest.php?since=" + std::to_string(since), "", Token).json();
    if (page["files"].empty()) return seen;
    for (const Json& file : page["files"]) {
      since = file["updatedAt"].get<int64_t>();
      seen[file["path"].get<std::string>()] = since;
    }
  }
}

void ExpectMigratedAndServing(const TempDir& dir) {
  Database before(dir / "relay.db");
  std::map<std::string, int64_t> old_stamps;
  for (const auto& row : before.Query("SELECT path,updated_at FROM files")) {
    old_stamps[row[0]] = std::stoll(row[1]);
  }

  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  std::string log = server.LogText();
  EXPECT_EQ(log.find("SQL错误"), std::string::npos) << log;
  Database db(dir / "relay.db");
  EXPECT_EQ(db.Scalar("PRAGMA user_version"), std::to_string(CurrentVersion));
  EXPECT_EQ(db.Scalar("SELECT COUNT(DISTINCT updated_at) = COUNT(*) FROM files"), "1");
  for (const auto& row : db.Query("SELECT path,updated_at FROM files")) {
    int64_t old_stamp = old_stamps.at(row[0]), stamp = std::stoll(row[1]);
    EXPECT_GE(stamp, old_stamp) << row[0];
    if (row[0].rfind("group/", 0) == 0) {
      EXPECT_GT(stamp, old_stamp) << row[0];
    }
  }
  EXPECT_EQ(db.Scalar("SELECT updated_at FROM files WHERE path='early'"),
            std::to_string(GroupStamp - 10));

  // A device whose cursor stopped at the group's stamp, after a page that
  // ended inside it, now gets all of it, and what came after.
  std::map<std::string, int64_t> resumed = WalkFrom(server.port(), GroupStamp);
  EXPECT_EQ(resumed.size(), static_cast<size_t>(GroupSize + 1));
  EXPECT_EQ(resumed.count("late"), 1u);
  EXPECT_EQ(WalkFrom(server.port(), 0).size(), static_cast<size_t>(GroupSize + 2));

  // The session, the password, the counts and the chunk list all survived.
  Json login = PostJson(server.port(), "/api/login.php",
                        {{"account", "old"}, {"password", "secret-password"}, {"device", "d"}});
  EXPECT_EQ(login["ok"], true);
  Json status = Call(server.port(), "GET", "/api/status.php").json();
  EXPECT_EQ(status["users"], 1);
  EXPECT_EQ(status["files"], GroupSize + 1);
  EXPECT_EQ(status["chunks"], 1);
  Json push = PostJson(
      server.port(), "/api/push.php",
      {{"device", "d"}, {"changes", Json::array({{{"path", "new"}, {"deleted", 1}}})}}, Token);
  EXPECT_EQ(push["accepted"], 1);
  EXPECT_GT(std::stoll(db.Scalar("SELECT updated_at FROM files WHERE path='new'")),
            std::stoll(db.Scalar("SELECT MAX(updated_at) FROM files WHERE path<>'new'")));
  EXPECT_EQ(server.Stop(), std::optional<int>(0));

  // Started again, nothing changes any more.
  const char* dump = "SELECT path,updated_at FROM files ORDER BY id";
  Database::Rows rows = db.Query(dump);
  ASSERT_TRUE(server.Start(dir.path()));
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
  EXPECT_EQ(db.Query(dump), rows);
}

TEST(Migration, DatabaseOfTheServerBeforeVersionsMigratesAndServes) {
  TempDir dir;
  MakeOldDatabase(dir / "relay.db", true);
  ExpectMigratedAndServing(dir);
}

TEST(Migration, DatabaseOfTheOriginalEightStatementsMigratesAndServes) {
  TempDir dir;
  MakeOldDatabase(dir / "relay.db", false);
  ExpectMigratedAndServing(dir);
  EXPECT_EQ(Database(dir / "relay.db").Scalar("SELECT value FROM relay_counts WHERE name='users'"),
            "1");
}

// The whole schema of a database, to compare before and after.
Database::Rows SchemaAndVersion(const std::string& path) {
  Database db(path);
  Database::Rows rows = db.Query("SELECT type,name,sql FROM sqlite_master ORDER BY name");
  rows.push_back({db.Scalar("PRAGMA user_version")});
  rows.push_back({db.Scalar("SELECT group_concat(updated_at) FROM files")});
  return rows;
}

TEST(Migration, DatabaseOfANewerServerIsRefusedAndLeftAsItWas) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.Start(dir.path()));
  ASSERT_EQ(server.Stop(), std::optional<int>(0));
  Database(dir / "relay.db").Exec("PRAGMA user_version=" + std::to_string(CurrentVersion + 1));
  Database::Rows before = SchemaAndVersion(dir / "relay.db");

  server.Spawn({dir.path(), std::to_string(PickFreePort())});
  EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
  std::string log = server.LogText();
  EXPECT_NE(log.find("relay.db 的结构版本 " + std::to_string(CurrentVersion + 1) +
                     " 高于本程序支持的版本 " + std::to_string(CurrentVersion) + ", 拒绝启动"),
            std::string::npos)
      << log;
  EXPECT_EQ(SchemaAndVersion(dir / "relay.db"), before);
}

// A migration that fails part-way (here: a table in the way, as a damaged or
// hand-made database could have) changes nothing, and the server says why.
TEST(Migration, FailedMigrationChangesNothingAndStopsTheServer) {
  TempDir dir;
  MakeOldDatabase(dir / "relay.db", true);
  Database(dir / "relay.db").Exec("CREATE TABLE relay_meta(name TEXT PRIMARY KEY)");
  Database::Rows before = SchemaAndVersion(dir / "relay.db");

  ServerProcess server;
  server.Spawn({dir.path(), std::to_string(PickFreePort())});
  EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
  EXPECT_NE(
      server.LogText().find("relay.db 无法升级到结构版本 " + std::to_string(CurrentVersion) + ": "),
      std::string::npos)
      << server.LogText();
  EXPECT_EQ(SchemaAndVersion(dir / "relay.db"), before);
}

}  // namespace
}  // namespace kelvra::test
