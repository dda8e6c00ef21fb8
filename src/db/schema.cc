#include "db/schema.h"

#include "common/numbers.h"
#include "db/migrations.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"

namespace kelvra {

namespace {

constexpr const char* Pragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
};

constexpr const char* TableStatements[] = {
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

// The recorded version; a database that cannot be read reads 0.
int64_t StoredVersion() {
  DbRows rows = DbQuery("PRAGMA user_version");
  // No row, as when the query failed, counts as version 0.
  return rows.empty() ? 0 : ParseLeadingInt64(rows[0][0]);
}

// Brings the database to SchemaVersion in one write transaction.
SchemaStatus Migrate(std::string* error) {
  DbTransaction txn(DbTransaction::Mode::Write);
  // No engine message was captured here, so the failed step's name becomes the error text.
  if (!txn.ok()) {
    *error = "BEGIN IMMEDIATE";
    return SchemaStatus::MigrationFailed;
  }
  // Another server sharing the file may have migrated it meanwhile.
  int64_t version = StoredVersion();
  if (version > SchemaVersion) return SchemaStatus::TooNew;
  // Nothing was written, so the rollback when txn goes out of scope loses nothing.
  if (version == SchemaVersion) return SchemaStatus::Ready;
  // On failure txn rolls back when it goes out of scope, leaving the database unchanged.
  if (!MigrateSchema(version, error)) return SchemaStatus::MigrationFailed;
  if (txn.Commit()) return SchemaStatus::Ready;
  *error = "COMMIT";
  return SchemaStatus::MigrationFailed;
}

}  // namespace

SchemaOutcome PrepareSchema() {
  ForgetStampFloor();  // it was another database's
  for (const char* sql : Pragmas) DbExecLogged(sql);
  int64_t found = StoredVersion();
  // Returned before any table statement runs, so a newer server's file is not touched; error stays
  // empty.
  if (found > SchemaVersion) return {SchemaStatus::TooNew, found, {}};
  for (const char* sql : TableStatements) DbExecLogged(sql);
  std::string error;
  SchemaStatus status = Migrate(&error);
  return {status, found, std::move(error)};
}

}  // namespace kelvra
