// The start-up statements of relay.db and its schema version.
//
// PrepareSchema runs the three pragmas, then reads the version the
// database records (PRAGMA user_version; 0 for every database made before
// versions were recorded, and for a new one). A database newer than
// SchemaVersion is left untouched and refused. Otherwise the table and index
// statements run, each through DbExecLogged (a failure is logged and the
// next statement still runs), and an older database is migrated forward to
// SchemaVersion in one write transaction (db/migrations.h): all steps or
// none. Start-up only, before other threads exist; another process sharing
// the file is kept out by the transaction's write lock, and the version is
// read again inside it.
//
// Beside the tables, relay_counts holds the figures the status reports show
// (accounts, live files, stored chunks and their bytes); triggers keep it
// exact in the same transaction as every write, whichever connection makes
// it. relay_meta holds named integers of the server itself (the stamp
// floor of db/stamp_clock.h).
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

enum class SchemaStatus {
  Ready,
  TooNew,           // made by a newer server: refused, unchanged
  MigrationFailed,  // could not be brought to SchemaVersion: unchanged
};

struct SchemaOutcome {
  SchemaStatus status;
  int64_t found_version;  // as the database recorded it before start-up
  std::string error;      // the engine's message when the migration failed
};

SchemaOutcome PrepareSchema();

}  // namespace kelvra
