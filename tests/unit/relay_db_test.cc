/*
 * Tests the database calls DbQuery, DbRun, DbExecLogged, DbTransaction, DbSavepoint and DbClose
 * against the database the test::DatabaseTest fixture sets up. It covers the schema and WAL mode
 * made at startup, cells read back as text, text parameters that compare numerically with integer
 * columns, and DbRun's result. It also covers quiet failure, rollback of uncommitted transactions
 * and savepoints, and how another thread's statement waits for an open transaction.
 */
#include "db/relay_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/process_state.h"
#include "database_test.h"
#include "db/schema.h"
#include "harness.h"
#include "log/service_log.h"

namespace kelvra {
namespace {

class RelayDbTest : public test::DatabaseTest {};

TEST_F(RelayDbTest, StartupStatementsCreateTheSchemaInWalMode) {
  EXPECT_EQ(DbQuery("PRAGMA journal_mode")[0][0], "wal");
  // SQLite's own tables are left out by the name filter.
  DbRows tables = DbQuery(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  // The six tables of the data model, the kept status counts and the
  // server's own values (the stamp floor).
  EXPECT_EQ(tables, (DbRows{{"chunk_orphans"},
                            {"chunks"},
                            {"devices"},
                            {"file_chunks"},
                            {"files"},
                            {"relay_counts"},
                            {"relay_meta"},
                            {"sessions"},
                            {"users"}}));
  // Only indexes named with the ix_ prefix are listed, so the automatic ones for unique columns
  // are not.
  EXPECT_EQ(
      DbQuery("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'ix_%' "
              "ORDER BY name"),
      (DbRows{{"ix_fc_sha"}, {"ix_files_pull"}, {"ix_sessions_device"}, {"ix_sessions_expires"}}));
}

TEST_F(RelayDbTest, MissingTableGivesNoRowsAndLogsNothing) {
  std::string before = RecentLogText();
  EXPECT_TRUE(DbQuery("SELECT * FROM no_such_table").empty());
  // A failed statement gives no rows or -1 and writes nothing to the log.
  EXPECT_EQ(DbRun("DELETE FROM no_such_table"), -1);
  EXPECT_EQ(RecentLogText(), before);
}

TEST_F(RelayDbTest, CellsReadAsText) {
  DbRun("INSERT INTO chunks(sha256,size,created_at) VALUES(?,?,NULL)", {"h", "42"});
  // NULL reads as an empty string. typeof shows that the text "42" was stored as an integer.
  EXPECT_EQ(DbQuery("SELECT sha256,size,created_at,typeof(size) FROM chunks"),
            (DbRows{{"h", "42", "", "integer"}}));
}

TEST_F(RelayDbTest, TextParametersCompareNumericallyWithIntegerColumns) {
  DbRun("INSERT INTO files(user_id,path,updated_at) VALUES(5,'a',10)");
  DbRun("INSERT INTO files(user_id,path,updated_at) VALUES(50,'b',9)");
  // "5" matches user 5 but not 50, so the comparison is numeric, not by text prefix.
  EXPECT_EQ(DbQuery("SELECT path FROM files WHERE user_id=?", {"5"}), (DbRows{{"a"}}));
  // Numerically, 10 > 9 holds and 9 > 9 does not. As text, "10" would sort before "9".
  EXPECT_EQ(DbQuery("SELECT path FROM files WHERE updated_at>? ORDER BY path", {"9"}),
            (DbRows{{"a"}}));
  EXPECT_EQ(DbQuery("SELECT COUNT(*) FROM files WHERE updated_at>?", {"0"}), (DbRows{{"2"}}));
}

TEST_F(RelayDbTest, RunReportsWhetherTheWriteTookEffect) {
  EXPECT_EQ(
      DbRun("INSERT INTO users(account,pass_hash,created_at) VALUES(?,?,?)", {"ann", "h1", "1"}),
      1);
  // The unique account refuses a second insert, silently for the log.
  std::string before = RecentLogText();
  EXPECT_EQ(
      DbRun("INSERT INTO users(account,pass_hash,created_at) VALUES(?,?,?)", {"ann", "h2", "2"}),
      -1);
  EXPECT_EQ(RecentLogText(), before);
  EXPECT_EQ(DbQuery("SELECT pass_hash FROM users WHERE account=?", {"ann"}), (DbRows{{"h1"}}));
  EXPECT_EQ(DbRun("INSERT OR IGNORE INTO chunks(sha256,size) VALUES('x',1)"), 1);
  // Ignored inserts, and updates that match no row, give 0, not -1.
  EXPECT_EQ(DbRun("INSERT OR IGNORE INTO chunks(sha256,size) VALUES('x',1)"), 0);
  EXPECT_EQ(DbRun("UPDATE users SET pass_hash='z' WHERE account='nobody'"), 0);
}

// Text is bound with its full length: two names that differ only after an
// embedded NUL byte must stay two names.
TEST_F(RelayDbTest, TextWithEmbeddedNulIsKeptWhole) {
  std::string a("a\0b", 3), c("a\0c", 3);
  EXPECT_EQ(DbRun("INSERT INTO users(account) VALUES(?)", {a}), 1);
  EXPECT_EQ(DbRun("INSERT INTO users(account) VALUES(?)", {c}), 1);
  EXPECT_EQ(DbQuery("SELECT account FROM users WHERE account=?", {c}), (DbRows{{c}}));
  // "a" alone matches neither name, so the bytes after the NUL take part in the comparison.
  EXPECT_TRUE(DbQuery("SELECT 1 FROM users WHERE account=?", {"a"}).empty());
}

TEST_F(RelayDbTest, TransactionRollsBackUnlessCommitted) {
  {
    // Leaving the scope without Commit rolls the insert back.
    DbTransaction txn(DbTransaction::Mode::Write);
    ASSERT_TRUE(txn.ok());
    DbRun("INSERT INTO chunks(sha256,size) VALUES('gone',1)");
  }
  {
    DbTransaction txn(DbTransaction::Mode::Write);
    DbRun("INSERT INTO chunks(sha256,size) VALUES('kept',1)");
    EXPECT_TRUE(txn.Commit());
  }
  EXPECT_EQ(DbQuery("SELECT sha256 FROM chunks"), (DbRows{{"kept"}}));
}

TEST_F(RelayDbTest, SavepointUndoesOnlyItsPart) {
  DbTransaction txn(DbTransaction::Mode::Write);
  DbRun("INSERT INTO chunks(sha256,size) VALUES('before',1)");
  {
    DbSavepoint part;
    ASSERT_TRUE(part.ok());
    // The savepoint is not released, so leaving the scope undoes only this insert and keeps
    // "before".
    DbRun("INSERT INTO chunks(sha256,size) VALUES('undone',1)");
  }
  {
    DbSavepoint part;
    DbRun("INSERT INTO chunks(sha256,size) VALUES('kept',1)");
    // Release keeps the savepoint's rows inside the enclosing transaction.
    EXPECT_TRUE(part.Release());
  }
  EXPECT_TRUE(txn.Commit());
  EXPECT_EQ(DbQuery("SELECT sha256 FROM chunks ORDER BY sha256"), (DbRows{{"before"}, {"kept"}}));
}

// Another thread's statement cannot run inside an open transaction: it waits
// until the transaction ended, so it never sees its uncommitted rows.
TEST_F(RelayDbTest, TransactionExcludesOtherThreadsStatements) {
  std::atomic<bool> inserted{false}, ended{false};
  std::thread writer([&] {
    DbTransaction txn(DbTransaction::Mode::Write);
    DbRun("INSERT INTO chunks(sha256,size) VALUES('uncommitted',1)");
    // `ended` is set before the transaction leaves scope, and the transaction never commits, so
    // its row is rolled back.
    inserted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = true;
  });
  while (!inserted) std::this_thread::yield();
  // This call can run only after the writer's transaction has ended.
  DbRows rows = DbQuery("SELECT COUNT(*) FROM chunks");
  // Had the query not waited, it would have run during the 100 ms sleep, before `ended` was set.
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(rows, (DbRows{{"0"}}));
  writer.join();
}

TEST_F(RelayDbTest, ClosedDatabaseFailsQuietly) {
  DbClose();
  // After DbClose every call fails without error: empty rows, -1, a transaction that is not ok and
  // a failed Commit.
  EXPECT_TRUE(DbQuery("SELECT 1").empty());
  EXPECT_EQ(DbRun("SELECT 1"), -1);
  DbTransaction txn(DbTransaction::Mode::Write);
  EXPECT_FALSE(txn.ok());
  EXPECT_FALSE(txn.Commit());
}

TEST_F(RelayDbTest, StartupStatementFailureIsLogged) {
  // Unlike DbRun, DbExecLogged writes the failure to the service log, and the test looks for the
  // log's SQL error marker.
  DbExecLogged("CREATE TABLE broken(");
  EXPECT_NE(RecentLogText().find("] SQL错误: "), std::string::npos);
}

}  // namespace
}  // namespace kelvra
