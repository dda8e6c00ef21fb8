// The stamp clock against a real relay.db: every stamp above every
// serverTime handed out before it and above its account's newest stamp.
#include "db/stamp_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "database_test.h"

namespace kelvra::test {
namespace {

class StampClockTest : public DatabaseTest {
 protected:
  int64_t StoredFloor() {
    return std::stoll(DbQuery("SELECT value FROM relay_meta WHERE name='stamp_floor'")[0][0]);
  }
  // A version of `user` stamped `stamp`, as a push writes it.
  void Version(int user, const std::string& path, int64_t stamp) {
    DbRun(
        "INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
        "VALUES(?,?,0,0,'',1,'t',?) ON CONFLICT(user_id,path) DO UPDATE SET "
        "updated_at=excluded.updated_at",
        {std::to_string(user), path, std::to_string(stamp)});
  }
};

TEST(StampClock, ServerTimeIsTheClockButNeverAboveTheFloor) {
  struct Case {
    int64_t now, floor, expected;
  } cases[] = {
      {10000, 10800, 10000},  // the usual: the floor a little ahead
      {10000, 10000, 10000},
      {12000, 10800, 10800},  // the floor could not be raised: it holds
      {100, 10800, 9800},     // the clock was set back: just below the floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerTimeUnder(c.now, c.floor), c.expected) << c.now << " " << c.floor;
  }
}

TEST_F(StampClockTest, EveryStampIsAboveEveryServerTimeHandedOutBeforeIt) {
  int64_t before = NowMillis();
  int64_t last = 0;
  for (int i = 0; i < 3000; ++i) {
    int64_t handed_out = HandOutServerTime();
    EXPECT_LE(handed_out, StoredFloor());
    int64_t stamp = NextVersionStamp(1);
    EXPECT_GT(stamp, handed_out);
    EXPECT_GT(stamp, last);
    Version(1, "p", stamp);
    last = stamp;
  }
  EXPECT_GE(HandOutServerTime(), before);
  // Written ahead of the clock, and only now and then.
  EXPECT_GE(StoredFloor(), NowMillis() + FloorMarginMs - 50);
  EXPECT_LE(StoredFloor(), NowMillis() + FloorLeadMs);
}

TEST_F(StampClockTest, StampsOfAnAccountStayAboveItsNewestAndLeaveOthersAlone) {
  int64_t far = NowMillis() + 1000000000;
  Version(1, "ahead", far);
  EXPECT_EQ(NextVersionStamp(1), far + 1);
  int64_t other = NextVersionStamp(2);
  EXPECT_LE(other, NowMillis() + FloorLeadMs + 1);
}

TEST_F(StampClockTest, FloorLeftByAClockThatWasAheadHoldsStampsAndServerTimeUp) {
  int64_t floor = NowMillis() + 3600 * 1000;
  DbRun("UPDATE relay_meta SET value=? WHERE name='stamp_floor'", {std::to_string(floor)});
  ForgetStampFloor();
  EXPECT_EQ(HandOutServerTime(), floor - FloorLeadMs);
  EXPECT_EQ(NextVersionStamp(1), floor + 1);
  EXPECT_EQ(StoredFloor(), floor);  // raised only when the clock catches up
}

}  // namespace
}  // namespace kelvra::test
