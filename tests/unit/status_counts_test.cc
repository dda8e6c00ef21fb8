/*
 * Checks that the counts read by ReadStatusCounts always equal a direct scan of the users, files
 * and chunks tables. It does so under random writes, under writes from a second connection, and on
 * a database that lacks the relay_counts table and its relay_count_ triggers.
 */
#include "status/status_counts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/process_state.h"
#include "database_test.h"
#include "db/relay_db.h"
#include "db/schema.h"
#include "harness.h"

namespace kelvra {

// Lets gtest print both sides when two StatusCounts differ; it sits in namespace kelvra so lookup
// finds it.
std::ostream& operator<<(std::ostream& out, const StatusCounts& c) {
  return out << "users=" << c.users << " files=" << c.files << " chunks=" << c.chunks
             << " bytes=" << c.chunk_bytes;
}

namespace {

class StatusCountsTest : public test::DatabaseTest {};

// Every kind of write the server or anyone else can make, in random order:
// the kept counts must equal a scan of the tables after each one.
TEST_F(StatusCountsTest, KeptCountsEqualTableScansAfterEveryWrite) {
  // A fixed seed repeats the same sequence, so a reported step reproduces.
  std::mt19937 random(7);
  for (int step = 0; step < 600; ++step) {
    // Only 40 keys, so inserts often collide and deletes usually hit existing rows.
    std::string n = std::to_string(random() % 40);
    std::string size = std::to_string(random() % 5000);
    switch (random() % 9) {
      case 0:
        DbRun("INSERT INTO users(account) VALUES(?)", {"u" + n});
        break;
      case 1:
        DbRun("DELETE FROM users WHERE account=?", {"u" + n});
        break;
      case 2:
        // The upsert flips deleted on existing paths, and about one insert in three is already
        // deleted; only rows with deleted 0 count as files.
        DbRun(
            "INSERT INTO files(user_id,path,deleted,updated_at) VALUES(1,?,?,1) "
            "ON CONFLICT(user_id,path) DO UPDATE SET deleted=excluded.deleted",
            {"p" + n, random() % 3 == 0 ? "1" : "0"});
        break;
      case 3:
        DbRun("UPDATE files SET deleted=1-deleted WHERE path=?", {"p" + n});
        break;
      case 4:
        DbRun("DELETE FROM files WHERE path=?", {"p" + n});
        break;
      case 5:
        DbRun("INSERT OR IGNORE INTO chunks(sha256,size,created_at) VALUES(?,?,1)",
              {"c" + n, size});
        break;
      case 6:
        // A size change has to move chunk_bytes without changing the chunk count.
        DbRun("UPDATE chunks SET size=? WHERE sha256=?", {size, "c" + n});
        break;
      case 7:
        DbRun("DELETE FROM chunks WHERE sha256=?", {"c" + n});
        break;
      case 8:
        // NULL is neither 0 nor 1, and the kept counts must still agree with the scan.
        DbRun("UPDATE files SET deleted=NULL WHERE path=?", {"p" + n});
        break;
    }
    ASSERT_EQ(ReadStatusCounts(), ScanStatusCounts()) << "after step " << step;
  }
  EXPECT_GT(ScanStatusCounts().chunk_bytes, 0);
}

TEST_F(StatusCountsTest, WritesOfAnotherConnectionAreCounted) {
  test::Database other(dir_ / "relay.db");
  other.Exec("INSERT INTO users(account) VALUES('x'),('y')");
  other.Exec("INSERT INTO files(user_id,path,deleted) VALUES(1,'a',0),(1,'b',1)");
  // 3000000000 exceeds INT32_MAX, so chunk_bytes must hold 64-bit values.
  other.Exec("INSERT INTO chunks(sha256,size) VALUES('h',3000000000)");
  // File 'b' is deleted, so only 'a' counts.
  StatusCounts expected{2, 1, 1, 3000000000};
  EXPECT_EQ(ReadStatusCounts(), expected);
}

// A database written before the counts existed gets them from its rows.
TEST_F(StatusCountsTest, CountsStartFromTheExistingRows) {
  DbClose();
  {
    test::Database old(dir_ / "relay.db");
    old.Exec("DROP TABLE relay_counts");
    for (const char* t : {"users_insert", "users_delete", "files_insert", "files_delete",
                          "files_update", "chunks_insert", "chunks_delete", "chunks_update"}) {
      old.Exec(std::string("DROP TRIGGER relay_count_") + t);
    }
    old.Exec("INSERT INTO users(account) VALUES('x')");
    old.Exec("INSERT INTO files(user_id,path,deleted) VALUES(1,'a',0),(1,'b',0),(1,'c',1)");
    old.Exec("INSERT INTO chunks(sha256,size) VALUES('h',10),('i',20)");
  }
  OpenDatabase();
  // Built from rows: one user, 'a' and 'b' live, two chunks of 10 + 20 bytes.
  StatusCounts expected{1, 2, 2, 30};
  EXPECT_EQ(ReadStatusCounts(), expected);
  // Opening again changes nothing.
  DbClose();
  // A second open must not add the rows again.
  OpenDatabase();
  EXPECT_EQ(ReadStatusCounts(), expected);
}

}  // namespace
}  // namespace kelvra
