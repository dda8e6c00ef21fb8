#include "db/migrations.h"

#include <string>

#include "common/clock.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"

namespace kelvra {

namespace {

// The status figures, counted once and then kept by triggers.
constexpr const char* CountsScript =
    "CREATE TABLE IF NOT EXISTS relay_counts(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO relay_counts(name,value) SELECT 'users',COUNT(*) FROM users;"
    "INSERT OR IGNORE INTO relay_counts(name,value) "
    "SELECT 'live_files',COUNT(*) FROM files WHERE deleted=0;"
    "INSERT OR IGNORE INTO relay_counts(name,value) SELECT 'chunks',COUNT(*) FROM chunks;"
    "INSERT OR IGNORE INTO relay_counts(name,value) "
    "SELECT 'chunk_bytes',COALESCE(SUM(size),0) FROM chunks;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_users_insert AFTER INSERT ON users BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='users'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_users_delete AFTER DELETE ON users BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='users'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_insert AFTER INSERT ON files "
    "WHEN NEW.deleted=0 BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='live_files'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_delete AFTER DELETE ON files "
    "WHEN OLD.deleted=0 BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='live_files'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_files_update AFTER UPDATE OF deleted ON files "
    "WHEN COALESCE(NEW.deleted=0,0)<>COALESCE(OLD.deleted=0,0) BEGIN "
    "UPDATE relay_counts SET value=value+COALESCE(NEW.deleted=0,0)-COALESCE(OLD.deleted=0,0) "
    "WHERE name='live_files'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_insert AFTER INSERT ON chunks BEGIN "
    "UPDATE relay_counts SET value=value+1 WHERE name='chunks';"
    "UPDATE relay_counts SET value=value+COALESCE(NEW.size,0) WHERE name='chunk_bytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_delete AFTER DELETE ON chunks BEGIN "
    "UPDATE relay_counts SET value=value-1 WHERE name='chunks';"
    "UPDATE relay_counts SET value=value-COALESCE(OLD.size,0) WHERE name='chunk_bytes'; END;"
    "CREATE TRIGGER IF NOT EXISTS relay_count_chunks_update AFTER UPDATE OF size ON chunks "
    "BEGIN UPDATE relay_counts SET value=value+COALESCE(NEW.size,0)-COALESCE(OLD.size,0) "
    "WHERE name='chunk_bytes'; END;";

// Gives every version of an account a stamp of its own. Servers before
// version 1 stamped all rows of a push alike, and a manifest page ending
// inside such a group lost the rest of it for good. Per account, in
// (stamp, id) order, each row gets max(its stamp, previous new stamp + 1),
// and a row that shared its stamp gets at least its stamp + 1: stamps only
// grow, so a device's cursor never passes a row it has not seen, and every
// row of a group a device may have received only in part comes again.
// (new_i = max over j <= i of old_j + shared_j + i - j, a running maximum.)
constexpr const char* RestampScript =
    "CREATE TEMP TABLE restamp(id INTEGER PRIMARY KEY, stamp INTEGER);"
    "INSERT INTO restamp(id,stamp) "
    "SELECT id, rn + MAX(old + shared - rn) OVER (PARTITION BY user_id ORDER BY old, id "
    "ROWS UNBOUNDED PRECEDING) FROM ("
    " SELECT id, user_id, old, COUNT(*) OVER (PARTITION BY user_id, old) > 1 AS shared,"
    " ROW_NUMBER() OVER (PARTITION BY user_id ORDER BY old, id) AS rn FROM ("
    "  SELECT id, user_id, CAST(COALESCE(updated_at,0) AS INTEGER) AS old FROM files));"
    "UPDATE files SET updated_at=(SELECT stamp FROM restamp WHERE restamp.id=files.id) "
    "WHERE updated_at IS NOT (SELECT stamp FROM restamp WHERE restamp.id=files.id);"
    "DROP TABLE restamp;";

// Version 1: status counts kept by triggers, a stamp of its own for every
// version, and the stamp floor, set past every serverTime a server before
// this one can have handed out (its wall clock, or its newest stamp).
bool ToVersion1(std::string* error) {
  std::string floor =
      "CREATE TABLE IF NOT EXISTS relay_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO relay_meta(name,value) SELECT 'stamp_floor', "
      "MAX(COALESCE(MAX(CAST(updated_at AS INTEGER)),0), " +
      std::to_string(NowMillis()) + ") + " + std::to_string(FloorLeadMs) + " FROM files;";
  return DbExecScript(CountsScript, error) && DbExecScript(floor.c_str(), error) &&
         DbExecScript(RestampScript, error);
}

// Version 2: sessions end (expired ones are purged, each device keeps a
// bounded number), and both look-ups need an index.
bool ToVersion2(std::string* error) {
  return DbExecScript(
      "CREATE INDEX IF NOT EXISTS ix_sessions_expires ON sessions(expires);"
      "CREATE INDEX IF NOT EXISTS ix_sessions_device ON sessions(user_id,device,expires);",
      error);
}

// Version 3: an account may have a quota (bytes of the distinct chunks its
// live files reference; NULL: none), and chunk garbage collection notes when
// it first found a chunk without references, so that only chunks
// unreferenced for a grace period go.
bool ToVersion3(std::string* error) {
  return DbExecScript(
      "ALTER TABLE users ADD COLUMN quota_bytes INTEGER;"
      "CREATE TABLE IF NOT EXISTS chunk_orphans(sha256 TEXT PRIMARY KEY, since INTEGER NOT NULL);",
      error);
}

using Step = bool (*)(std::string* error);
// Steps[v] moves a database from version v to v + 1.
constexpr Step Steps[SchemaVersion] = {ToVersion1, ToVersion2, ToVersion3};

}  // namespace

bool MigrateSchema(int64_t version, std::string* error) {
  for (int64_t v = version < 0 ? 0 : version; v < SchemaVersion; ++v) {
    if (!Steps[v](error)) return false;
  }
  std::string record = "PRAGMA user_version=" + std::to_string(SchemaVersion);
  return DbExecScript(record.c_str(), error);
}

}  // namespace kelvra
